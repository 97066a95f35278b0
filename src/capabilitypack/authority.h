#pragma once
// Network authorities: the exact host names a provider may contact, and the authority of an
// HTTPS endpoint compared with them.

#include <optional>
#include <string>
#include <string_view>

namespace tarvinex::capabilitypack {

// A lower-case ASCII host name (internationalised names in their punycode form) with at least
// one dot, or any such host name followed by ":443". IP literals are refused, and so are names a
// resolver would read as an IPv4 address (127.1, 0x7f.0.0.1, 1.2.3.04, 2130706433): their last
// label is a number.
bool ValidTargetAuthority(std::string_view authority);
bool ValidTargetDomain(std::string_view domain);

// The parts of an absolute address that the endpoint rule looks at.
struct EndpointAddress {
  std::string scheme;  // as written
  bool hasUserinfo = false;
  bool hasFragment = false;
  std::string host;  // as written, without brackets
  bool bracketed = false;
  std::string port;  // empty when none
};

// Splits an address into scheme, authority and the rest. Refuses control characters, white space
// and non-ASCII bytes anywhere, a host with percent-escapes or other characters outside host
// names, and a port that is not decimal digits.
std::optional<EndpointAddress> ParseEndpoint(std::string_view address);

// The host in lower case; ":" and the port appended when the port is neither empty nor "443"
// (an IPv6 host in brackets).
std::string NormalizedAuthority(const EndpointAddress& address);

}  // namespace tarvinex::capabilitypack
