#pragma once
// Confinement below a root directory: a relative path opened from the root's descriptor so that
// nothing it names resolves outside the root, through a symbolic link, or through "..".
//
// The kernel does the walk (openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS) in one system
// call; where the kernel lacks openat2 (or a seccomp filter hides it), a walk of one openat with
// O_NOFOLLOW per component refuses the same paths with the same error numbers.

#include <sys/types.h>

#include <string_view>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::base {

// Opens `relative` below the directory open as `rootFd` with open(2) `flags` (and `mode` with
// O_CREAT). Refused, with the error number as openat2 gives it:
//   - an absolute path, or ".." that would leave the root: EXDEV;
//   - a symbolic link as any component, the last one included: ELOOP;
//   - an empty path: ENOENT; a NUL byte: EINVAL.
// ".." that stays below the root, "." and repeated slashes are allowed; a trailing slash asks
// for a directory. Errors read "open <relative>: <text>".
Expected<UniqueFd> OpenBeneath(int rootFd, std::string_view relative, int flags, mode_t mode = 0);

// The same as a plain descriptor or -errno, for loops over many files that build no error text
// on the common path.
int OpenBeneathRaw(int rootFd, const char* relative, int flags, mode_t mode = 0);

}  // namespace tarvinex::base
