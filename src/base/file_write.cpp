/*
 * Writes a file away from its final name and only then gives it that name. Create or CreateAt
 * opens an unnamed O_TMPFILE in the target directory when /proc/self/fd is available, and
 * otherwise a temporary file with a random name. Write appends bytes; Replace renames the finished
 * file over the target, while Link gives it the target name only when that name is free. Both can
 * fsync the file and the directory, and failures carry the WriteStep they happened at. A
 * PendingFile destroyed or failed before naming removes its temporary name, and the Step hook runs
 * before each step that changes the disk.
 */
#include "base/file_write.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_internal.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"

namespace tarvinex::base {
namespace file_internal {
// When set by a test, createAt skips O_TMPFILE and always makes a named temporary.
std::atomic<bool> forceNamedTemp{false};
std::atomic<StepHook> stepHook{nullptr};
}  // namespace file_internal

namespace {

// Bounds both the search for a free random name and the retries after a name collision.
constexpr int kTempAttempts = 100;

// An O_TMPFILE file gets its name through its /proc/self/fd link (linkat with AT_EMPTY_PATH
// would need CAP_DAC_READ_SEARCH), so without /proc it could never be named.
bool procFdAvailable() {
  // Checked once per process and cached in the function-local static.
  static const bool available = ::access("/proc/self/fd", X_OK) == 0;
  return available;
}

// errno values meaning O_TMPFILE cannot be used in this directory; any other error is returned as
// it is.
bool tmpfileUnsupported(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

struct writeStepDetail : ErrorDetail {
  explicit writeStepDetail(WriteStep s) : step(s) {}
  WriteStep step;
};

// The same error, marked with the step it happened at; the cause keeps its errno detail.
Error atStep(WriteStep step, Error e) {
  std::string text = e.Message();
  return Error(std::move(text), std::move(e)).WithDetail(writeStepDetail(step));
}

template <class T>
Expected<T> atStep(WriteStep step, Expected<T> r) {
  if (r) return r;
  return Fail(atStep(step, std::move(r).error()));
}

}  // namespace

// Gives kNone for errors that no write step tagged.
WriteStep WriteStepOf(const Error& e) {
  const auto* d = e.Find<writeStepDetail>();
  return d != nullptr ? d->step : WriteStep::kNone;
}

Expected<PendingFile> PendingFile::Create(std::string_view path, const WriteOptions& opts) {
  std::string p(path);
  if (!CallablePath(p)) return Fail(atStep(WriteStep::kCreate, PathError("open", p, EINVAL)));
  const std::string dir = Dir(p);
  // Only the file's own name must not be a link; the directory may be reached through one.
  TX_TRY(UniqueFd dirFd, atStep(WriteStep::kCreate, OpenDirectory(dir, /*followFinalLink=*/true)));
  TX_TRY(PendingFile f, CreateAt(dirFd.Get(), dir, Base(p), opts));
  // The PendingFile takes over the directory descriptor, because dirFd_ is only a raw number that
  // must stay open until the naming is done.
  f.ownedDir_ = std::move(dirFd);
  return f;
}

Expected<PendingFile> PendingFile::CreateAt(int dirFd, std::string_view dirPath, std::string_view name,
                                            const WriteOptions& opts) {
  TX_TRY(PendingFile f, atStep(WriteStep::kCreate, createAt(dirFd, dirPath, name, opts)));
  // fchmod sets the mode exactly, since the mode passed to open is reduced by the umask.
  if (opts.exactMode) {
    if (::fchmod(f.fd_.Get(), opts.mode) != 0) return Fail(atStep(WriteStep::kMode, PathError("chmod", f.path_, errno)));
  }
  return f;
}

Expected<PendingFile> PendingFile::createAt(int dirFd, std::string_view dirPath, std::string_view name,
                                            const WriteOptions& opts) {
  PendingFile f;
  f.dirFd_ = dirFd;
  f.dirPath_ = dirPath;
  f.name_ = name;
  f.path_ = Join({dirPath, name});
  f.syncFile_ = opts.syncFile;
  f.syncDir_ = opts.syncDir;
  f.prefix_ = opts.tempPrefix;
  // The name must be one component inside dirFd: an empty name, a '/', "." or ".." would point
  // somewhere else.
  if (!CallablePath(f.name_) || f.name_.empty() || f.name_.find('/') != std::string::npos || f.name_ == "." ||
      f.name_ == "..") {
    return Fail(PathError("open", f.path_, EINVAL));
  }
  file_internal::Step("create");
  if (!file_internal::forceNamedTemp.load(std::memory_order_relaxed) && procFdAvailable()) {
    // O_TMPFILE opens the directory itself and makes a file with no name in it, invisible until it
    // is linked.
    int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, opts.mode);
    if (fd >= 0) {
      f.fd_.Reset(fd);
      f.unnamed_ = true;
      return f;
    }
    if (!tmpfileUnsupported(errno)) return Fail(PathError("open", f.path_, errno));
  }
  // Used only in error messages, since no single random name stands for the failed search.
  const std::string pattern = Join({dirPath, f.prefix_ + "*"});
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    TX_TRY(std::string random, RandomBytes(8));
    // 8 random bytes, hex-encoded to 16 characters after the prefix.
    std::string temp = f.prefix_ + HexEncode(random);
    // O_EXCL with O_NOFOLLOW never reuses or follows anything already at the name; EEXIST only
    // means another name is drawn.
    int fd = ::openat(dirFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, opts.mode);
    if (fd >= 0) {
      f.fd_.Reset(fd);
      f.tempName_ = std::move(temp);
      return f;
    }
    if (errno != EEXIST) return Fail(PathError("open", pattern, errno));
  }
  return Fail(PathError("open", pattern, EEXIST));
}

