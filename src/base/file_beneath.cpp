#include "base/file_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <vector>

#include "base/file.h"
#include "base/file_internal.h"

namespace tarvinex::base {
namespace file_internal {
std::atomic<bool> forceBeneathFallback{false};
}  // namespace file_internal

namespace {

// openat2 answers EAGAIN when a rename raced with its walk; it may simply be asked again.
constexpr int kRaceRetries = 16;

int sysOpenat2(int dirFd, const char* path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? mode : 0;
  how.resolve = resolve;
  return static_cast<int>(::syscall(SYS_openat2, dirFd, path, &how, sizeof how));
}

// Whether the kernel has openat2, asked once. A seccomp filter that does not know the call may
// answer EPERM instead of ENOSYS; opening "/" as a path cannot fail with either otherwise.
bool haveOpenat2() {
  static const bool have = [] {
    int fd = sysOpenat2(AT_FDCWD, "/", O_PATH | O_DIRECTORY | O_CLOEXEC, 0, 0);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    return errno != ENOSYS && errno != EPERM;
  }();
  return have;
}

// ELOOP when `name` in dirFd is a symbolic link, else `err`.
int linkOr(int dirFd, const char* name, int err) {
  struct stat st {};
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return ELOOP;
  return err;
}

// The walk for kernels without openat2: one directory descriptor per component, each opened
// without following a link, a stack of them for "..".
int openBeneathFallback(int rootFd, std::string_view relative, int flags, mode_t mode) {
  if (relative.empty()) return -ENOENT;
  if (relative.front() == '/') return -EXDEV;
  const bool trailingSlash = relative.back() == '/';
  std::vector<std::string> parts;
  for (size_t start = 0; start <= relative.size();) {
    size_t slash = relative.find('/', start);
    if (slash == std::string_view::npos) slash = relative.size();
    std::string_view part = relative.substr(start, slash - start);
    if (!part.empty() && part != ".") parts.emplace_back(part);
    start = slash + 1;
  }
  std::vector<UniqueFd> stack;
  auto cur = [&] { return stack.empty() ? rootFd : stack.back().Get(); };
  const size_t dirs = parts.empty() ? 0 : parts.size() - 1;
  for (size_t i = 0; i < dirs; ++i) {
    if (parts[i] == "..") {
      if (stack.empty()) return -EXDEV;
      stack.pop_back();
      continue;
    }
    int fd = ::openat(cur(), parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -(errno == ENOTDIR ? linkOr(cur(), parts[i].c_str(), ENOTDIR) : errno);
    stack.emplace_back(fd);
  }
  const char* last = ".";
  if (!parts.empty()) {
    if (parts.back() == "..") {
      if (stack.empty()) return -EXDEV;
      stack.pop_back();
    } else {
      last = parts.back().c_str();
    }
  }
  const int finalFlags = flags | O_NOFOLLOW | (trailingSlash ? O_DIRECTORY : 0);
  int fd = ::openat(cur(), last, finalFlags, mode);
  if (fd < 0) return -(errno == ENOTDIR ? linkOr(cur(), last, ENOTDIR) : errno);
  // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
  if ((flags & O_PATH) != 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -ELOOP;
    }
  }
  return fd;
}

}  // namespace

int OpenBeneathRaw(int rootFd, const char* relative, int flags, mode_t mode) {
  if (!file_internal::forceBeneathFallback.load(std::memory_order_relaxed) && haveOpenat2()) {
    for (int attempt = 0;; ++attempt) {
      int fd = sysOpenat2(rootFd, relative, flags, mode, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS);
      if (fd >= 0) return fd;
      if ((errno == EAGAIN && attempt < kRaceRetries) || errno == EINTR) continue;
      return -errno;
    }
  }
  return openBeneathFallback(rootFd, relative, flags, mode);
}

Expected<UniqueFd> OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode) {
  if (!CallablePath(relative)) return Fail(PathError("open", relative, EINVAL));
  int fd = OpenBeneathRaw(rootFd, std::string(relative).c_str(), flags, mode);
  if (fd < 0) return Fail(PathError("open", relative, -fd));
  return UniqueFd(fd);
}

}  // namespace tarvinex::base
