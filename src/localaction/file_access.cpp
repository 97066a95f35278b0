#include "localaction/file_access.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <utility>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_beneath.h"
#include "base/file_digest.h"
#include "base/file_lock.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "localaction/result.h"

namespace tarvinex::localaction {
namespace {

using base::PathError;

constexpr std::string_view kTempPrefix = ".localaction-";
// A copy is flushed before it gets its name, so that a run directory that exists after a crash of
// the machine holds whole copies, not only whole names.
constexpr bool kSyncCopies = true;
constexpr int kStagingAttempts = 100;

constexpr const char* kChangedBeforeRead = "file changed before it was read";
constexpr const char* kChangedWhileRead = "file changed while it was being read";
constexpr const char* kChangedBeforeCollect = "file changed before it was collected";
constexpr const char* kChangedWhileCollect = "file changed while it was being collected";

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

bool sameModTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

base::WriteOptions copyWriteOptions() {
  return base::WriteOptions{.mode = 0600, .tempPrefix = kTempPrefix, .syncFile = kSyncCopies, .syncDir = false};
}

// After the read: the path's status now (taken without following links) must name the open file,
// not as a link, and the file must have kept its size and modification time, all of which was
// read.
bool unchangedAfterRead(const struct stat& now, const struct stat& before, const struct stat& after, int64_t count) {
  if (S_ISLNK(now.st_mode) || !sameFile(now, after)) return false;
  if (before.st_size != after.st_size || !sameModTime(before, after)) return false;
  return count == after.st_size;
}

std::string digestText(const base::Sha256Digest& d) { return "sha256:" + base::HexEncode(d); }

// Reads the open file, whose status before reading is `before`, into SHA-256 (and into `copy`),
// then proves that it did not change while it was read.
base::Expected<FileDigest> readProven(int fd, const struct stat& before, int64_t checkedSize, std::string_view path,
                                      int atFd, const char* at, base::PendingFile* copy, const base::Context* ctx,
                                      const char* changed) {
  auto read = base::DigestStream(fd, checkedSize, path, {.copyTo = copy, .ctx = ctx});
  struct stat after {};
  int statErr = ::fstat(fd, &after) == 0 ? 0 : errno;
  if (!read) return base::Fail(std::move(read).error());
  if (statErr != 0) return base::Fail(PathError("stat", path, statErr));
  struct stat now {};
  if (::fstatat(atFd, at, &now, AT_SYMLINK_NOFOLLOW) != 0 || !unchangedAfterRead(now, before, after, read->count)) {
    return base::Fail(changed);
  }
  return FileDigest{.sha256 = digestText(read->sha256), .size = read->count};
}

base::Expected<std::string> realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) return base::Fail(PathError("lstat", path, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Resolves the links of `joined`, a path below the resolved `workspace` whose last component is
// known not to be a link. Only the directories between the two can be links, so those are looked
// at first; the full resolution runs only when one of them is.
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

// The check by path, one status call per component: slower than the confined open, but it names
// what is wrong, so it decides every file the confined open refused.
base::Expected<SecureFile> classify(std::string_view workspace, const std::string& joined) {
  SecureFile out;
  if (::lstat(joined.c_str(), &out.status) != 0) return base::Fail(PathError("lstat", joined, errno));
  if (!S_ISREG(out.status.st_mode)) return base::Fail("only regular non-symlink files are supported");
  TX_TRY(out.path, resolveBelow(workspace, joined));
  if (!PathWithin(workspace, out.path)) return base::Fail("file resolves outside workspace");
  if (base::Clean(out.path) != base::Clean(joined)) return base::Fail("symlink components are not supported");
  return out;
}

// `relative` (a validated, clean path) below the root as one absolute path.
std::string below(const std::string& root, std::string_view relative) {
  std::string out;
  out.reserve(root.size() + 1 + relative.size());
  out += root;
  if (root != "/") out += '/';
  out += relative;
  return out;
}

// Does the fast road for one file; leaves `out` at kNone wherever the one-file road must decide.
// Five system calls for a small file: open, status, read, the path's status, close.
void prefetchOne(const WorkspaceRoot& root, const FileTask& task, const BatchOptions& opts,
                 std::atomic<int64_t>& claimed, PrefetchedFile& out) {
  const std::string rel(task.relative);
  base::UniqueFd fd(base::OpenBeneathRaw(root.Fd(), rel.c_str(), base::kReadOpenFlags));
  if (!fd.Valid()) return;
  struct stat st {};
  if (::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  out.state = PrefetchedFile::State::kChecked;
  out.mode = st.st_mode;
  out.dev = st.st_dev;
  out.ino = st.st_ino;
  out.statusSize = st.st_size;
  out.mtime = st.st_mtim;
  const int64_t size = st.st_size;
  if (size > opts.maxFileBytes) return;
  if (claimed.fetch_add(size, std::memory_order_relaxed) + size > opts.maxTotalBytes) return;

  auto failed = [&](base::Error e) {
    out.state = PrefetchedFile::State::kReadFailed;
    out.error = std::make_unique<base::Error>(std::move(e));
  };
  const bool copy = !task.copyName.empty();
  std::optional<base::PendingFile> pending;
  if (copy) {
    auto created = base::PendingFile::CreateAt(opts.copyDirFd, opts.copyDirPath, task.copyName, copyWriteOptions());
    if (!created) return failed(std::move(created).error());
    pending.emplace(std::move(*created));
  }
  const std::string absolute = below(root.Path(), task.relative);
  auto read = base::DigestStream(fd.Get(), size, absolute, {.copyTo = copy ? &*pending : nullptr, .ctx = opts.ctx});
  if (!read) return failed(std::move(read).error());
  // The path's status, taken while the file is still open, is the open file's status too when
  // it names the same file: the one call proves both that the path still names the file and
  // that the file kept its size and modification time (readProven's two calls, in one).
  struct stat now {};
  if (::fstatat(root.Fd(), rel.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(now, st) ||
      !unchangedAfterRead(now, st, now, read->count)) {
    return failed(base::Error(copy ? kChangedWhileCollect : kChangedWhileRead));
  }
  if (int err = fd.Close(); err != 0) return failed(PathError("close", absolute, err));
  if (copy) {
    if (auto landed = pending->Replace(); !landed) return failed(std::move(landed).error());
  }
  out.state = PrefetchedFile::State::kDone;
  out.digest = FileDigest{.sha256 = digestText(read->sha256), .size = read->count};
}

// Removes the staging directories in the artifact directory whose writer is gone (their lock is
// free). Failures leave a leftover for the next collect; they never fail this one.
void removeStagingLeftovers(int parentFd, const std::string& parentPath) {
  int dup = ::fcntl(parentFd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return;
  DIR* dir = ::fdopendir(dup);
  if (dir == nullptr) {
    ::close(dup);
    return;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    if (n.starts_with(kStagingPrefix)) names.emplace_back(n);
  }
  ::closedir(dir);
  for (const auto& n : names) {
    base::UniqueFd fd(::openat(parentFd, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) continue;
    auto locked = base::FileLock::TryLockFd(fd.Get(), n);
    if (!locked || !*locked) continue;
    // Only the directory that was locked: a name reused since then is somebody else's.
    struct stat held {}, now {};
    if (::fstat(fd.Get(), &held) != 0 || ::fstatat(parentFd, n.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !sameFile(held, now)) {
      continue;
    }
    (void)base::RemoveTreeAt(parentFd, n, base::Join({parentPath, n}));
  }
}

}  // namespace

base::Expected<std::string> CanonicalWorkspace(std::string_view path) {
  if (base::IsBlank(path) || path[0] != '/' || base::Clean(path) != path) {
    return base::Fail(base::Error("workspace must be a normalized absolute path").WithKind("invalid"));
  }
  std::string p(path);
  if (!base::CallablePath(p)) return base::Fail(PathError("stat", p, EINVAL));
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return base::Fail(PathError("stat", p, errno));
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
  if (!base::CallablePath(joined)) return base::Fail(PathError("lstat", joined, EINVAL));
  const std::string root = base::Clean(workspace);
  std::string rel = joined == root ? "." : joined.substr(root == "/" ? 1 : root.size() + 1);
  base::UniqueFd rootFd(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (rootFd.Valid()) {
    base::UniqueFd fd(base::OpenBeneathRaw(rootFd.Get(), rel.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    if (fd.Valid() && ::fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) return SecureFile{std::move(joined), st};
  }
  return classify(workspace, joined);
}

base::Expected<DigestedFile> OpenDigested(std::string_view path, const struct stat* expected) {
  std::string p(path);
  TX_TRY(base::UniqueFd fd, base::OpenRead(p));
  TX_TRY(struct stat before, base::Fstat(fd.Get(), p));
  if (!S_ISREG(before.st_mode) || (expected != nullptr && !sameFile(*expected, before))) {
    return base::Fail(kChangedBeforeRead);
  }
  const int64_t checked = expected != nullptr ? expected->st_size : before.st_size;
  TX_TRY(FileDigest digest, readProven(fd.Get(), before, checked, p, AT_FDCWD, p.c_str(), nullptr, nullptr,
                                       kChangedWhileRead));
  return DigestedFile{std::move(fd), std::move(digest)};
}

base::Expected<FileDigest> DigestFile(std::string_view path, const struct stat* expected) {
  TX_TRY(DigestedFile file, OpenDigested(path, expected));
  if (int err = file.fd.Close(); err != 0) return base::Fail(PathError("close", path, err));
  return file.digest;
}

base::Expected<FileDigest> CopyAndDigest(std::string_view source, std::string_view destination,
                                         const struct stat& expected, const base::Context* ctx) {
  std::string src(source);
  std::string dst(destination);
  if (!base::CallablePath(dst)) return base::Fail(PathError("rename", dst, EINVAL));
  TX_TRY(base::UniqueFd in, base::OpenRead(src));
  TX_TRY_STATUS(base::MakeDirs(base::Dir(dst), 0700));
  TX_TRY(base::PendingFile out, base::PendingFile::Create(dst, copyWriteOptions()));
  TX_TRY(struct stat before, base::Fstat(in.Get(), src));
  if (!S_ISREG(before.st_mode) || !sameFile(expected, before)) return base::Fail(kChangedBeforeCollect);
  TX_TRY(FileDigest digest, readProven(in.Get(), before, expected.st_size, src, AT_FDCWD, src.c_str(), &out, ctx,
                                       kChangedWhileCollect));
  if (int err = in.Close(); err != 0) return base::Fail(PathError("close", src, err));
  TX_TRY_STATUS(out.Replace());
  return digest;
}

base::Expected<std::string> ManifestJSON(const std::vector<ManifestEntry>& rows) {
  if (rows.empty()) return std::string("null");
  // json::Marshal of the sorted list, written row by row (a compact array is its elements joined
  // by commas): without a sorted copy of the rows when they come sorted, as a snapshot's do, and
  // in runs of rows on several threads when there are many.
  std::vector<const ManifestEntry*> order;
  const auto byPath = [](const ManifestEntry* a, const ManifestEntry* b) { return a->path < b->path; };
  order.reserve(rows.size());
  for (const auto& r : rows) order.push_back(&r);
  if (!std::is_sorted(order.begin(), order.end(), byPath)) std::stable_sort(order.begin(), order.end(), byPath);
  constexpr size_t kRun = 1024;
  std::vector<std::string> runs((order.size() + kRun - 1) / kRun);
  std::vector<base::Error> errors(runs.size());
  std::atomic<bool> failed{false};
  base::ParallelFor(runs.size(), base::UsableCPUs(), [&](size_t k) {
    std::string& out = runs[k];
    for (size_t i = k * kRun; i < std::min(order.size(), (k + 1) * kRun); ++i) {
      if (i > 0) out += ',';
      auto row = json::Marshal(*order[i]);
      if (!row) {
        errors[k] = std::move(row).error();
        failed = true;
        return;
      }
      out += *row;
    }
  });
  if (failed) {
    for (auto& e : errors) {
      if (!e.Message().empty()) return base::Fail(std::move(e));
    }
  }
  size_t total = 2;
  for (const auto& r : runs) total += r.size();
  std::string out;
  out.reserve(total);
  out += '[';
  for (const auto& r : runs) out += r;
  out += ']';
  return out;
}

base::Expected<std::string> DigestManifest(const std::vector<ManifestEntry>& rows) {
  TX_TRY(std::string text, ManifestJSON(rows));
  return base::DigestBytes(text);
}

base::Expected<WorkspaceRoot> WorkspaceRoot::Open(std::string_view resolved) {
  WorkspaceRoot r;
  r.path_ = base::Clean(resolved);
  if (!base::CallablePath(r.path_)) return base::Fail(PathError("open", r.path_, EINVAL));
  r.fd_.Reset(::open(r.path_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!r.fd_.Valid()) return base::Fail(PathError("open", r.path_, errno));
  return r;
}

struct stat PrefetchedFile::Status() const {
  struct stat st {};
  st.st_mode = mode;
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_size = statusSize;
  st.st_mtim = mtime;
  return st;
}

void PrefetchFiles(const WorkspaceRoot& root, std::span<const FileTask> tasks, const BatchOptions& opts,
                   std::span<PrefetchedFile> out) {
  std::atomic<int64_t> claimed{0};
  const size_t n = std::min(tasks.size(), out.size());
  // The context's lock is not worth taking for every small file; every 16th is soon enough.
  base::ParallelFor(n, base::UsableCPUs(), [&](size_t i) {
    if (opts.ctx != nullptr && i % 16 == 0 && opts.ctx->Done()) return;
    prefetchOne(root, tasks[i], opts, claimed, out[i]);
  });
}

base::Expected<RunStaging> RunStaging::Begin(std::string_view artifactDir, std::string_view runId) {
  const std::string parent = base::Clean(artifactDir);
  TX_TRY_STATUS(base::MakeDirs(parent, 0700));
  RunStaging s;
  TX_TRY(s.parentFd_, base::OpenDirectory(parent, /*followFinalLink=*/true));
  removeStagingLeftovers(s.parentFd_.Get(), parent);
  s.runId_ = runId;
  s.finalPath_ = base::Join({parent, runId});
  if (!base::CallablePath(s.runId_) || s.runId_.empty() || s.runId_.find('/') != std::string::npos) {
    return base::Fail(PathError("mkdir", s.finalPath_, EINVAL));
  }
  struct stat st {};
  if (::fstatat(s.parentFd_.Get(), s.runId_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return base::Fail(PathError("mkdir", s.finalPath_, EEXIST));
  }
  for (int attempt = 0; attempt < kStagingAttempts; ++attempt) {
    TX_TRY(std::string random, base::RandomBytes(8));
    std::string name = std::string(kStagingPrefix) + s.runId_ + "-" + base::HexEncode(random);
    const std::string path = base::Join({parent, name});
    if (::mkdirat(s.parentFd_.Get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;
      return base::Fail(PathError("mkdir", path, errno));
    }
    // Another collect's clean-up may take the directory between its making and its locking; it
    // then holds the lock or has removed the directory, and this one tries another name.
    base::UniqueFd fd(::openat(s.parentFd_.Get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.Valid()) continue;
    auto locked = base::FileLock::TryLockFd(fd.Get(), path);
    if (!locked) return base::Fail(std::move(locked).error());
    struct stat held {}, now {};
    if (!*locked || ::fstat(fd.Get(), &held) != 0 ||
        ::fstatat(s.parentFd_.Get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || !sameFile(held, now)) {
      continue;
    }
    s.dirFd_ = std::move(fd);
    s.name_ = std::move(name);
    s.path_ = path;
    return s;
  }
  return base::Fail(PathError("mkdir", base::Join({parent, std::string(kStagingPrefix) + s.runId_ + "-*"}), EEXIST));
}

RunStaging::RunStaging(RunStaging&& other) noexcept { *this = std::move(other); }

RunStaging& RunStaging::operator=(RunStaging&& other) noexcept {
  if (this != &other) {
    Abandon();
    parentFd_ = std::move(other.parentFd_);
    dirFd_ = std::move(other.dirFd_);
    name_ = std::exchange(other.name_, {});
    path_ = std::move(other.path_);
    runId_ = std::move(other.runId_);
    finalPath_ = std::move(other.finalPath_);
  }
  return *this;
}

RunStaging::~RunStaging() { Abandon(); }

base::Status RunStaging::Commit() {
  if (name_.empty()) return base::Fail(PathError("rename", path_, EINVAL));
  TX_TRY_STATUS(base::SyncDirectory(dirFd_.Get(), path_));
  if (::renameat2(parentFd_.Get(), name_.c_str(), parentFd_.Get(), runId_.c_str(), RENAME_NOREPLACE) != 0) {
    int err = errno;
    return base::Fail(base::Error(fmt::format("rename {} {}: {}", path_, finalPath_, base::ErrnoText(err)))
                          .WithDetail(base::ErrnoDetail(err)));
  }
  name_.clear();
  dirFd_.Reset();
  if (auto synced = base::SyncDirectory(parentFd_.Get(), base::Dir(finalPath_)); !synced) {
    // A run directory whose name may not survive a crash is not reported as landed.
    (void)base::RemoveTreeAt(parentFd_.Get(), runId_, finalPath_);
    return synced;
  }
  return {};
}

void RunStaging::Abandon() {
  if (name_.empty()) return;
  // Removed while the lock is still held, so that no clean-up races with it.
  (void)base::RemoveTreeAt(parentFd_.Get(), name_, path_);
  name_.clear();
  dirFd_.Reset();
}

}  // namespace tarvinex::localaction
