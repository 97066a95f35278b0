#pragma once
// Lock files: an exclusive flock(2) on a file beside the state it guards ("state.json.lock"),
// taken before the state is loaded and held until its replacement is renamed into place. The
// kernel drops the lock when its holder dies, however it dies, so a crashed holder never leaves
// a stale lock; the lock file itself stays (removing it would let two holders lock two files).

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::base {

class FileLock {
 public:
  // Takes the lock at `path` (the file is created with mode 0600 when missing; a link, a FIFO or
  // another non-regular file there is refused), waiting while another holder has it. Ends with
  // the context's error ("lock <path>: context canceled") when the context ends first.
  static Expected<FileLock> Acquire(const Context& ctx, std::string_view path);
  // The same without waiting: nothing when another holder has the lock.
  static Expected<std::optional<FileLock>> TryAcquire(std::string_view path);
  // Tries to lock an already open descriptor (a directory, say): false when held elsewhere.
  // The lock lives as long as the descriptor's open file description.
  static Expected<bool> TryLockFd(int fd, std::string_view pathForErrors);

  FileLock(FileLock&&) noexcept = default;
  FileLock& operator=(FileLock&&) noexcept = default;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock() = default;  // closing the descriptor releases the lock

  const std::string& Path() const { return path_; }
  void Release() { fd_.Reset(); }

 private:
  FileLock(UniqueFd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {}
  static Expected<std::optional<FileLock>> attempt(const std::string& path);

  UniqueFd fd_;
  std::string path_;
};

}  // namespace tarvinex::base
