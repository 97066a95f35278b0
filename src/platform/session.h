#pragma once
// The signed-in session of one account origin: hands out a fresh token that holds the required
// scopes, loading it from the store, renewing it when it nears expiry and saving the renewal,
// all under one lock.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "platform/endpoints.h"
#include "platform/request.h"
#include "platform/signin.h"
#include "platform/token.h"

namespace tarvinex::platform {

// What the media client asks for a token before each request.
class TokenSource {
 public:
  virtual ~TokenSource() = default;
  virtual base::Expected<platform::Token> Token(const base::Context& ctx) = 0;
};

class Session : public TokenSource {
 public:
  static base::Expected<std::shared_ptr<Session>> New(Endpoints endpoints, std::optional<TokenStore> store,
                                                      std::shared_ptr<const Transport> transport, NowFunc now,
                                                      const std::vector<std::string>& requiredScopes);

  // The stored token, unchecked, without the lock and without the cache.
  base::Expected<std::optional<platform::Token>> Current() const;
  // A fresh token holding the required scopes (see session.cpp for the order of checks).
  base::Expected<platform::Token> Token(const base::Context& ctx) override;
  // Stores the token and, once stored, caches it.
  base::Status Save(const platform::Token& token);
  // Drops the cache, then the stored file; the deletion's error.
  base::Status Forget();

 private:
  Session(platform::Endpoints e, TokenStore s, std::shared_ptr<const Transport> t, NowFunc now,
          std::vector<std::string> scopes)
      : endpoints_(std::move(e)), store_(std::move(s)), transport_(std::move(t)), now_(std::move(now)),
        requiredScopes_(std::move(scopes)) {}
  base::Status checkScopes(const platform::Token& token) const;

  platform::Endpoints endpoints_;
  TokenStore store_;
  std::shared_ptr<const Transport> transport_;
  NowFunc now_;
  std::vector<std::string> requiredScopes_;
  std::mutex mu_;
  std::optional<platform::Token> cached_;
};

}  // namespace tarvinex::platform