// The fresh object has no temporary name, so the discard inside the assignment removes nothing.
PendingFile::PendingFile(PendingFile&& other) noexcept { *this = std::move(other); }

PendingFile& PendingFile::operator=(PendingFile&& other) noexcept {
  if (this != &other) {
    // The object's own temporary goes first, before the other's state is taken over.
    discard();
    ownedDir_ = std::move(other.ownedDir_);
    // The source is left with no directory and no temporary name, so its destructor cannot unlink
    // a name the new owner now holds.
    dirFd_ = std::exchange(other.dirFd_, -1);
    dirPath_ = std::move(other.dirPath_);
    name_ = std::move(other.name_);
    path_ = std::move(other.path_);
    tempName_ = std::exchange(other.tempName_, {});
    unnamed_ = std::exchange(other.unnamed_, false);
    syncFile_ = other.syncFile_;
    syncDir_ = other.syncDir_;
    prefix_ = std::move(other.prefix_);
    fd_ = std::move(other.fd_);
  }
  return *this;
}

PendingFile::~PendingFile() { discard(); }

void PendingFile::discard() {
  // Closing the descriptor drops an unnamed file entirely, since it has no name; a named temporary
  // is unlinked through the directory descriptor.
  fd_.Reset();
  unnamed_ = false;
  if (!tempName_.empty() && dirFd_ >= 0) ::unlinkat(dirFd_, tempName_.c_str(), 0);
  tempName_.clear();
}

