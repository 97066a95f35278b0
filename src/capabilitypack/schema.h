#pragma once
// The restricted JSON-schema subset for the JSON that crosses a pack boundary: six types
// ("object", "array", "string", "number", "integer", "boolean"), the keywords type, enum,
// properties, required, additionalProperties (always false), items and minLength, at most 32
// levels below the root. Errors are plain texts; callers attach their own kind and code.

#include <string_view>

#include "base/error.h"

namespace tarvinex::capabilitypack {

inline constexpr int kMaxSchemaLevel = 32;

// Checks that the bytes are one schema of the subset.
base::Status ValidateSchema(std::string_view schema);

// Checks the schema, then that the value bytes are exactly one JSON value that the schema
// accepts. Faults name the value's place from "$" ($.voice_setting.speed, $.lines[2]).
base::Status ValidateValue(std::string_view schema, std::string_view value);

}  // namespace tarvinex::capabilitypack
