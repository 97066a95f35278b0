#include "localaction/file_access.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <utility>

#include "base/digest.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "localaction/result.h"

namespace tarvinex::localaction {
namespace {

// Large enough that a big file costs few system calls, small enough to stay in cache.
constexpr int64_t kChunk = 1 << 20;
constexpr int kTempAttempts = 100;
constexpr std::string_view kTempPrefix = ".localaction-";
// Neither links nor a FIFO that nobody writes to may hold the reader.
constexpr int kReadFlags = O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;

// The text of a failed system call on a path, as Go's *PathError prints it.
base::Error pathError(std::string_view op, std::string_view path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, base::ErrnoText(err)));
}

// A path with a NUL byte would name another file at the system call: refuse it as Go does.
bool callable(std::string_view path) { return !base::HasNul(path); }

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameModTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// A temporary file that is removed unless it was renamed onto its final name.
class tempFile {
 public:
  tempFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  tempFile(const tempFile&) = delete;
  tempFile& operator=(const tempFile&) = delete;
  ~tempFile() {
    fd_.Close();
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  int fd() const { return fd_.Get(); }
  const std::string& path() const { return path_; }
  int close() { return fd_.Close(); }
  base::Status renameTo(const std::string& destination) {
    if (::rename(path_.c_str(), destination.c_str()) != 0) {
      return base::Fail(base::Error(
          fmt::format("rename {} {}: {}", path_, destination, base::ErrnoText(errno))));
    }
    path_.clear();
    return {};
  }

 private:
  base::UniqueFd fd_;
  std::string path_;
};

base::Expected<std::unique_ptr<tempFile>> createTemp(std::string_view dir) {
  std::string pattern = base::Join({dir, std::string(kTempPrefix) + "*"});
  if (!callable(dir)) return base::Fail(pathError("open", pattern, EINVAL));
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    TX_TRY(std::string random, base::RandomBytes(8));
    std::string path = base::Join({dir, std::string(kTempPrefix) + base::HexEncode(random)});
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_unique<tempFile>(fd, std::move(path));
    if (errno != EEXIST) return base::Fail(pathError("open", pattern, errno));
  }
  return base::Fail(pathError("open", pattern, EEXIST));
}

