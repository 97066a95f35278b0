#pragma once
// Digests of open files, read in one pass that can also copy the bytes, and the few threads that
// digest independent files side by side.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"

namespace tarvinex::base {

class PendingFile;

struct StreamOptions {
  PendingFile* copyTo = nullptr;  // also write every byte read here
  const Context* ctx = nullptr;   // looked at between chunks: an ended context ends the read
};

struct StreamDigest {
  Sha256Digest sha256;
  int64_t count = 0;
};

// Reads fd from its offset into SHA-256, no further than expectedSize + 1 bytes (so growth past
// the expected size is seen without reading it all). A short read after expectedSize bytes is
// taken as the end; callers compare the count with the file's status afterwards. Read errors
// read "read <pathForErrors>: ..."; an ended context gives its own error wrapped the same way.
Expected<StreamDigest> DigestStream(int fd, int64_t expectedSize, std::string_view pathForErrors,
                                    const StreamOptions& opts = {});

// The number of CPUs this process may run on (sched_getaffinity: `taskset -c 0,1` gives 2),
// at least 1.
int UsableCPUs();

// Calls fn(i) once for every i in [0, n) on at most `threads` threads, the caller's among them,
// handing the indices out in ascending order; returns when every call has returned. Where a
// thread cannot be started, fewer do the work.
void ParallelFor(size_t n, int threads, const std::function<void(size_t)>& fn);

}  // namespace tarvinex::base
