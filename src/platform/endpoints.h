#pragma once
// The base addresses of the account and media services: checked (https, or http for a loopback
// host only), defaulted, and joined with the path of an operation.

#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace tarvinex::platform {

inline constexpr std::string_view kDefaultAccountBaseURL = "https://account.shuji.example";
inline constexpr std::string_view kDefaultMediaBaseURL = "https://media.shuji.example";

struct Endpoints {
  std::optional<base::URL> account;
  std::optional<base::URL> media;
};

// A checked base address; failures are invalid "platform_endpoint_invalid".
base::Expected<base::URL> ParseBaseURL(std::string_view text);
// Blank texts take the built-in defaults; the account address is checked first.
base::Expected<Endpoints> ResolveEndpoints(std::string_view account, std::string_view media);

// "scheme://host[:port]" of a base address; empty without one.
std::string Origin(const std::optional<base::URL>& u);

// The address of an operation under a base address: the base path, "/", the segments joined by
// "/", each escaped for a path. Empty without a base, and for a "." or ".." segment, which would
// name another operation once a server resolves it.
std::string JoinPath(const std::optional<base::URL>& base, std::initializer_list<std::string_view> segments);

// The URL as text: scheme, "://", host, path and the query when there is one.
std::string URLString(const base::URL& u);

}  // namespace tarvinex::platform
