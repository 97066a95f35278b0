#pragma once
// The JSON reader: one value from a byte buffer at a time, so a caller can look at what follows it.
// Error texts are fixed and short ("unexpected end of JSON input", "invalid character 'x' looking
// for beginning of value", "exceeded max depth"); some callers classify failures by them.

#include <string_view>

#include "base/error.h"
#include "json/value.h"

namespace tarvinex::json {

inline constexpr size_t kMaxDepth = 10000;
inline constexpr const char* kUnexpectedEnd = "unexpected end of JSON input";

// Reads one value starting at `pos` (leading white space skipped) and moves `pos` just past it.
// Malformed UTF-8 and lone surrogate escapes inside strings become U+FFFD.
base::Expected<Value> Read(std::string_view input, size_t& pos);

// True when only JSON white space is left from `pos` on.
bool AtEnd(std::string_view input, size_t pos);

// Reads exactly one value that must fill the whole input (white space around it allowed).
base::Expected<Value> Parse(std::string_view input);

// Copies valid JSON without insignificant white space, keeping every token's bytes (escapes and
// number literals as given) but escaping <, >, & when asked and U+2028, U+2029 always.
std::string CompactBytes(std::string_view validJson, bool escapeHTML);

// The same tokens laid out with two-space indentation, starting at nesting `depth`.
std::string IndentBytes(std::string_view validJson, int depth, bool escapeHTML);

}  // namespace tarvinex::json
