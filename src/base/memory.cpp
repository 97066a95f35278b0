/*
 * Advises huge pages for the whole pages inside a buffer of at least kLargeBufferBytes; smaller
 * buffers get no advice at all.
 */
#include "base/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace tarvinex::base {
namespace {

constexpr size_t kLargeBufferBytes = size_t{8} << 20;

}  // namespace

void AdviseLargePages(const void* p, size_t bytes) {
  if (bytes < kLargeBufferBytes) return;
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Rounds inward: p = 0x1001 with 4096-byte pages and bytes 0x3000 gives [0x2000, 0x4000).
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (end > begin) ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

}  // namespace tarvinex::base
