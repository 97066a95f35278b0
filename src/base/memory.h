#pragma once
// Advice to the kernel about memory the program is about to fill.

#include <cstddef>

namespace tarvinex::base {

// Fresh memory is faulted in page by page, which for a buffer of many megabytes costs more than
// filling it: from 8 MiB on, the whole pages inside [p, p + bytes) are advised to use large pages
// (a few hundred faults instead of a hundred thousand). Only advice: where the kernel gives none,
// nothing changes.
void AdviseLargePages(const void* p, size_t bytes);

}  // namespace tarvinex::base
