/*
 * Checks the shape of JSON pointers and resolves them inside a parsed JSON value. ResolvePointer
 * first runs ValidatePointer, then walks one token at a time. It unescapes each token and steps
 * into an object member or an array item, returning an address inside the given document or
 * nullptr.
 */
#include "capabilitypack/pointer.h"

#include <optional>
#include <string>

#include "base/text.h"

namespace tarvinex::capabilitypack {
namespace {

std::string unescapeToken(std::string_view token) {
  // "~1" is replaced in a first pass and "~0" in a second. For "~01", the first pass sees "~0" and
  // keeps it, and the second pass turns it into "~", giving "~1" rather than "/". Other escapes
  // such as "~2" stay as written.
  std::string slashes;
  for (size_t i = 0; i < token.size(); ++i) {
    if (token[i] == '~' && i + 1 < token.size() && token[i + 1] == '1') {
      slashes += '/';
      ++i;
    } else {
      slashes += token[i];
    }
  }
  std::string out;
  for (size_t i = 0; i < slashes.size(); ++i) {
    if (slashes[i] == '~' && i + 1 < slashes.size() && slashes[i + 1] == '0') {
      out += '~';
      ++i;
    } else {
      out += slashes[i];
    }
  }
  return out;
}

// An index below `size`, or nothing.
std::optional<size_t> arrayIndex(std::string_view token, size_t size) {
  bool negative = false;
  // One sign is allowed. "+1" gives 1 and "-0" gives 0, while "-1" finds nothing.
  if (!token.empty() && (token[0] == '+' || token[0] == '-')) {
    negative = token[0] == '-';
    token.remove_prefix(1);
  }
  if (token.empty()) return std::nullopt;
  size_t n = 0;
  for (char c : token) {
    if (c < '0' || c > '9') return std::nullopt;
    // Leading zeros add nothing, so "01" gives 1.
    n = n * 10 + static_cast<size_t>(c - '0');
    // Past the length nothing can be found; stopping here also keeps n from overflowing.
    if (n > size) n = size;
  }
  if (negative && n != 0) return std::nullopt;
  // An index clamped to size lands here. For example, a 26-digit token against a three-item list
  // gives 3 and is refused.
  if (n >= size) return std::nullopt;
  return n;
}

}  // namespace

base::Status ValidatePointer(std::string_view pointer) {
  // An over-long pointer gets the same message as one missing its leading slash.
  if (pointer.empty() || pointer.front() != '/' || pointer.size() > kMaxPointerBytes) {
    return base::Fail("a JSON pointer must start with /");
  }
  std::string_view rest = pointer.substr(1);
  // Every token is checked, including the last, so a trailing slash leaves an empty final token
  // and fails.
  while (true) {
    size_t slash = rest.find('/');
    std::string_view token = rest.substr(0, slash);
    if (token.empty()) return base::Fail("a JSON pointer token must not be empty");
    if (base::HasNul(token)) return base::Fail("a JSON pointer token is invalid");
    if (slash == std::string_view::npos) return {};
    rest.remove_prefix(slash + 1);
  }
}

const json::Value* ResolvePointer(const json::Value& document, std::string_view pointer) {
  // Because of this check, "" can never name the whole document and an empty token can never name
  // a "" key.
  if (!ValidatePointer(pointer)) return nullptr;
  const json::Value* current = &document;
  std::string_view rest = pointer.substr(1);
  while (true) {
    size_t slash = rest.find('/');
    std::string token = unescapeToken(rest.substr(0, slash));
    // Object steps use the unescaped token as the key. A missing key ends the walk with nullptr.
    if (current->IsObject()) {
      current = current->Find(token);
      if (current == nullptr) return nullptr;
    } else if (current->IsArray()) {
      auto index = arrayIndex(token, current->items.size());
      if (!index) return nullptr;
      current = &current->items[*index];
    } else {
      return nullptr;
    }
    if (slash == std::string_view::npos) return current;
    rest.remove_prefix(slash + 1);
  }
}

}  // namespace tarvinex::capabilitypack
