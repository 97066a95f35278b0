/*
 * Tests the digest, parallel and CPU helpers. DigestStream hashes a descriptor's bytes while
 * optionally copying them into a PendingFile. It reads at most one byte past the expected size and
 * stops on an ended context. ParallelFor must run each index exactly once on no more threads than
 * asked. UsableCPUs must follow the affinity mask, which is checked in a forked child so the test
 * process keeps its own mask.
 */
#include "base/file_digest.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "base/file.h"
#include "base/file_write.h"
#include "base/random.h"
#include "testsupport/peers.h"

namespace tarvinex::base {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;
using testsupport::TempDir;

TEST(DigestStream, DigestsAndCopiesInOnePass) {
  TempDir tmp;
  auto random = RandomBytes(3 << 20);  // several chunks
  ASSERT_TRUE(random);
  // Empty, one short line and 3 MiB cover a read that ends at once, one that fits a single read
  // and one that spans several.
  for (const std::string& content : {std::string(), std::string("hello\n"), *random}) {
    const fs::path src = tmp.Path() / "src";
    std::ofstream(src, std::ios::binary) << content;
    auto fd = OpenRead(src.string());
    ASSERT_TRUE(fd);
    auto copy = PendingFile::Create((tmp.Path() / "copy").string());
    ASSERT_TRUE(copy);
    // The expected size equals the content size, so both the digest and the copy must cover every
    // byte and nothing more.
    auto d = DigestStream(fd->Get(), static_cast<int64_t>(content.size()), src.string(), {.copyTo = &*copy});
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->sha256, Sha256(content));
    EXPECT_EQ(d->count, static_cast<int64_t>(content.size()));
    // ReadFile can see the copy only after Replace has given it its name.
    ASSERT_TRUE(copy->Replace());
    EXPECT_EQ(ReadFile(tmp.Path() / "copy"), content);
  }
}

TEST(DigestStream, ReadsNoFurtherThanTheExpectedSizePlusOne) {
  TempDir tmp;
  const fs::path f = tmp.Path() / "f";
  std::ofstream(f) << std::string(1000, 'x');
  auto fd = OpenRead(f.string());
  ASSERT_TRUE(fd);
  // Expecting 10 bytes of a 1000-byte file, the stream takes 11: the single extra byte is how an
  // over-long input shows, and it is reported in count rather than as an error.
  auto d = DigestStream(fd->Get(), 10, f.string());
  ASSERT_TRUE(d);
  EXPECT_EQ(d->count, 11);
  EXPECT_EQ(d->sha256, Sha256(std::string(11, 'x')));
}

TEST(DigestStream, StopsWhenTheContextEnds) {
  TempDir tmp;
  const fs::path f = tmp.Path() / "f";
  std::ofstream(f) << std::string(4 << 20, 'x');
  auto fd = OpenRead(f.string());
  ASSERT_TRUE(fd);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // The context has already ended when DigestStream starts, so the call must fail with the
  // context's error, prefixed as a read error of the path.
  cancel();
  auto d = DigestStream(fd->Get(), 4 << 20, f.string(), {.ctx = &ctx});
  ASSERT_FALSE(d);
  EXPECT_TRUE(Context::IsCanceled(d.error()));
  EXPECT_EQ(d.error().Message(), "read " + f.string() + ": context canceled");
  // The thread's hasher starts clean for the next file.
  auto fd2 = OpenRead(f.string());
  ASSERT_TRUE(fd2);
  // Same thread and same size: any bytes hashed before the cancel would change this digest.
  auto again = DigestStream(fd2->Get(), 4 << 20, f.string());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->sha256, Sha256(std::string(4 << 20, 'x')));
}

TEST(ParallelFor, EveryIndexOnceOnAtMostTheThreadsAsked) {
  for (int threads : {1, 3, 8}) {
    // Atomic counters, because several workers bump different indices at once; each must end at
    // exactly 1.
    std::vector<std::atomic<int>> calls(1000);
    std::mutex mu;
    std::set<std::thread::id> ids;
    ParallelFor(calls.size(), threads, [&](size_t i) {
      calls[i]++;
      std::lock_guard<std::mutex> lock(mu);
      ids.insert(std::this_thread::get_id());
    });
    for (const auto& c : calls) EXPECT_EQ(c.load(), 1);
    // The distinct thread ids seen bound the workers actually used; fewer than asked is allowed.
    EXPECT_LE(ids.size(), static_cast<size_t>(threads));
  }
  // With zero items the body must never be called.
  ParallelFor(0, 4, [](size_t) { ADD_FAILURE(); });
}

// `taskset -c 0,1` means two CPUs, whatever the machine has.
TEST(UsableCPUs, FollowsTheAffinityMask) {
  EXPECT_GE(UsableCPUs(), 1);
  EXPECT_LE(UsableCPUs(), static_cast<int>(std::thread::hardware_concurrency()));
  if (UsableCPUs() < 2) GTEST_SKIP() << "one CPU only";
  cpu_set_t current;
  ASSERT_EQ(::sched_getaffinity(0, sizeof current, &current), 0);
  std::vector<int> cpus;
  // Takes the first two CPUs the current mask allows, so the child's mask is a subset that
  // sched_setaffinity accepts.
  for (int c = 0; c < CPU_SETSIZE && cpus.size() < 2; ++c) {
    if (CPU_ISSET(c, &current)) cpus.push_back(c);
  }
  // The child reports through its exit code: 0 when UsableCPUs sees two CPUs, 1 for any other
  // count, and 3 when the mask could not be set.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int c : cpus) CPU_SET(c, &two);
    if (::sched_setaffinity(0, sizeof two, &two) != 0) ::_exit(3);
    ::_exit(UsableCPUs() == 2 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // The raw status is printed on failure, so that a signal death can be told from a wrong exit
  // code.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

}  // namespace
}  // namespace tarvinex::base
