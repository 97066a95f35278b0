/*
 * Splits URL text into the fields of URL without decoding, joins them again in String, resolves
 * references by RFC 3986 and recognises loopback IP literals. ParseURL peels parts off one view in
 * a fixed order, fragment, scheme, query, then authority, and what remains is the path, so a
 * character claimed by an earlier part is never seen by a later one. Errors read "parse", the
 * quoted text, then the reason.
 */
#include "base/url.h"

#include <arpa/inet.h>

#include <cstring>

#include "base/text.h"

namespace tarvinex::base {
namespace {

bool IsSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

Error URLError(std::string_view text, std::string_view why) {
  return Error(std::string("parse ") + Quote(text) + ": " + std::string(why));
}

}  // namespace

// Brackets mark an IPv6 literal: "[::1]:8443" gives "::1", and an unclosed bracket keeps
// everything after '['. Otherwise the last colon starts the port: "example.com:80" gives
// "example.com".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

Expected<URL> ParseURL(std::string_view text) {
  for (char c : text) {
    // The cast lets bytes from 0x80 up pass instead of reading as negative and falling below 0x20.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return Fail(URLError(text, "net/url: invalid control character in URL"));
  }
  URL u;
  std::string_view rest = text;
  // The first '#' ends the URL proper, so any '?' or '#' after it belongs to the fragment.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // Scheme: letters first, then letters, digits, + - . up to the first colon.
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      // A leading colon has no scheme before it to name.
      if (i == 0) return Fail(URLError(text, "missing protocol scheme"));
      u.scheme = ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    // A character not allowed at its position ends the search with no scheme: in "1:x" the digit
    // stops it, and the colon is judged further down.
    if (!IsSchemeChar(c, i == 0)) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.hasQuery = true;
    u.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  // The authority ends at the first '/', and user information at the last '@', so "//u:p@h:81/x"
  // gives user "u:p" and host "h:81".
  if (rest.starts_with("//")) {
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    u.hasAuthority = true;
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.hasUser = true;
      u.user = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    std::string_view portPart;
    // After a bracketed host only a port may follow; an unbracketed host takes its port from the
    // last colon.
    if (authority.starts_with('[')) {
      size_t close = authority.find(']');
      if (close == std::string_view::npos) return Fail(URLError(text, "missing ']' in host"));
      portPart = authority.substr(close + 1);
      if (!portPart.empty() && portPart[0] != ':') return Fail(URLError(text, "invalid port after host"));
    } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
      portPart = authority.substr(colon);
    }
    if (!portPart.empty()) {
      // The port must be all digits; a bare colon, as in "h:", passes with none.
      for (char c : portPart.substr(1)) {
        if (c < '0' || c > '9') return Fail(URLError(text, "invalid port " + Quote(portPart) + " after host"));
      }
    }
    u.host = std::string(authority);
  } else if (u.scheme.empty() && rest.find(':') != std::string_view::npos &&
             rest.find(':') < rest.find('/')) {
    // RFC 3986 forbids a colon in the first segment of a relative-path reference; with no '/',
    // find gives npos, which every colon position is below.
    return Fail(URLError(text, "first path segment in URL cannot contain colon"));
  }
  u.path = std::string(rest);
  return u;
}

namespace {

// RFC 3986 section 5.2.4.
std::string removeDotSegments(std::string_view in) {
  std::string out;
  while (!in.empty()) {
    // Branches follow the RFC's order: a leading "../" or "./" is dropped, and "/./" or a final
    // "/." becomes "/".
    if (in.starts_with("../")) {
      in.remove_prefix(3);
    } else if (in.starts_with("./")) {
      in.remove_prefix(2);
    } else if (in.starts_with("/./")) {
      in.remove_prefix(2);
    } else if (in == "/.") {
      in = "/";
    } else if (in.starts_with("/../") || in == "/..") {
      in = in.size() == 3 ? std::string_view("/") : in.substr(3);
      // "/.." removes the last output segment with its slash: for "/b/c/../g", out "/b/c" becomes
      // "/b" and then "/b/g".
      size_t cut = out.rfind('/');
      out.resize(cut == std::string::npos ? 0 : cut);
    } else if (in == "." || in == "..") {
      in = {};
    } else {
      size_t next = in.find('/', 1);
      if (next == std::string_view::npos) next = in.size();
      out.append(in.substr(0, next));
      in.remove_prefix(next);
    }
  }
  return out;
}

}  // namespace

// A query is written whenever one was present, even empty, but a fragment only when non-empty.
std::string URL::String() const {
  std::string s;
  if (!scheme.empty()) s += scheme + ":";
  if (hasAuthority) {
    s += "//";
    if (hasUser) s += user + "@";
    s += host;
  }
  s += path;
  if (hasQuery) s += "?" + rawQuery;
  if (!fragment.empty()) s += "#" + fragment;
  return s;
}

// Follows RFC 3986 section 5.2.2; the lambdas copy user information together with the host, so it
// always travels with its own authority.
URL ResolveReference(const URL& base, const URL& ref) {
  URL t;
  auto takeAuthority = [&t](const URL& from) {
    t.hasAuthority = from.hasAuthority;
    t.hasUser = from.hasUser;
    t.user = from.user;
    t.host = from.host;
  };
  auto takeQuery = [&t](const URL& from) {
    t.hasQuery = from.hasQuery;
    t.rawQuery = from.rawQuery;
  };
  if (!ref.scheme.empty()) {
    t.scheme = ref.scheme;
    takeAuthority(ref);
    t.path = removeDotSegments(ref.path);
    takeQuery(ref);
  } else {
    t.scheme = base.scheme;
    if (ref.hasAuthority) {
      takeAuthority(ref);
      t.path = removeDotSegments(ref.path);
      takeQuery(ref);
    } else {
      takeAuthority(base);
      // An empty reference path keeps the base path and takes the reference's query if it had one,
      // else the base's: "?y" on "/b/c/d;p?q" gives "/b/c/d;p?y".
      if (ref.path.empty()) {
        t.path = base.path;
        takeQuery(ref.hasQuery ? ref : base);
      } else {
        if (ref.path.starts_with('/')) {
          t.path = removeDotSegments(ref.path);
        } else if (base.hasAuthority && base.path.empty()) {
          t.path = removeDotSegments("/" + ref.path);
        } else {
          // The base path up to its last '/' plus the reference: "/b/c/d;p" and "g" give "/b/c/g";
          // a base without '/' contributes nothing.
          size_t slash = base.path.rfind('/');
          std::string merged = slash == std::string::npos ? std::string() : base.path.substr(0, slash + 1);
          t.path = removeDotSegments(merged + ref.path);
        }
        takeQuery(ref);
      }
    }
  }
  t.fragment = ref.fragment;
  return t;
}

bool IsLoopbackIP(std::string_view host) {
  // inet_pton reads a C string, so an embedded NUL would cut the text short.
  if (HasNul(host)) return false;
  std::string h(host);
  unsigned char buf[16];
  if (inet_pton(AF_INET, h.c_str(), buf) == 1) return buf[0] == 127;
  // Matches ::1 exactly or the IPv4-mapped ::ffff:127.x.x.x; bracketed or ported text fails to
  // parse and gives false.
  if (inet_pton(AF_INET6, h.c_str(), buf) == 1) {
    static const unsigned char loop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, loop6, 16) == 0) return true;
    return std::memcmp(buf, mapped, 12) == 0 && buf[12] == 127;
  }
  return false;
}

}  // namespace tarvinex::base
