#pragma once
// Sign-in by OAuth authorization code with PKCE on a one-time loopback callback, the token
// requests of the account service (exchange and refresh) and revocation. Bodies are JSON and
// replies come in the platform envelope; no client secret exists, the client id is fixed.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "platform/endpoints.h"
#include "platform/request.h"
#include "platform/token.h"

namespace tarvinex::platform {

inline constexpr std::string_view kClientID = "tarvinex-cli";

using NowFunc = std::function<base::Time()>;

struct LoginOptions {
  Endpoints endpoints;  // only the account address is used
  std::vector<std::string> scopes;
  std::shared_ptr<const Transport> transport;  // null: NewTransport()
  NowFunc now;                                 // null: the system clock
  std::chrono::nanoseconds timeout{0};         // the wait for the browser; 0 or less: 300 s
  // Shows the authorization address to the person; an error when that failed.
  std::function<base::Status(const std::string& address)> prompt;
};

base::Expected<Token> Login(const base::Context& ctx, const LoginOptions& opts);

// The renewed token; a reply without a refresh token keeps the old one and its expiry, one
// without a subject keeps the old subject.
base::Expected<Token> Refresh(const base::Context& ctx, std::shared_ptr<const Transport> transport,
                              const Endpoints& endpoints, NowFunc now, const Token& token);

// Revokes the refresh token (else the access token) with the access token as bearer; a token
// with neither sends nothing.
base::Status Revoke(const base::Context& ctx, std::shared_ptr<const Transport> transport, const Endpoints& endpoints,
                    const Token& token);

// The PKCE challenge of a verifier: base64url (no padding) of its SHA-256.
std::string S256(std::string_view verifier);

}  // namespace tarvinex::platform
