/*
 * Tests FileLock across processes and threads. Forked children report their progress one byte at a
 * time over a pipe. The parent reads each byte with a timeout, so a stuck child fails the test
 * instead of hanging it. The tests check that a second taker is refused or waits, and that a
 * waiting Acquire wakes on release or on the holder's death. They also check that an ended context
 * stops the wait, and that links, FIFOs and directories at a path are refused while a directory
 * descriptor can be locked directly.
 */
#include "base/file_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "base/file.h"
#include "testsupport/peers.h"

namespace tarvinex::base {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::TempDir;

// A byte from fd within `timeout`, or -1.
int readByte(int fd, std::chrono::milliseconds timeout) {
  // poll returns 1 only when fd is readable; a timeout (0), an error (-1) and a read of zero bytes
  // at end of file all give -1.
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return -1;
  char c = 0;
  return ::read(fd, &c, 1) == 1 ? c : -1;
}

// Runs fn in a child process; the child reports on the returned pipe.
struct Child {
  pid_t pid;
  int report;
};

// The pipe is O_CLOEXEC and each side closes the end it does not use, so the parent sees end of
// file once the child exits. The child leaves through _exit, so the copied process runs no atexit
// handlers or test teardown.
Child startChild(const std::function<void(int report)>& fn) {
  int p[2];
  EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(p[0]);
    fn(p[1]);
    ::_exit(0);
  }
  ::close(p[1]);
  return {pid, p[0]};
}

// A failed write is dropped; the reader then simply sees a missing byte.
void say(int fd, char c) { (void)!::write(fd, &c, 1); }

int waitExit(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A death by signal maps to 128 plus the signal number, so a SIGKILL reads as 137.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(FileLock, TwoProcessesOneWaits) {
  TempDir tmp;
  const std::string path = (tmp.Path() / "state.json.lock").string();
  auto held = FileLock::Acquire(Context::Background(), path);
  ASSERT_TRUE(held) << held.error().Message();
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Acquire created the missing lock file with mode 0600.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  Child child = startChild([&](int report) {
    held->Release();  // the copy of the parent's descriptor that fork gave the child
    auto tried = FileLock::TryAcquire(path);
    // 'x' stands for any unexpected outcome; the parent compares each byte with the one it wants.
    say(report, tried && !*tried ? 'b' : 'x');  // busy
    // The parent still holds the lock, so these 50 ms must end in deadline exceeded rather than in
    // the lock.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 50ms);
    auto timed = FileLock::Acquire(ctx, path);
    say(report, !timed && Context::IsDeadlineExceeded(timed.error()) ? 't' : 'x');
    auto waited = FileLock::Acquire(Context::Background(), path);
    say(report, waited ? 'l' : 'x');  // locked
  });
  EXPECT_EQ(readByte(child.report, 5s), 'b');
  EXPECT_EQ(readByte(child.report, 5s), 't');
  EXPECT_EQ(readByte(child.report, 200ms), -1) << "the child must wait while the lock is held";
  held->Release();
  // The release wakes the waiter (it sleeps on the lock file's close, with a 2 s backstop).
  EXPECT_EQ(readByte(child.report, 1500ms), 'l');
  // Exit code 0 means the child's function returned normally after taking the lock.
  EXPECT_EQ(waitExit(child.pid), 0);
  ::close(child.report);
  // The child's lock went with it.
  auto after = FileLock::TryAcquire(path);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->has_value());
}

TEST(FileLock, AHolderKilledReleasesIt) {
  TempDir tmp;
  const std::string path = (tmp.Path() / "lock").string();
  Child holder = startChild([&](int report) {
    auto lock = FileLock::Acquire(Context::Background(), path);
    say(report, lock ? 'l' : 'x');
    ::pause();
  });
  ASSERT_EQ(readByte(holder.report, 5s), 'l');
  auto busy = FileLock::TryAcquire(path);
  ASSERT_TRUE(busy);
  EXPECT_FALSE(busy->has_value());
  // A waiter already waiting when the holder dies gets the lock.
  std::optional<Expected<FileLock>> taken;
  std::thread waiter([&] {
    // The 5 s timeout bounds the test should the holder's death never wake the waiter.
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 5s);
    taken.emplace(FileLock::Acquire(ctx, path));
  });
  // The sleep lets the waiter start waiting before the kill; if it has not started yet, it simply
  // finds the lock free.
  std::this_thread::sleep_for(50ms);
  ::kill(holder.pid, SIGKILL);
  // SIGKILL gives the holder no chance to unlock, so only the kernel's release on its death can
  // free the lock.
  EXPECT_EQ(waitExit(holder.pid), 128 + SIGKILL);
  waiter.join();
  ::close(holder.report);
  ASSERT_TRUE(taken.has_value());
  EXPECT_TRUE(*taken) << taken->error().Message();
}

TEST(FileLock, WaitEndsWithTheContext) {
  TempDir tmp;
  const std::string path = (tmp.Path() / "lock").string();
  auto held = FileLock::Acquire(Context::Background(), path);
  ASSERT_TRUE(held);
  // flock locks belong to the open file description: a second open in this process contends too.
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // cancel is captured by value, so the thread has its own copy while the main thread blocks in
  // Acquire.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(30ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = FileLock::Acquire(ctx, path);
  canceller.join();
  ASSERT_FALSE(got);
  EXPECT_TRUE(Context::IsCanceled(got.error()));
  EXPECT_EQ(got.error().Message(), "lock " + path + ": context canceled");
  // Well under the 2 s backstop, so the cancel must wake the poll through the context's descriptor
  // rather than through a timed retry.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST(FileLock, RefusesWhatIsNotAPlainFile) {
  TempDir tmp;
  const fs::path target = tmp.Path() / "target";
  std::ofstream(target) << "x";
  fs::create_symlink(target, tmp.Path() / "link");
  ASSERT_EQ(::mkfifo((tmp.Path() / "fifo").c_str(), 0600), 0);
  auto link = FileLock::TryAcquire((tmp.Path() / "link").string());
  ASSERT_FALSE(link);
  // O_NOFOLLOW makes open fail with ELOOP on the final link, so the target is never opened.
  EXPECT_EQ(ErrnoOf(link.error()), ELOOP);
  auto fifo = FileLock::TryAcquire((tmp.Path() / "fifo").string());
  ASSERT_FALSE(fifo);
  // The FIFO opens without blocking because of O_NONBLOCK, then fails the regular-file check.
  EXPECT_TRUE(fifo.error().HasCode(kFileNotRegular));
  fs::create_directory(tmp.Path() / "dir");
  // A directory cannot be opened read-write, so the path is refused.
  EXPECT_FALSE(FileLock::TryAcquire((tmp.Path() / "dir").string()));

  // A directory can be locked through its own descriptor.
  auto dir = OpenDirectory((tmp.Path() / "dir").string());
  auto again = OpenDirectory((tmp.Path() / "dir").string());
  ASSERT_TRUE(dir && again);
  // Two separate opens make two open file descriptions, so the second flock contends with the
  // first even within one process.
  auto first = FileLock::TryLockFd(dir->Get(), "dir");
  ASSERT_TRUE(first);
  EXPECT_TRUE(*first);
  auto second = FileLock::TryLockFd(again->Get(), "dir");
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);
}

}  // namespace
}  // namespace tarvinex::base
