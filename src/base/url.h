#pragma once
// URLs read the lenient way the rest of the program expects: scheme, user information, host,
// port, path, query and fragment, split without decoding; only structural faults are errors.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::base {

struct URL {
  std::string scheme;    // lower case
  bool hasUser = false;  // "user@" or "user:pass@" was present (even empty)
  std::string user;      // the user information as written, without its "@"
  bool hasAuthority = false;  // "//" was present (the host may still be empty)
  std::string host;      // as written, with brackets and port: "[::1]:8443", "example.com:80"
  std::string path;
  bool hasQuery = false;
  std::string rawQuery;
  std::string fragment;

  // The host without port and brackets.
  std::string Hostname() const;
  // The text form: the parts as written, put back together.
  std::string String() const;
};

Expected<URL> ParseURL(std::string_view text);

// Resolves a reference against an absolute base by the rule of RFC 3986 section 5.2 (dot
// segments removed); the parts are kept as written, nothing is decoded.
URL ResolveReference(const URL& base, const URL& ref);

// True for 127.0.0.0/8, ::1 and IPv4-mapped loopback; only for IP literals.
bool IsLoopbackIP(std::string_view host);

}  // namespace tarvinex::base
