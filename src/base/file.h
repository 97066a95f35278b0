#pragma once
// The file layer every package uses: opening without following links or blocking, checks on the
// opened descriptor, bounded reads, directories made with a mode and trees removed without
// following links. Writing (atomic replace, exclusive creation) is in file_write.h, lock files in
// file_lock.h, confinement below a root in file_beneath.h, digests of open files in file_digest.h.
//
// Errors read like Go's *PathError ("open /x: no such file or directory") and carry the system
// error number as an ErrnoDetail, so a caller can tell "already exists" or "not found" apart
// without reading the text.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::base {

// Flags for reading a file that somebody else may control: a final symbolic link is refused
// (ELOOP), a FIFO that nobody writes to does not hold the reader, no descriptor leaks into
// children, and a terminal never becomes the controlling one.
inline constexpr int kReadOpenFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

// The system error number behind a file error.
struct ErrnoDetail : ErrorDetail {
  explicit ErrnoDetail(int e) : err(e) {}
  int err;
};

// Codes of the file layer's own refusals (not system errors).
inline constexpr const char* kFileNotRegular = "file_not_regular";
inline constexpr const char* kFileNotDirectory = "file_not_directory";
inline constexpr const char* kFileWrongOwner = "file_wrong_owner";
inline constexpr const char* kFileWrongMode = "file_wrong_mode";
inline constexpr const char* kFileTooLarge = "file_too_large";

// "op path: text of err", with err as its ErrnoDetail.
Error PathError(std::string_view op, std::string_view path, int err);
// The system error number of a file error anywhere in its chain, or 0.
int ErrnoOf(const Error& e);
// True for a file error that says the name is taken (EEXIST) / absent (ENOENT).
bool IsExist(const Error& e);
bool IsNotExist(const Error& e);

// A path with a NUL byte would name another file at the system call: such a path is refused
// (EINVAL) by every function of the file layer.
bool CallablePath(std::string_view path);

// Opens `path` for reading with kReadOpenFlags.
Expected<UniqueFd> OpenRead(std::string_view path);
// Opens the directory at `path` (O_DIRECTORY) for reading entries, as a base for *at calls, for
// fsync or for flock. A final symbolic link is refused unless `followFinalLink` (for a directory
// that configuration names, which may well be a link).
Expected<UniqueFd> OpenDirectory(std::string_view path, bool followFinalLink = false);

Expected<struct stat> Fstat(int fd, std::string_view pathForErrors);

// What an opened file must be. Unset members are not checked.
struct FileCheck {
  bool regular = true;                // a regular file (false: a directory)
  std::optional<uid_t> owner;         // owned by this user
  std::optional<mode_t> allowedMode;  // no permission bit outside these (0600: nobody else may read)
  std::optional<int64_t> maxSize;     // at most this many bytes
};

// Checks a status record (taken with fstat on the opened descriptor) against `check`; the
// refusals carry the codes above.
Status CheckFile(const struct stat& st, const FileCheck& check, std::string_view pathForErrors);

// Reads from fd's offset to its end, but never more than limit + 1 bytes: more than `limit`
// fails with kFileTooLarge. The buffer grows with what arrives, not to the limit; for a regular
// file it is sized once from the file's status (and still grows, or ends early, when the file
// changes while it is read).
Expected<std::string> ReadLimited(int fd, int64_t limit, std::string_view pathForErrors);

// Opens `path` with kReadOpenFlags, checks the descriptor (a regular file by default, whose
// size is also held to `limit`) and reads it whole under the same limit.
Expected<std::string> ReadFileLimited(std::string_view path, int64_t limit, const FileCheck& check = {});

// Creates the directory and its missing parents with `mode` (subject to the umask); existing
// directories are left as they are, also when another process makes one at the same time.
Status MakeDirs(std::string_view path, mode_t mode = 0700);

// Removes `path` and everything below it, walking from directory descriptors and never following
// a symbolic link (a link is removed, not its target). A missing path is not an error.
// The names in the open directory `dirFd` but "." and "..", in directory order; the descriptor
// stays open and `pathForErrors` names it in errors.
Expected<std::vector<std::string>> DirectoryNames(int dirFd, std::string_view pathForErrors);

Status RemoveTree(std::string_view path);
// The same for the entry `name` of the directory open as dirFd; `pathForErrors` names it.
Status RemoveTreeAt(int dirFd, std::string_view name, std::string_view pathForErrors);

}  // namespace tarvinex::base
