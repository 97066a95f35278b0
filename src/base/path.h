#pragma once
// Lexical path operations with Go's path/filepath semantics on Linux.

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::base {

// The shortest equivalent path: repeated slashes, "." and resolvable ".." elements removed;
// "" becomes ".".
std::string Clean(std::string_view path);
// The non-empty elements joined with "/" and cleaned; "" when all are empty.
std::string Join(std::initializer_list<std::string_view> elements);
bool IsAbs(std::string_view path);
// The path made absolute against the working directory, cleaned.
Expected<std::string> Abs(std::string_view path);
// All but the last element, cleaned: Dir("a/b") is "a", Dir("b") is ".".
std::string Dir(std::string_view path);
// The last element without trailing slashes: Base("a/b/") is "b", Base("") is ".", Base("//") is "/".
std::string Base(std::string_view path);
// The suffix from the last "." of the last element, or "".
std::string Ext(std::string_view path);

}  // namespace tarvinex::base
