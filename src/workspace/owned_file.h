#pragma once
// Reading a file that decides what this machine trusts (the execution policy, the signing key):
// the path's links are resolved first, then the file is opened without following a link or
// blocking on a FIFO, and every check is made on the opened descriptor, so nothing can be swapped
// in between a check and the read.

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::workspace {

// Codes of ReadOwnedFile's refusals, in the order the checks run; callers word the messages.
inline constexpr const char* kOwnedUnavailable = "owned_file_unavailable";  // blank, NUL, missing, unresolvable
inline constexpr const char* kOwnedNotRegular = "owned_file_not_regular";
inline constexpr const char* kOwnedWrongMode = "owned_file_wrong_mode";
inline constexpr const char* kOwnedWrongOwner = "owned_file_wrong_owner";  // neither this user nor root
inline constexpr const char* kOwnedUnreadable = "owned_file_unreadable";
inline constexpr const char* kOwnedTooLarge = "owned_file_too_large";

// The path with every symbolic link resolved (the file must exist); nothing for a path with a NUL
// byte or one that does not resolve.
base::Expected<std::string> ResolveLinks(std::string_view path);

// The owner rule of trust files and state directories: this process's effective user, or root.
bool OwnedByUs(uid_t uid);

// The bytes of the regular file at `path` (links resolved), refused when a permission bit of
// `forbiddenMode` is set, when owned by another user, or when longer than `limit` bytes. The
// error's code is one of the above; its cause is the system's error where there is one.
base::Expected<std::string> ReadOwnedFile(std::string_view path, mode_t forbiddenMode, int64_t limit);

}  // namespace tarvinex::workspace
