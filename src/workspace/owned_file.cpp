/*
 * Resolves paths and reads the files whose bytes decide trust, turning every failure into one of
 * the header's refusal codes. ReadOwnedFile first resolves links with ResolveLinks, then checks
 * the file type with lstat so that devices and sockets are never opened, then opens the file.
 * After opening, it checks type, forbidden mode bits, owner (through OwnedByUs) and size again on
 * the descriptor before reading at most `limit` bytes. The errno of a failed open chooses between
 * unavailable, unreadable and not-regular.
 */
#include "workspace/owned_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "base/file.h"
#include "base/text.h"

namespace tarvinex::workspace {
namespace {

// The code text serves as both the message and the machine code; callers word the message they
// show.
base::Unexpected<base::Error> refuse(const char* code) { return base::Fail(base::Error(code).WithCode(code)); }

base::Unexpected<base::Error> refuse(const char* code, base::Error cause) {
  return base::Fail(base::Error(code, std::move(cause)).WithCode(code));
}

}  // namespace

base::Expected<std::string> ResolveLinks(std::string_view path) {
  // A NUL would silently cut the C string that realpath sees, so such paths are refused before the
  // call.
  if (path.empty() || base::HasNul(path)) return refuse(kOwnedUnavailable);
  std::string p(path);
  // With a null buffer, realpath allocates the result; it is copied and freed at once.
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return refuse(kOwnedUnavailable, base::PathError("realpath", p, errno));
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// uid 0 is root, so a root-owned file passes alongside the effective user's own.
bool OwnedByUs(uid_t uid) { return uid == ::geteuid() || uid == 0; }

base::Expected<std::string> ReadOwnedFile(std::string_view path, mode_t forbiddenMode, int64_t limit) {
  std::string_view trimmed = base::TrimSpace(path);
  if (trimmed.empty()) return refuse(kOwnedUnavailable);
  TX_TRY(std::string resolved, ResolveLinks(trimmed));
  // A look before opening keeps devices and sockets from being opened at all; the descriptor's
  // own status below is the one that counts.
  struct stat pre {};
  if (::lstat(resolved.c_str(), &pre) != 0 || !S_ISREG(pre.st_mode)) return refuse(kOwnedNotRegular);
  auto fd = base::OpenRead(resolved);
  if (!fd) {
    const int err = base::ErrnoOf(fd.error());
    if (err == ENOENT) return refuse(kOwnedUnavailable, fd.error());
    // Permission errors mean unreadable, a missing file means unavailable, and any other open
    // error is treated as not regular.
    if (err == EACCES || err == EPERM) return refuse(kOwnedUnreadable, fd.error());
    return refuse(kOwnedNotRegular, fd.error());
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kOwnedNotRegular);
  if ((st.st_mode & forbiddenMode) != 0) return refuse(kOwnedWrongMode);
  if (!OwnedByUs(st.st_uid)) return refuse(kOwnedWrongOwner);
  // The size check is made before reading; if the file grows afterwards, ReadLimited's
  // kFileTooLarge still maps to the same refusal.
  if (st.st_size > limit) return refuse(kOwnedTooLarge);
  auto bytes = base::ReadLimited(fd->Get(), limit, resolved);
  if (!bytes) {
    if (bytes.error().HasCode(base::kFileTooLarge)) return refuse(kOwnedTooLarge);
    return refuse(kOwnedUnreadable, bytes.error());
  }
  return bytes;
}

}  // namespace tarvinex::workspace
