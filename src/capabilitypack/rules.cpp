/*
 * Character-level checks for the identifiers, names, paths and scope lists that pack documents
 * carry. Each is a pure function over its input using ASCII-only character classes. The
 * registered-id and digest checks pass straight to the shared base rules.
 */
#include "capabilitypack/rules.h"

#include <set>

#include "base/path.h"
#include "base/text.h"
#include "base/digest.h"

namespace tarvinex::capabilitypack {
namespace {

// ASCII ranges only, independent of locale, so the bytes of a multi-byte UTF-8 character never
// count as letters or digits.
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isLower(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isLetter(char c) { return isUpper(c) || isLower(c); }

}  // namespace

bool ValidRegisteredID(std::string_view id) { return base::ValidRegisteredID(id); }

bool ValidDigest(std::string_view text) { return base::ValidSHA256(text); }

bool ValidEnvironmentName(std::string_view name) {
  // The 64-byte bound includes the first character: "_A1" passes, while "1A" and "a" fail.
  if (name.empty() || name.size() > 64 || !(isUpper(name[0]) || name[0] == '_')) return false;
  for (char c : name.substr(1)) {
    if (!isUpper(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

bool ValidHeaderName(std::string_view name) {
  if (name.empty() || name.size() > 64 || !isLetter(name[0])) return false;
  for (char c : name.substr(1)) {
    if (!isLetter(c) && !isDigit(c) && c != '-') return false;
  }
  return true;
}

bool ValidReasonCode(std::string_view code) {
  if (code.size() < 3 || code.size() > 64 || !isLower(code[0])) return false;
  for (char c : code.substr(1)) {
    if (!isLower(c) && !isDigit(c) && c != '_') return false;
  }
  return true;
}

bool ValidRelativePath(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  // The view is given an explicit length of 3 because a literal that starts with NUL would
  // otherwise be empty, and the backslash and colon would go unchecked.
  if (path.find_first_of(std::string_view("\0\\:", 3)) != std::string_view::npos) return false;
  // The path must already be in the cleaner's form; any path it would rewrite is refused rather
  // than normalised.
  if (base::Clean(path) != path) return false;
  size_t start = 0;
  while (true) {
    size_t slash = path.find('/', start);
    std::string_view segment =
        path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // For "a/b" the segments "a" and "b" pass and the loop returns at the last one; "a//b" stops
    // at the empty middle segment.
    if (segment.empty() || segment == "." || segment == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

bool ValidVersionProbe(const std::vector<std::string>& probe) {
  if (probe.empty() || probe.size() > 8) return false;
  for (const auto& arg : probe) {
    if (arg.empty() || arg.size() > 128 || base::HasNul(arg)) return false;
  }
  return true;
}

bool IsHighRiskScope(std::string_view scope) {
  return scope == "communications.send" || scope == "communications.delete" || scope == "communications.autoreply";
}

base::Status ValidateScopes(const std::vector<std::string>& scopes) {
  std::set<std::string_view> seen;
  for (const auto& scope : scopes) {
    // seen holds views into the caller's strings, which stay valid for the call. The first bad,
    // repeated or high-risk scope fails the whole list with one fixed message.
    if (!ValidRegisteredID(scope) || !seen.insert(scope).second || IsHighRiskScope(scope)) {
      return base::Fail(std::string(kScopeDeclarationInvalid));
    }
  }
  return {};
}

}  // namespace tarvinex::capabilitypack
