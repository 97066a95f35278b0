/*
 * Opens one file under a resolved write root through descriptors rather than paths. Open checks
 * the root against the allowed roots and the relative path's shape. It then opens the root as an
 * O_PATH descriptor and the file's directory beneath it with openat2, and reads the file once into
 * `content`. Read and Replace work only through that directory descriptor and the file name.
 * Replace writes a pending file in the directory and replaces the name with it.
 */
#include "runbook/target.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "runbook/documents.h"
#include "workspace/guard.h"
#include "workspace/owned_file.h"

namespace tarvinex::runbook {
namespace {

// Links inside the root may be followed; nothing may resolve outside it, and no /proc magic link
// may jump elsewhere. glibc 2.36 has no wrapper for openat2.
int openBeneath(int rootFd, const std::string& relative, int flags) {
  // Zero-initialised, so every field of open_how that is not set here is zero.
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  // The kernel can return EAGAIN when a concurrent rename races the resolution, so EAGAIN is
  // retried up to 16 times; EINTR is retried without limit.
  for (int attempt = 0;; ++attempt) {
    int fd = static_cast<int>(::syscall(SYS_openat2, rootFd, relative.c_str(), &how, sizeof how));
    if (fd >= 0 || !((errno == EAGAIN && attempt < 16) || errno == EINTR)) return fd;
  }
}

}  // namespace

base::Expected<TargetHandle> TargetHandle::Open(std::string_view root, std::string_view relative,
                                                const std::vector<std::string>& allowedRoots, std::string& content) {
  // A NUL would cut the root short at the system call and name another directory.
  if (root.empty() || root.front() != '/' || !base::CallablePath(root)) return base::Fail("target root is unavailable");
  auto resolved = workspace::ResolveLinks(base::Clean(root));
  if (!resolved) return base::Fail("target root is unavailable");
  if (!workspace::WithinAny(*resolved, allowedRoots)) return base::Fail("target root is outside the write roots");
  if (!SafeRelativePath(relative)) return base::Fail("target path is unsafe");
  TargetHandle h;
  // The resolved root is kept, and later opens use it rather than the caller's text.
  h.root_ = *resolved;
  h.relative_ = relative;
  int rootFd = ::open(h.root_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return base::Fail(base::PathError("open", h.root_, errno));
  h.rootFd_.Reset(rootFd);
  const std::string dir = base::Dir(relative);
  h.name_ = base::Base(relative);
  h.dirPath_ = base::Join({h.root_, dir});
  // Opened for reading, not as a path, so that the directory can be flushed after the rename.
  int dirFd = openBeneath(rootFd, dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0) return base::Fail(base::PathError("open", h.dirPath_, errno));
  h.dirFd_.Reset(dirFd);
  struct stat st {};
  // AT_SYMLINK_NOFOLLOW makes a link as the last component fail the regular-file check below.
  if (::fstatat(dirFd, h.name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return base::Fail(base::PathError("lstat", relative, errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxContentBytes) return base::Fail("target is not a regular file within the limit");
  // Only the permission bits are kept, and Replace masks with the same 0777.
  h.mode_ = st.st_mode & 0777;
  // Read opens the file again, so its own checks, not the fstatat above, decide what is returned.
  TX_TRY(content, h.Read());
  return h;
}

base::Expected<std::string> TargetHandle::Read() const {
  int fd = ::openat(dirFd_.Get(), name_.c_str(), base::kReadOpenFlags);
  if (fd < 0) return base::Fail(base::PathError("open", relative_, errno));
  base::UniqueFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return base::Fail(base::PathError("stat", relative_, errno));
  // Checked again on the opened descriptor, because the name may now point at another file than
  // the one Open examined.
  if (!S_ISREG(st.st_mode) || st.st_size > kMaxContentBytes) return base::Fail("target is not a regular file within the limit");
  return base::ReadLimited(fd, kMaxContentBytes, relative_);
}

base::Status TargetHandle::Replace(std::string_view content, mode_t mode) const {
  TX_TRY(base::PendingFile f,
         base::PendingFile::CreateAt(dirFd_.Get(), dirPath_, name_,
                                     base::WriteOptions{.mode = mode & 0777, .exactMode = true,
                                                        .tempPrefix = ".tarvinex-runbook-"}));
  TX_TRY_STATUS(f.Write(content));
  return f.Replace();
}

}  // namespace tarvinex::runbook
