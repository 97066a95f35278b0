/*
 * Validates the host names a provider may declare, and parses endpoint addresses into the parts
 * the endpoint rule checks. ValidTargetDomain accepts only lower-case ASCII names, optionally
 * followed by port 443, and refuses any name whose last label would be read as an IPv4 number.
 * ParseEndpoint splits an address without percent-decoding it. NormalizedAuthority lower-cases the
 * host and drops a 443 port, giving a form that can be compared with declared domains.
 */
#include "capabilitypack/authority.h"

#include "base/text.h"

namespace tarvinex::capabilitypack {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool hostNameChar(char c) { return isLetter(c) || isDigit(c) || c == '-' || c == '_' || c == '.'; }

// A label that an IPv4 parser reads as a number: decimal (octal with a leading zero included),
// or "0x" followed by hexadecimal digits or nothing.
bool numericLabel(std::string_view label) {
  // For example, "0x" alone and "0x7f" are numeric while "0xg" is not. An empty label is never
  // passed here, because validHostName refuses it first.
  if (label.size() >= 2 && label[0] == '0' && (label[1] == 'x' || label[1] == 'X')) {
    for (char c : label.substr(2)) {
      if (!isHex(c)) return false;
    }
    return true;
  }
  // Plain digit runs count as numeric too, so "04", "017" and "2130706433" are all numeric.
  for (char c : label) {
    if (!isDigit(c)) return false;
  }
  return true;
}

// Lower-case letters, digits, "-" and "_" in non-empty labels separated by dots. Resolvers and URL
// parsers read a name whose last label is a number as an IPv4 address in one of its many forms
// (127.1, 0x7f.0.0.1, 017.0.0.1, 2130706433), so such a name is no host name.
bool validHostName(std::string_view name, bool needDot) {
  if (name.empty()) return false;
  size_t labels = 0;
  std::string_view last;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty()) return false;
    for (char c : label) {
      // hostNameChar allows upper-case letters, which ParseEndpoint relies on, so declared names
      // exclude them separately here.
      if (!hostNameChar(c) || (c >= 'A' && c <= 'Z')) return false;
    }
    ++labels;
    last = label;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  // needDot is false only for a name written with :443. This is why "localhost:443" passes while a
  // bare "localhost" does not.
  if (needDot && labels < 2) return false;
  // Only the last label is tested, so "0x7f.example" passes while "example.123" and "127.1" fail.
  return !numericLabel(last);
}

}  // namespace

bool ValidTargetDomain(std::string_view domain) {
  if (domain.empty() || domain != base::ToLowerASCII(domain)) return false;
  // Characters of paths, wildcards, queries, fragments and userinfo are refused outright.
  if (domain.find_first_of("/*?#@") != std::string_view::npos) return false;
  // The first colon splits host from port. "a:b:443" gives the port "b:443" and fails, and ":443"
  // gives an empty host, which validHostName refuses.
  size_t colon = domain.find(':');
  if (colon == std::string_view::npos) return validHostName(domain, true);
  std::string_view host = domain.substr(0, colon);
  std::string_view port = domain.substr(colon + 1);
  // The port is compared as text, so "0443" fails and "443" is the only port accepted.
  return port == "443" && validHostName(host, false);
}

bool ValidTargetAuthority(std::string_view authority) { return ValidTargetDomain(authority); }

std::optional<EndpointAddress> ParseEndpoint(std::string_view address) {
  for (char c : address) {
    unsigned char u = static_cast<unsigned char>(c);
    // Control characters, space, DEL and every non-ASCII byte are refused before any splitting,
    // and so is an embedded NUL.
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
  }
  EndpointAddress out;
  // The fragment is cut off first, so nothing after '#' is ever parsed as part of the authority.
  if (size_t hash = address.find('#'); hash != std::string_view::npos) {
    out.hasFragment = true;
    address = address.substr(0, hash);
  }
  size_t colon = address.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isLetter(address[0])) return std::nullopt;
  for (char c : address.substr(0, colon)) {
    if (!isLetter(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  out.scheme = std::string(address.substr(0, colon));
  std::string_view rest = address.substr(colon + 1);
  if (!rest.starts_with("//")) return std::nullopt;
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  // rfind takes the last '@', so userinfo that itself contains '@' is skipped whole. Only the fact
  // that userinfo was present is kept.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    out.hasUserinfo = true;
    authority = authority.substr(at + 1);
  }
  std::string_view port;
  bool hasPort = false;
  // A bracketed host allows only hex digits, colons and dots, so a zone such as %25eth0 is
  // refused. After ']', only ":port" may follow.
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view host = authority.substr(1, close - 1);
    for (char c : host) {
      if (!isHex(c) && c != ':' && c != '.') return std::nullopt;
    }
    out.host = std::string(host);
    out.bracketed = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
      hasPort = true;
    }
  } else {
    size_t portColon = authority.find(':');
    std::string_view host = authority.substr(0, portColon);
    for (char c : host) {
      if (!hostNameChar(c)) return std::nullopt;
    }
    out.host = std::string(host);
    if (portColon != std::string_view::npos) {
      port = authority.substr(portColon + 1);
      hasPort = true;
    }
  }
  if (hasPort) {
    // A colon with no digits after it, as in "host:/", is refused rather than read as no port.
    if (port.empty()) return std::nullopt;
    for (char c : port) {
      if (!isDigit(c)) return std::nullopt;
    }
    out.port = std::string(port);
  }
  return out;
}

std::string NormalizedAuthority(const EndpointAddress& address) {
  std::string host = base::ToLowerASCII(address.host);
  std::string out = address.bracketed ? "[" + host + "]" : host;
  if (!address.port.empty() && address.port != "443") out += ":" + address.port;
  return out;
}

}  // namespace tarvinex::capabilitypack
