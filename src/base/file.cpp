#include "base/file.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <vector>

#include "base/memory.h"
#include "base/path.h"
#include "base/text.h"

namespace tarvinex::base {
namespace {

constexpr size_t kReadChunk = 64 << 10;
// One read call asks for at most this much (Linux moves at most about 2 GiB a call).
constexpr size_t kMaxReadCall = size_t{1} << 30;

// limit + 1 bytes, the most a bounded read takes in, as a buffer size.
size_t readCap(int64_t limit) {
  return static_cast<size_t>(std::min<uint64_t>(static_cast<uint64_t>(limit) + 1, std::numeric_limits<size_t>::max() / 2));
}

// How much the first read asks for: for a regular file what is left from the offset plus the one
// byte that shows the end (so a file of exactly the limit still reads in one go), else one chunk.
// Only a guess: a file that grows or shrinks meanwhile is read to its real end all the same.
size_t firstRead(int fd, size_t cap) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kReadChunk;
  const off_t at = ::lseek(fd, 0, SEEK_CUR);
  if (at < 0 || st.st_size <= at) return kReadChunk;
  const auto left = static_cast<uint64_t>(st.st_size - at);
  return static_cast<size_t>(std::min<uint64_t>(left + 1, cap));
}

Error refusal(std::string_view path, std::string_view what, const char* code) {
  return Error(fmt::format("{}: {}", path, what)).WithCode(code);
}

// Removes the entries of the open directory `fd`, then nothing else; `path` names it in errors.
Status removeEntries(int fd, const std::string& path) {
  TX_TRY(auto names, DirectoryNames(fd, path));
  for (const auto& n : names) TX_TRY_STATUS(RemoveTreeAt(fd, n, path + "/" + n));
  return {};
}

}  // namespace

Error PathError(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, ErrnoText(err))).WithDetail(ErrnoDetail(err));
}

int ErrnoOf(const Error& e) {
  const auto* d = e.Find<ErrnoDetail>();
  return d != nullptr ? d->err : 0;
}

bool IsExist(const Error& e) { return ErrnoOf(e) == EEXIST; }
bool IsNotExist(const Error& e) { return ErrnoOf(e) == ENOENT; }

bool CallablePath(std::string_view path) { return !HasNul(path); }

Expected<UniqueFd> OpenRead(std::string_view path) {
  if (!CallablePath(path)) return Fail(PathError("open", path, EINVAL));
  UniqueFd fd(::open(std::string(path).c_str(), kReadOpenFlags));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  return fd;
}

Expected<UniqueFd> OpenDirectory(std::string_view path, bool followFinalLink) {
  if (!CallablePath(path)) return Fail(PathError("open", path, EINVAL));
  const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followFinalLink ? 0 : O_NOFOLLOW);
  UniqueFd fd(::open(std::string(path).c_str(), flags));
  if (!fd.Valid()) return Fail(PathError("open", path, errno));
  return fd;
}

Expected<struct stat> Fstat(int fd, std::string_view pathForErrors) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", pathForErrors, errno));
  return st;
}

Status CheckFile(const struct stat& st, const FileCheck& check, std::string_view pathForErrors) {
  if (check.regular && !S_ISREG(st.st_mode)) return Fail(refusal(pathForErrors, "not a regular file", kFileNotRegular));
  if (!check.regular && !S_ISDIR(st.st_mode)) return Fail(refusal(pathForErrors, "not a directory", kFileNotDirectory));
  if (check.owner && st.st_uid != *check.owner) {
    return Fail(refusal(pathForErrors, fmt::format("owned by uid {}, not {}", st.st_uid, *check.owner), kFileWrongOwner));
  }
  if (check.allowedMode && (st.st_mode & 07777 & ~*check.allowedMode) != 0) {
    return Fail(refusal(pathForErrors, fmt::format("mode {:04o} allows more than {:04o}", st.st_mode & 07777, *check.allowedMode),
                        kFileWrongMode));
  }
  if (check.maxSize && st.st_size > *check.maxSize) {
    return Fail(refusal(pathForErrors, fmt::format("larger than {} bytes", *check.maxSize), kFileTooLarge));
  }
  return {};
}

