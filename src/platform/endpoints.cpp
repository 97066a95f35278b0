/*
 * Checks service base addresses and builds operation addresses from them. ResolveEndpoints runs
 * ParseBaseURL on each address or on its default. JoinPath, Origin and URLString then work from
 * the accepted base::URL and do not check it again.
 */
#include "platform/endpoints.h"

#include <fmt/format.h>

#include "base/text.h"
#include "platform/error.h"

namespace tarvinex::platform {
namespace {

base::Error endpointError(std::string message) { return Invalid("platform_endpoint_invalid", std::move(message)); }

bool isLoopbackHost(const base::URL& u) {
  std::string name = u.Hostname();
  // An exact, case-sensitive match on "localhost", so "LOCALHOST" and "localhost.svc.test" are
  // refused for http, as the tests expect.
  return name == "localhost" || base::IsLoopbackIP(name);
}

// Kept as they are in a path segment; everything else is percent-escaped.
bool pathSafe(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  // '/' is kept, so one segment can carry several path steps, and dotSegment looks at each of
  // them.
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

std::string escapePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (pathSafe(c)) {
      out += static_cast<char>(c);
    } else {
      // Works byte by byte: a space becomes %20, and each byte of a multi-byte UTF-8 character
      // gets its own escape.
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool dotSegment(std::string_view segment) {
  size_t start = 0;
  // The <= means an empty segment, or an empty step after a trailing '/', is still examined; start
  // then passes the size and the loop ends.
  while (start <= segment.size()) {
    size_t end = segment.find('/', start);
    if (end == std::string_view::npos) end = segment.size();
    std::string_view part = segment.substr(start, end - start);
    if (part == "." || part == "..") return true;
    start = end + 1;
  }
  return false;
}

}  // namespace

base::Expected<base::URL> ParseBaseURL(std::string_view text) {
  std::string_view t = base::TrimSpace(text);
  if (t.empty()) return base::Fail(endpointError("服务地址不能为空"));
  auto parsed = base::ParseURL(t);
  if (!parsed || parsed->host.empty() || parsed->hasUser) return base::Fail(endpointError("服务地址不是一个完整的地址"));
  base::URL u = std::move(*parsed);
  if (u.hasQuery || !u.fragment.empty()) return base::Fail(endpointError("服务地址里不能带查询参数或锚点"));
  if (u.scheme == "http") {
    if (!isLoopbackHost(u)) return base::Fail(endpointError("只有本机地址才允许用 http"));
  } else if (u.scheme != "https") {
    return base::Fail(endpointError("服务地址必须是 https"));
  }
  // Only one trailing '/' goes: "/base//" becomes "/base/", and "/" becomes empty.
  if (u.path.ends_with('/')) u.path.pop_back();
  return u;
}

base::Expected<Endpoints> ResolveEndpoints(std::string_view account, std::string_view media) {
  auto pick = [](std::string_view given, std::string_view fallback) {
    return base::IsBlank(given) ? fallback : given;
  };
  // The account address is parsed first, so when both are bad its error is the one returned.
  TX_TRY(base::URL a, ParseBaseURL(pick(account, kDefaultAccountBaseURL)));
  TX_TRY(base::URL m, ParseBaseURL(pick(media, kDefaultMediaBaseURL)));
  return Endpoints{std::move(a), std::move(m)};
}

std::string Origin(const std::optional<base::URL>& u) {
  if (!u) return {};
  return u->scheme + "://" + u->host;
}

std::string JoinPath(const std::optional<base::URL>& base, std::initializer_list<std::string_view> segments) {
  if (!base) return {};
  base::URL u = *base;
  // The joined address carries neither the base's query nor its fragment.
  u.hasQuery = false;
  u.rawQuery.clear();
  u.fragment.clear();
  std::string path = u.path;
  bool first = true;
  // One '/' separates the base path from the first segment, so "/api" with {"v1"} gives "/api/v1".
  path += '/';
  for (std::string_view s : segments) {
    if (dotSegment(s)) return {};
    if (!first) path += '/';
    path += escapePath(s);
    first = false;
  }
  u.path = std::move(path);
  return URLString(u);
}

std::string URLString(const base::URL& u) {
  std::string out = u.scheme + "://" + u.host + u.path;
  if (u.hasQuery) out += "?" + u.rawQuery;
  return out;
}

}  // namespace tarvinex::platform
