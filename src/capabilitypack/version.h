#pragma once
// Pack versions: Semantic Versioning 2.0.0, at most 128 bytes.

#include <string_view>

namespace tarvinex::capabilitypack {

// MAJOR.MINOR.PATCH without leading zeros, an optional "-" pre-release of dot-separated
// identifiers (numeric without leading zeros, or alphanumeric with a non-digit) and an optional
// "+" build part of dot-separated non-empty alphanumeric identifiers.
bool ValidVersion(std::string_view version);

}  // namespace tarvinex::capabilitypack