base::Status writeAll(int fd, std::string_view bytes, std::string_view path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(pathError("write", path, errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Reads at most `limit` bytes from fd into the hasher (and into outFd when it is not -1) and
// returns how many were read.
base::Expected<int64_t> pump(int fd, std::string_view path, int64_t limit, base::Sha256Hasher& hasher, int outFd,
                             std::string_view outPath) {
  const int64_t size = std::clamp<int64_t>(limit, 1, kChunk);
  auto buf = std::make_unique_for_overwrite<char[]>(static_cast<size_t>(size));
  int64_t count = 0;
  while (count < limit) {
    size_t want = static_cast<size_t>(std::min(size, limit - count));
    ssize_t n = ::read(fd, buf.get(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(pathError("read", path, errno));
    }
    if (n == 0) break;
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    hasher.Update(chunk);
    if (outFd >= 0) TX_TRY_STATUS(writeAll(outFd, chunk, outPath));
    count += n;
  }
  return count;
}

// After the read: the path must still name the open file, not as a link, and the file must have
// kept its size and modification time, all of which was read.
bool unchangedAfterRead(std::string_view path, const struct stat& before, const struct stat& after, int64_t count) {
  struct stat now {};
  if (::lstat(std::string(path).c_str(), &now) != 0) return false;
  if (S_ISLNK(now.st_mode) || !sameFile(now, after)) return false;
  if (before.st_size != after.st_size || !sameModTime(before, after)) return false;
  return count == after.st_size;
}

std::string digestText(base::Sha256Hasher& hasher) { return "sha256:" + base::HexEncode(hasher.Finish()); }

base::Expected<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(pathError("lstat", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Resolves the links of `joined`, a path below the resolved `workspace` whose last component is
// known not to be a link. Only the directories between the two can be links, so those are looked
// at first; the full resolution runs only when one of them is, which saves most of the system
// calls on the common path.
base::Expected<std::string> resolveBelow(std::string_view workspace, const std::string& joined) {
  size_t pos = workspace == "/" ? 1 : workspace.size() + 1;
  while (pos < joined.size()) {
    size_t slash = joined.find('/', pos);
    if (slash == std::string::npos) return joined;
    struct stat st {};
    if (::lstat(joined.substr(0, slash).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return realPath(joined);
    pos = slash + 1;
  }
  return joined;
}

}  // namespace

base::Expected<std::string> CanonicalWorkspace(std::string_view path) {
  if (base::IsBlank(path) || path[0] != '/' || base::Clean(path) != path) {
    return base::Fail(base::Error("workspace must be a normalized absolute path").WithKind("invalid"));
  }
  std::string p(path);
  if (!callable(p)) return base::Fail(pathError("stat", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(pathError("stat", p, errno));
  if (!S_ISDIR(st.st_mode)) return base::Fail("workspace is not a directory");
  TX_TRY(std::string resolved, realPath(p));
  return base::Abs(resolved);
}

bool PathWithin(std::string_view base, std::string_view target) {
  std::string b = base::Clean(base);
  std::string t = base::Clean(target);
  if (b == t) return true;
  if (b == ".") return !base::IsAbs(t) && t != ".." && !t.starts_with("../");
  if (base::IsAbs(b) != base::IsAbs(t)) return false;
  if (b == "/") return true;
  return t.size() > b.size() && t.starts_with(b) && t[b.size()] == '/';
}

base::Expected<SecureFile> SecureWorkspaceFile(std::string_view workspace, std::string_view relative) {
  std::string joined = base::Join({workspace, relative});
  if (!PathWithin(workspace, joined)) return base::Fail("file path escapes workspace");
  if (!callable(joined)) return base::Fail(pathError("lstat", joined, EINVAL));
  SecureFile out;
  if (::lstat(joined.c_str(), &out.status) != 0) return base::Fail(pathError("lstat", joined, errno));
  if (!S_ISREG(out.status.st_mode)) return base::Fail("only regular non-symlink files are supported");
  TX_TRY(out.path, resolveBelow(workspace, joined));
  if (!PathWithin(workspace, out.path)) return base::Fail("file resolves outside workspace");
  if (base::Clean(out.path) != base::Clean(joined)) return base::Fail("symlink components are not supported");
  return out;
}

base::Expected<DigestedFile> OpenDigested(std::string_view path, const struct stat* expected) {
  std::string p(path);
  if (!callable(p)) return base::Fail(pathError("open", p, EINVAL));
  base::UniqueFd fd(::open(p.c_str(), kReadFlags));
  if (fd.Get() < 0) return base::Fail(pathError("open", p, errno));
  struct stat before {};
  if (::fstat(fd.Get(), &before) != 0) return base::Fail(pathError("stat", p, errno));
  if (!S_ISREG(before.st_mode) || (expected != nullptr && !sameFile(*expected, before))) {
    return base::Fail("file changed before it was read");
  }
  const int64_t checked = expected != nullptr ? expected->st_size : before.st_size;
  base::Sha256Hasher hasher;
  TX_TRY(int64_t count, pump(fd.Get(), p, checked + 1, hasher, -1, {}));
  struct stat after {};
  if (::fstat(fd.Get(), &after) != 0) return base::Fail(pathError("stat", p, errno));
  if (!unchangedAfterRead(p, before, after, count)) return base::Fail("file changed while it was being read");
  return DigestedFile{std::move(fd), FileDigest{.sha256 = digestText(hasher), .size = count}};
}

base::Expected<FileDigest> DigestFile(std::string_view path, const struct stat* expected) {
  TX_TRY(DigestedFile file, OpenDigested(path, expected));
  if (int err = file.fd.Close(); err != 0) return base::Fail(pathError("close", path, err));
  return file.digest;
}

base::Expected<FileDigest> CopyAndDigest(std::string_view source, std::string_view destination,
                                         const struct stat& expected) {
  std::string src(source);
  std::string dst(destination);
  if (!callable(src)) return base::Fail(pathError("open", src, EINVAL));
  if (!callable(dst)) return base::Fail(pathError("rename", dst, EINVAL));
  base::UniqueFd in(::open(src.c_str(), kReadFlags));
  if (in.Get() < 0) return base::Fail(pathError("open", src, errno));
  TX_TRY_STATUS(MakeDirs(base::Dir(dst)));
  TX_TRY(auto tmp, createTemp(base::Dir(dst)));
  struct stat before {};
  if (::fstat(in.Get(), &before) != 0) return base::Fail(pathError("stat", src, errno));
  if (!S_ISREG(before.st_mode) || !sameFile(expected, before)) return base::Fail("file changed before it was collected");
  base::Sha256Hasher hasher;
  auto count = pump(in.Get(), src, expected.st_size + 1, hasher, tmp->fd(), tmp->path());
  struct stat after {};
  int statErr = ::fstat(in.Get(), &after) == 0 ? 0 : errno;
  int srcCloseErr = in.Close();
  int tmpCloseErr = tmp->close();
  if (!count) return base::Fail(std::move(count).error());
  if (tmpCloseErr != 0) return base::Fail(pathError("close", tmp->path(), tmpCloseErr));
  if (srcCloseErr != 0) return base::Fail(pathError("close", src, srcCloseErr));
  if (statErr != 0) return base::Fail(pathError("stat", src, statErr));
  if (!unchangedAfterRead(src, before, after, *count)) return base::Fail("file changed while it was being collected");
  TX_TRY_STATUS(tmp->renameTo(dst));
  return FileDigest{.sha256 = digestText(hasher), .size = *count};
}

base::Expected<std::string> DigestManifest(std::vector<ManifestEntry> rows) {
  if (rows.empty()) return base::DigestBytes("null");
  std::stable_sort(rows.begin(), rows.end(),
                   [](const ManifestEntry& a, const ManifestEntry& b) { return a.path < b.path; });
  TX_TRY(std::string bytes, json::Marshal(rows));
  return base::DigestBytes(bytes);
}

base::Status MakeDirs(std::string_view path) {
  std::string p = base::Clean(path);
  if (!callable(p)) return base::Fail(pathError("mkdir", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(pathError("mkdir", p, ENOTDIR));
  }
  std::string parent = base::Dir(p);
  if (parent != p) TX_TRY_STATUS(MakeDirs(parent));
  if (::mkdir(p.c_str(), 0700) != 0) {
    int err = errno;
    // Another run may have made it in the meantime.
    if (::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return base::Fail(pathError("mkdir", p, err));
  }
  return {};
}

base::Status RemoveTree(std::string_view path) {
  std::error_code ec;
  std::filesystem::remove_all(std::filesystem::path(path), ec);
  if (ec) return base::Fail(base::Error(fmt::format("remove {}: {}", path, ec.message())));
  return {};
}

base::Status ReplaceFileBytes(std::string_view path, std::string_view bytes) {
  std::string dst(path);
  if (!callable(dst)) return base::Fail(pathError("rename", dst, EINVAL));
  TX_TRY(auto tmp, createTemp(base::Dir(dst)));
  TX_TRY_STATUS(writeAll(tmp->fd(), bytes, tmp->path()));
  if (int err = tmp->close(); err != 0) return base::Fail(pathError("close", tmp->path(), err));
  return tmp->renameTo(dst);
}

}  // namespace tarvinex::localaction