Expected<std::string> ReadLimited(int fd, int64_t limit, std::string_view pathForErrors) {
  if (limit < 0) limit = 0;
  const size_t cap = readCap(limit);
  std::string out;
  size_t want = std::min(cap, firstRead(fd, cap));
  int err = 0;
  bool eof = false;
  while (!eof && err == 0 && out.size() < cap) {
    const size_t have = out.size();
    // Filled in place: no zeroing pass and no copy through a stack buffer; on a short read the
    // string keeps only what arrived.
    out.resize_and_overwrite(have + want, [&](char* p, size_t n) {
      AdviseLargePages(p + have, n - have);
      size_t got = have;
      while (got < n) {
        const ssize_t r = ::read(fd, p + got, std::min(n - got, kMaxReadCall));
        if (r < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (r == 0) {
          eof = true;
          break;
        }
        got += static_cast<size_t>(r);
      }
      return got;
    });
    // More than the size told (the file grew, or no size was known): grow geometrically.
    want = std::min(cap - out.size(), std::max(out.size(), kReadChunk));
  }
  if (err != 0) return Fail(PathError("read", pathForErrors, err));
  if (out.size() > static_cast<uint64_t>(limit)) {
    return Fail(refusal(pathForErrors, fmt::format("larger than {} bytes", limit), kFileTooLarge));
  }
  return out;
}

Expected<std::string> ReadFileLimited(std::string_view path, int64_t limit, const FileCheck& check) {
  TX_TRY(UniqueFd fd, OpenRead(path));
  TX_TRY(struct stat st, Fstat(fd.Get(), path));
  FileCheck c = check;
  if (!c.maxSize || *c.maxSize > limit) c.maxSize = limit;
  TX_TRY_STATUS(CheckFile(st, c, path));
  return ReadLimited(fd.Get(), limit, path);
}

Status MakeDirs(std::string_view path, mode_t mode) {
  std::string p = Clean(path);
  if (!CallablePath(p)) return Fail(PathError("mkdir", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, ENOTDIR));
  }
  std::string parent = Dir(p);
  if (parent != p) TX_TRY_STATUS(MakeDirs(parent, mode));
  if (::mkdir(p.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it in the meantime.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return Fail(PathError("mkdir", p, err));
  }
  return {};
}

Status RemoveTree(std::string_view path) {
  std::string p = Clean(path);
  if (!CallablePath(p)) return Fail(PathError("remove", p, EINVAL));
  if (p == "/" || p == ".") return Fail(PathError("remove", p, EINVAL));
  std::string parent = Dir(p);
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.Valid()) {
    if (errno == ENOENT) return {};
    return Fail(PathError("remove", p, errno));
  }
  return RemoveTreeAt(dir.Get(), Base(p), p);
}

Expected<std::vector<std::string>> DirectoryNames(int dirFd, std::string_view pathForErrors) {
  // fdopendir takes the descriptor; the caller's stays open.
  int dup = ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return Fail(PathError("open", pathForErrors, errno));
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    int err = errno;
    ::close(dup);
    return Fail(PathError("open", pathForErrors, err));
  }
  std::vector<std::string> names;
  while (true) {
    errno = 0;
    dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int readErr = errno;
  ::closedir(dir);
  if (readErr != 0) return Fail(PathError("readdirent", pathForErrors, readErr));
  return names;
}

Status RemoveTreeAt(int dirFd, std::string_view name, std::string_view pathForErrors) {
  const std::string n(name);
  const std::string path(pathForErrors);
  if (!CallablePath(n) || n.empty() || n.find('/') != std::string::npos || n == "." || n == "..") {
    return Fail(PathError("remove", path, EINVAL));
  }
  if (::unlinkat(dirFd, n.c_str(), 0) == 0 || errno == ENOENT) return {};
  if (errno != EISDIR && errno != EPERM) return Fail(PathError("remove", path, errno));
  // A directory (EPERM is what some file systems answer for unlink of a directory): empty it
  // from its own descriptor, so that a directory swapped for a link is never followed.
  UniqueFd sub(::openat(dirFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!sub.Valid()) {
    if (errno == ENOENT) return {};
    return Fail(PathError("remove", path, errno));
  }
  TX_TRY_STATUS(removeEntries(sub.Get(), path));
  sub.Reset();
  if (::unlinkat(dirFd, n.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) return Fail(PathError("remove", path, errno));
  return {};
}

}  // namespace tarvinex::base
