// The store's mutation lock: the directory "registry.lock", which exists only while one lifecycle
// change runs. It is placed complete, with an "owner" file inside, by renaming a private temporary
// directory onto the name without replacing anything, and its holder keeps an flock on it for the
// whole change. The kernel drops that flock when the holder dies, however it dies, so the next
// change can tell a lock left by a dead process (its flock is free and its owner mark still there)
// from a live one (flock held: busy at once) and from one made by hand (no owner mark: busy, as
// before); only the dead owner's lock is moved aside and taken over.

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/file.h"
#include "base/unique_fd.h"
#include "capabilitypack/store_internal.h"

namespace tarvinex::capabilitypack {
namespace {

constexpr const char* kLockName = "registry.lock";
constexpr const char* kOwnerName = "owner";

base::Error busy() {
  return blocked("capability_store_busy", "another capability-pack lifecycle change is in progress");
}
base::Error lockUnavailable() {
  return blocked("capability_store_unavailable", "capability-pack mutation lock is unavailable");
}

int renameNoReplace(int dirFd, const char* from, const char* to) {
  int rc;
  do {
    rc = static_cast<int>(::syscall(SYS_renameat2, dirFd, from, dirFd, to, RENAME_NOREPLACE));
  } while (rc != 0 && errno == EINTR);
  return rc;
}

bool lockedNow(int fd) {
  int rc;
  do {
    rc = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

bool sameInode(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// Opens a directory entry of dirFd as a directory, never through a link.
base::UniqueFd openDirAt(int dirFd, const std::string& name) {
  return base::UniqueFd(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A new lock directory under a temporary name, flocked and with its owner mark: its descriptor.
base::Expected<base::UniqueFd> prepareLock(int rootFd, const std::string& temp) {
  int rc;
  do {
    rc = ::mkdirat(rootFd, temp.c_str(), 0700);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return base::Fail(lockUnavailable());
  base::UniqueFd fd = openDirAt(rootFd, temp);
  if (!fd.Valid() || !lockedNow(fd.Get())) {
    (void)base::RemoveTreeAt(rootFd, temp, temp);
    return base::Fail(lockUnavailable());
  }
  base::UniqueFd owner(::openat(fd.Get(), kOwnerName, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!owner.Valid()) {
    (void)base::RemoveTreeAt(rootFd, temp, temp);
    return base::Fail(lockUnavailable());
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  (void)!::write(owner.Get(), pid.data(), pid.size());
  return fd;
}

enum class staleCheck { kBusy, kMovedAside, kGone };

// The lock found at kLockName: moved aside when its owner is gone, else busy.
staleCheck takeOverStale(int rootFd) {
  base::UniqueFd held = openDirAt(rootFd, kLockName);
  if (!held.Valid()) return errno == ENOENT ? staleCheck::kGone : staleCheck::kBusy;
  if (!lockedNow(held.Get())) return staleCheck::kBusy;  // a live holder
  struct stat owner {};
  if (::fstatat(held.Get(), kOwnerName, &owner, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(owner.st_mode)) {
    return staleCheck::kBusy;  // made by hand: only a person removes it
  }
  // The directory flocked must still be the one at the name (another contender may have moved it
  // aside and placed its own lock since it was opened).
  struct stat heldSt {}, named {};
  if (::fstat(held.Get(), &heldSt) != 0 || ::fstatat(rootFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameInode(heldSt, named)) {
    return staleCheck::kBusy;
  }
  const std::string aside = ".registry.lock-stale-" + randomSuffix();
  if (renameNoReplace(rootFd, kLockName, aside.c_str()) != 0) return staleCheck::kBusy;
  (void)base::RemoveTreeAt(rootFd, aside, aside);
  return staleCheck::kMovedAside;
}

// Removes the lock directory this process placed, if it is still the one at the name.
void releaseLock(int rootFd, int heldFd) {
  struct stat heldSt {}, named {};
  if (::fstat(heldFd, &heldSt) != 0 || ::fstatat(rootFd, kLockName, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !sameInode(heldSt, named)) {
    return;
  }
  // Moved off the name first, so nobody ever sees a lock without its owner mark.
  const std::string aside = ".registry.lock-" + randomSuffix();
  if (renameNoReplace(rootFd, kLockName, aside.c_str()) != 0) return;
  (void)base::RemoveTreeAt(rootFd, aside, aside);
}

}  // namespace

base::Expected<Record> Manager::withMutationLock(const std::function<base::Expected<Record>()>& op) const {
  TX_TRY_STATUS(ensureRoot());
  auto root = base::OpenDirectory(root_);
  if (!root) return base::Fail(lockUnavailable());
  const int rootFd = root->Get();
  base::UniqueFd held;
  // A lock left by a dead owner is moved aside once; a second loss is a live contender.
  for (int attempt = 0; attempt < 2 && !held.Valid(); ++attempt) {
    const std::string temp = ".registry.lock-" + randomSuffix();
    TX_TRY(base::UniqueFd fd, prepareLock(rootFd, temp));
    if (renameNoReplace(rootFd, temp.c_str(), kLockName) == 0) {
      held = std::move(fd);
      break;
    }
    const int err = errno;
    (void)base::RemoveTreeAt(rootFd, temp, temp);
    if (err != EEXIST && err != ENOTEMPTY && err != ENOTDIR) return base::Fail(lockUnavailable());
    if (attempt == 1 || takeOverStale(rootFd) == staleCheck::kBusy) return base::Fail(busy());
  }
  if (!held.Valid()) return base::Fail(busy());
  auto result = op();
  releaseLock(rootFd, held.Get());
  return result;
}

}  // namespace tarvinex::capabilitypack
