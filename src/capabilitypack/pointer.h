#pragma once
// JSON pointers (RFC 6901) as provider manifests use them: always into the document, never the
// whole document.

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tarvinex::capabilitypack {

inline constexpr size_t kMaxPointerBytes = 512;

// 1 to 512 bytes starting with "/"; every token after it non-empty and free of NUL. "~" escapes
// are not examined.
base::Status ValidatePointer(std::string_view pointer);

// The value the pointer names inside `document`, or nullptr. Tokens are unescaped ("~1" to "/",
// then "~0" to "~"); an array index is decimal with an optional sign and leading zeros, not
// negative and below the length. A pointer that fails ValidatePointer finds nothing. The result
// points into `document`.
const json::Value* ResolvePointer(const json::Value& document, std::string_view pointer);
const json::Value* ResolvePointer(json::Value&& document, std::string_view pointer) = delete;

}  // namespace tarvinex::capabilitypack