Status PendingFile::Write(std::string_view bytes) {
  // Once the descriptor is closed by naming or by a failure, further writes fail with EBADF.
  if (!fd_.Valid()) return Fail(atStep(WriteStep::kWrite, PathError("write", path_, EBADF)));
  while (!bytes.empty()) {
    file_internal::Step("write");
    ssize_t n = ::write(fd_.Get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(atStep(WriteStep::kWrite, PathError("write", path_, errno)));
    }
    // Short writes loop until every byte is written; EINTR retries the same bytes.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Flushes the content; the descriptor stays open while an unnamed file still needs it for its link.
Status PendingFile::finish() {
  // With no open descriptor, finishing fails with EBADF at the close step.
  if (!fd_.Valid()) return Fail(atStep(WriteStep::kClose, PathError("close", path_, EBADF)));
  if (syncFile_) {
    file_internal::Step("sync");
    if (::fsync(fd_.Get()) != 0) return Fail(atStep(WriteStep::kSync, PathError("sync", path_, errno)));
  }
  return {};
}

// Gives the file the name `name` in its directory without replacing anything there.
Status PendingFile::linkTo(const std::string& name) {
  file_internal::Step("link");
  if (unnamed_) {
    // The /proc link names the open file; linkat with AT_SYMLINK_FOLLOW gives that inode a name in
    // dirFd.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_.Get());
    if (::linkat(AT_FDCWD, proc.c_str(), dirFd_, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
      return Fail(atStep(WriteStep::kName, PathError("link", Join({dirPath_, name}), errno)));
    }
    // From here on the file has a name and is handled like a named temporary.
    unnamed_ = false;
    return {};
  }
  // linkat never replaces an existing name; it fails with EEXIST instead.
  if (::linkat(dirFd_, tempName_.c_str(), dirFd_, name.c_str(), 0) != 0) {
    return Fail(atStep(WriteStep::kName, PathError("link", Join({dirPath_, name}), errno)));
  }
  return {};
}

Status PendingFile::Replace() {
  TX_TRY_STATUS(finish());
  if (unnamed_) {
    // The rename needs a name to move: a hidden one, free by construction.
    for (int attempt = 0; unnamed_; ++attempt) {
      TX_TRY(std::string random, atStep(WriteStep::kName, RandomBytes(8)));
      std::string temp = prefix_ + HexEncode(random);
      auto linked = linkTo(temp);
      if (linked) {
        tempName_ = std::move(temp);
      } else if (!IsExist(linked.error()) || attempt + 1 >= kTempAttempts) {
        discard();
        return linked;
      }
    }
  }
  // The close comes before the rename, so a close error is reported, and the temporary removed,
  // before the target is touched.
  if (int err = fd_.Close(); err != 0) {
    discard();
    return Fail(atStep(WriteStep::kClose, PathError("close", path_, err)));
  }
  file_internal::Step("rename");
  // Within one directory, renameat puts the new file at the target's name in a single step,
  // replacing whatever was there.
  if (::renameat(dirFd_, tempName_.c_str(), dirFd_, name_.c_str()) != 0) {
    int err = errno;
    // The message names both the temporary and the target, and the ErrnoDetail lets ErrnoOf read
    // the errno from this hand-built error.
    Error e(fmt::format("rename {} {}: {}", Join({dirPath_, tempName_}), path_, ErrnoText(err)));
    discard();
    return Fail(atStep(WriteStep::kRename, std::move(e).WithDetail(ErrnoDetail(err))));
  }
  // Cleared so that the destructor does not unlink the name the file now has.
  tempName_.clear();
  // The directory sync makes the rename itself last across a crash.
  if (syncDir_) TX_TRY_STATUS(SyncDirectory(dirFd_, dirPath_));
  return {};
}

Status PendingFile::Link() {
  TX_TRY_STATUS(finish());
  // Linking to the final name fails with EEXIST when something is already there, which is how an
  // existing file is refused.
  auto linked = linkTo(name_);
  if (!linked) {
    discard();
    return linked;
  }
  // A named temporary file has now two names; the temporary one goes.
  if (!tempName_.empty()) {
    ::unlinkat(dirFd_, tempName_.c_str(), 0);
    tempName_.clear();
  }
  // A close error here is reported, but the file keeps its final name.
  if (int err = fd_.Close(); err != 0) return Fail(atStep(WriteStep::kClose, PathError("close", path_, err)));
  if (syncDir_) TX_TRY_STATUS(SyncDirectory(dirFd_, dirPath_));
  return {};
}

// Any failure before Replace leaves the temporary for f's destructor to remove.
Status ReplaceFile(std::string_view path, std::string_view bytes, const WriteOptions& opts) {
  TX_TRY(PendingFile f, PendingFile::Create(path, opts));
  TX_TRY_STATUS(f.Write(bytes));
  return f.Replace();
}

// Fails when path already exists, because Link never replaces a name.
Status CreateExclusive(std::string_view path, std::string_view bytes, const WriteOptions& opts) {
  TX_TRY(PendingFile f, PendingFile::Create(path, opts));
  TX_TRY_STATUS(f.Write(bytes));
  return f.Link();
}

// fsync on the directory descriptor makes its entries, such as a new or renamed name, durable.
Status SyncDirectory(int dirFd, std::string_view pathForErrors) {
  file_internal::Step("syncdir");
  if (::fsync(dirFd) != 0) return Fail(atStep(WriteStep::kSyncDir, PathError("sync", pathForErrors, errno)));
  return {};
}

}  // namespace tarvinex::base
