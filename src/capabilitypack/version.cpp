/*
 * Checks a pack version string against the Semantic Versioning 2.0.0 grammar, capped at 128 bytes.
 * ValidVersion first cuts the build part at the first '+', then the pre-release at the first '-'
 * of what remains. It hands each piece to dottedIdentifiers with a per-part predicate, and the
 * core must be exactly three numeric identifiers.
 */
#include "capabilitypack/version.h"

namespace tarvinex::capabilitypack {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentifierChar(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-'; }

bool allDigits(std::string_view s) {
  for (char c : s) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// "0", or digits that do not start with "0".
bool numericIdentifier(std::string_view s) { return !s.empty() && allDigits(s) && (s.size() == 1 || s[0] != '0'); }

bool alphanumericIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isIdentifierChar(c)) return false;
  }
  return true;
}

// Dot-separated identifiers, each accepted by `valid`.
template <class Pred>
bool dottedIdentifiers(std::string_view s, Pred valid) {
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    // The last part runs to the end of the string. An empty part, from a leading, trailing or
    // doubled dot, is still passed to valid, and every predicate here rejects an empty part.
    std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!valid(part)) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

bool ValidVersion(std::string_view version) {
  if (version.empty() || version.size() > 128) return false;
  std::string_view core = version;
  std::string_view build;
  bool hasBuild = false;
  // Splitting at '+' before '-' keeps a hyphen inside the build part out of the pre-release. For
  // example, "1.0.0+build-7" has no pre-release.
  if (size_t plus = core.find('+'); plus != std::string_view::npos) {
    build = core.substr(plus + 1);
    core = core.substr(0, plus);
    hasBuild = true;
  }
  std::string_view pre;
  bool hasPre = false;
  if (size_t dash = core.find('-'); dash != std::string_view::npos) {
    pre = core.substr(dash + 1);
    core = core.substr(0, dash);
    hasPre = true;
  }
  int parts = 0;
  if (!dottedIdentifiers(core, [&](std::string_view p) { return ++parts <= 3 && numericIdentifier(p); }) ||
      parts != 3) {
    return false;
  }
  if (hasPre && !dottedIdentifiers(pre, [](std::string_view p) {
        // A pre-release part made only of digits must not have a leading zero, so "01" fails. A
        // part such as "0a" passes as alphanumeric.
        return allDigits(p) ? numericIdentifier(p) : alphanumericIdentifier(p);
      })) {
    return false;
  }
  return !hasBuild || dottedIdentifiers(build, alphanumericIdentifier);
}

}  // namespace tarvinex::capabilitypack
