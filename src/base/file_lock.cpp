#include "base/file_lock.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>

#include <cerrno>
#include <unistd.h>

#include "base/file.h"

namespace tarvinex::base {
namespace {

// A lock file removed and made again between our open and our lock is opened again.
constexpr int kReplacedRetries = 100;
// flock has no descriptor that becomes readable when the holder lets go, but the holder's last
// close of the lock file (its release, or its death) is an inotify event on the file; a waiter
// sleeps on that and on the context's descriptor. Where inotify cannot watch the file (no
// instances left, a network file system that reports nothing) the waiter asks again this often.
constexpr int kBackstopMs = 2000;
constexpr int kNoWatchMs = 20;
constexpr uint32_t kReleaseEvents = IN_CLOSE_WRITE | IN_CLOSE_NOWRITE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ATTRIB;

// Drains the events so that the next poll sleeps until a new one.
void drain(int fd) {
  alignas(inotify_event) char buf[4096];
  while (::read(fd, buf, sizeof buf) > 0) {
  }
}

}  // namespace

namespace {

// The lock file, opened (made when missing) and checked to be a plain regular file.
Expected<std::pair<UniqueFd, struct stat>> openLockFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY, 0600));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  TX_TRY(struct stat st, Fstat(fd.Get(), path));
  TX_TRY_STATUS(CheckFile(st, FileCheck{}, path));
  return std::pair{std::move(fd), st};
}

// A lock counts only if the path still names the file that was locked.
bool stillNamed(const std::string& path, const struct stat& held) {
  struct stat now {};
  return ::lstat(path.c_str(), &now) == 0 && now.st_dev == held.st_dev && now.st_ino == held.st_ino;
}

}  // namespace

Expected<std::optional<FileLock>> FileLock::attempt(const std::string& path) {
  for (int i = 0; i < kReplacedRetries; ++i) {
    TX_TRY(auto opened, openLockFile(path));
    TX_TRY(bool locked, TryLockFd(opened.first.Get(), path));
    if (!locked) return std::optional<FileLock>();
    if (stillNamed(path, opened.second)) return std::optional<FileLock>(FileLock(std::move(opened.first), path));
  }
  return Fail(PathError("lock", path, EAGAIN));
}

Expected<bool> FileLock::TryLockFd(int fd, std::string_view pathForErrors) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return false;
    if (errno != EINTR) return Fail(PathError("lock", pathForErrors, errno));
  }
  return true;
}

Expected<std::optional<FileLock>> FileLock::TryAcquire(std::string_view path) {
  if (!CallablePath(path)) return Fail(PathError("open", path, EINVAL));
  return attempt(std::string(path));
}

Expected<FileLock> FileLock::Acquire(const Context& ctx, std::string_view path) {
  if (!CallablePath(path)) return Fail(PathError("open", path, EINVAL));
  const std::string p(path);
  UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  for (int replaced = 0; replaced < kReplacedRetries; ++replaced) {
    TX_TRY(auto opened, openLockFile(p));
    // The file stays open while waiting, so that the waiter's own closes wake nobody, itself
    // included; the watch is placed before the first try, so that no release is missed.
    const bool watching =
        watch.Valid() && ::inotify_add_watch(watch.Get(), p.c_str(), kReleaseEvents | IN_DONT_FOLLOW) >= 0;
    while (true) {
      if (auto err = ctx.Err()) return Fail(Wrap(*err, "lock " + p + ": "));
      TX_TRY(bool locked, TryLockFd(opened.first.Get(), p));
      const bool named = stillNamed(p, opened.second);
      if (locked && named) return FileLock(std::move(opened.first), p);
      if (!named) break;  // removed or replaced: the lock that counts is the new file's
      pollfd fds[2] = {{.fd = ctx.WaitFd(), .events = POLLIN, .revents = 0},
                       {.fd = watching ? watch.Get() : -1, .events = POLLIN, .revents = 0}};
      (void)::poll(fds, 2, watching ? kBackstopMs : kNoWatchMs);
      if (watching) drain(watch.Get());
    }
  }
  return Fail(PathError("lock", p, EAGAIN));
}

}  // namespace tarvinex::base
