#pragma once
// Random bytes from the kernel.

#include <cstddef>
#include <string>

#include "base/error.h"

namespace tarvinex::base {

// n bytes from getrandom(2); blocks only until the kernel's pool is first initialised.
Expected<std::string> RandomBytes(size_t n);

}  // namespace tarvinex::base
