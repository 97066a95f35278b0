#pragma once
// The tolerant reading of the media service's replies: every member is looked up under a fixed
// list of names, and the first one present with a value other than null is taken, even when its
// type is wrong; the reading of the taken value then decides what a wrong type means.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/value.h"

namespace tarvinex::platform::tolerant {

// The first of the names present with a value other than null.
const json::Value* Take(const json::Value& obj, std::initializer_list<std::string_view> names);
// The last member whose key matches ASCII case-insensitively (null included).
const json::Value* FoldMember(const json::Value& obj, std::string_view name);

// A string, trimmed; anything else is empty.
std::string Text(const json::Value* v);
// true or false; anything else is absent.
std::optional<bool> Bool(const json::Value* v);
// A number as a finite 64-bit float; anything else is absent.
std::optional<double> Number(const json::Value* v);
// The number truncated toward zero, saturated at the ends of int64.
std::optional<int64_t> Integer(const json::Value* v);
// A list of strings, each trimmed, blanks dropped; any other shape is empty.
std::vector<std::string> TextList(const json::Value* v);

// The value with every number replaced by the text of its 64-bit float (1.50 becomes 1.5);
// nullopt when a number does not fit a finite float.
std::optional<json::Value> Normalize(const json::Value& v);
// The value's bytes in the source it was read from.
std::string Bytes(const json::Value& v, std::string_view source);

}  // namespace tarvinex::platform::tolerant
