#pragma once
// Writing files so that a crash never leaves a partial file at the final name: atomic replace
// (the old content or the whole new one) and exclusive creation (nothing or the whole file).
//
// A PendingFile is written without a name (O_TMPFILE), so a process killed while writing leaves
// nothing behind; it is flushed to disk, then given its name: linked under a hidden temporary name
// and renamed onto the final one (replace), or linked at the final name, which fails when the name
// is taken (exclusive). Where the file system has no O_TMPFILE, or /proc is not mounted, it is
// written under the hidden temporary name from the start; a crash can then leave that temporary
// file, but still never a partial file at the final name.

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::base {

struct WriteOptions {
  mode_t mode = 0600;                    // subject to the umask, unless exactMode
  bool exactMode = false;                // set the mode with fchmod after creation, past the umask
  std::string_view tempPrefix = ".tmp-";  // hidden temporary names: the prefix and 16 hex digits
  bool syncFile = true;                  // fsync the content before the file gets its name
  bool syncDir = true;                   // fsync the directory after it got it
};

// The step at which a write failed, so a caller can say what went wrong in its own words:
// creating the file, setting its mode, writing, flushing it to disk, giving it its (temporary or
// final) name, closing it, renaming it onto the final name, flushing the directory.
enum class WriteStep { kNone, kCreate, kMode, kWrite, kSync, kName, kClose, kRename, kSyncDir };
// The step of an error of PendingFile, ReplaceFile or CreateExclusive; kNone for other errors.
WriteStep WriteStepOf(const Error& e);

class PendingFile {
 public:
  // A new file that is to become `path`, in the directory of `path`.
  static Expected<PendingFile> Create(std::string_view path, const WriteOptions& opts = {});
  // A new file that is to become `name` in the directory open as `dirFd` (opened for reading, as
  // OpenDirectory does; it must stay open while this lives); `dirPath` names it in errors.
  static Expected<PendingFile> CreateAt(int dirFd, std::string_view dirPath, std::string_view name,
                                        const WriteOptions& opts = {});

  PendingFile(PendingFile&& other) noexcept;
  PendingFile& operator=(PendingFile&& other) noexcept;
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  // Without Replace or Link, the file and any temporary name are gone.
  ~PendingFile();

  int Fd() const { return fd_.Get(); }
  // The final path.
  const std::string& Path() const { return path_; }

  Status Write(std::string_view bytes);
  // Flushes, closes, and renames the file onto its name, replacing what was there.
  Status Replace();
  // Flushes, closes, and gives the file its name only if the name is free; a taken name fails
  // with EEXIST (IsExist) and leaves what holds it untouched.
  Status Link();

 private:
  PendingFile() = default;
  static Expected<PendingFile> createAt(int dirFd, std::string_view dirPath, std::string_view name,
                                        const WriteOptions& opts);
  Status finish();
  Status linkTo(const std::string& name);
  void discard();

  UniqueFd ownedDir_;
  int dirFd_ = -1;
  std::string dirPath_;
  std::string name_;
  std::string path_;
  std::string tempName_;  // set while the file has a temporary name
  bool unnamed_ = false;  // written through O_TMPFILE and not linked yet
  bool syncFile_ = true;
  bool syncDir_ = true;
  std::string prefix_;
  UniqueFd fd_;
};

// Atomically replaces (or creates) the file at `path` with `bytes`.
Status ReplaceFile(std::string_view path, std::string_view bytes, const WriteOptions& opts = {});
// Creates the file at `path` with `bytes` only when nothing has that name; EEXIST otherwise.
Status CreateExclusive(std::string_view path, std::string_view bytes, const WriteOptions& opts = {});

// fsync of the directory open as dirFd (or at `path`).
Status SyncDirectory(int dirFd, std::string_view pathForErrors);

}  // namespace tarvinex::base
