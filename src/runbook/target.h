#pragma once
// The one file a runbook changes, reached only through a handle on its root directory: every path
// is resolved beneath that root by the kernel (openat2 with RESOLVE_BENEATH), so neither ".." nor
// a symbolic link leads outside it. The target's directory is opened once; reads, the temporary
// file and the rename all happen relative to it.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::runbook {

class TargetHandle {
 public:
  // Opens `relative` under `root` (links resolved, inside `allowedRoots`): a regular file, not a
  // link, of at most 4 MiB. Gives the handle; `content` receives the file's bytes.
  static base::Expected<TargetHandle> Open(std::string_view root, std::string_view relative,
                                           const std::vector<std::string>& allowedRoots, std::string& content);

  // The current content: a regular file of at most 4 MiB.
  base::Expected<std::string> Read() const;
  // Replaces the file in one rename with `content`, its nine permission bits exactly `mode`.
  base::Status Replace(std::string_view content, mode_t mode) const;

  const std::string& Root() const { return root_; }
  mode_t Mode() const { return mode_; }

 private:
  TargetHandle() = default;

  base::UniqueFd rootFd_;
  base::UniqueFd dirFd_;
  std::string root_;      // resolved
  std::string relative_;  // as given
  std::string dirPath_;   // for errors
  std::string name_;      // the final component
  mode_t mode_ = 0;
};

}  // namespace tarvinex::runbook
