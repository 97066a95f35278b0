#pragma once
// The identifier and text rules shared by every document of the pack package, and its strict
// reader.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack {

// A letter or digit, then up to 127 letters, digits, ".", "_" or "-".
bool ValidRegisteredID(std::string_view id);
// "sha256:" and exactly 64 lower-case hexadecimal digits.
bool ValidDigest(std::string_view text);

// An upper-case letter or "_", then up to 63 upper-case letters, digits or "_".
bool ValidEnvironmentName(std::string_view name);
// A letter, then up to 63 letters, digits or "-".
bool ValidHeaderName(std::string_view name);
// A lower-case letter, then 2 to 63 lower-case letters, digits or "_".
bool ValidReasonCode(std::string_view code);

// A clean relative path with "/" separators whose every segment names a file or directory: no
// NUL, backslash or colon, no leading "/", no empty, "." or ".." segment.
bool ValidRelativePath(std::string_view path);
// 1 to 8 arguments, each 1 to 128 bytes without NUL.
bool ValidVersionProbe(const std::vector<std::string>& probe);

// The three scopes no pack may ask for.
bool IsHighRiskScope(std::string_view scope);
// Each scope a registered id, none twice, none high-risk.
base::Status ValidateScopes(const std::vector<std::string>& scopes);

inline constexpr std::string_view kScopeDeclarationInvalid = "capability-pack scope declaration is invalid";

}  // namespace tarvinex::capabilitypack
