/*
 * Builds a Session from its endpoints, token store, transport and clock, and hands out tokens
 * under one mutex. It tries a valid cached token first, then the stored file, then a renewal
 * through Refresh when the stored token is no longer valid but still refreshable. Save and Forget
 * take the same mutex and keep the cache in step with the store. Current reads the store alone.
 */
#include "platform/session.h"

#include "base/text.h"
#include "platform/error.h"

namespace tarvinex::platform {

base::Expected<std::shared_ptr<Session>> Session::New(platform::Endpoints endpoints, std::optional<TokenStore> store,
                                                      std::shared_ptr<const Transport> transport, NowFunc now,
                                                      const std::vector<std::string>& requiredScopes) {
  if (!store) return base::Fail(Invalid("platform_token_store_invalid", "需要先配置登录状态目录"));
  if (!endpoints.account) return base::Fail(Invalid("platform_endpoint_invalid", "需要先配置账号服务地址"));
  if (!transport) transport = NewTransport();
  // A fresh transport and the real clock are the defaults, so callers may pass nullptr for both.
  if (!now) now = [] { return base::Time::Now(); };
  return std::shared_ptr<Session>(new Session(std::move(endpoints), std::move(*store), std::move(transport),
                                              std::move(now), NormalizeScopes(requiredScopes)));
}

base::Expected<std::optional<platform::Token>> Session::Current() const {
  return store_.Load(Origin(endpoints_.account));
}

base::Status Session::checkScopes(const platform::Token& token) const {
  // requiredScopes_ is normalized, so scopes are checked in sorted order and the first missing one
  // is named.
  for (const auto& s : requiredScopes_) {
    if (!token.HasScope(s)) {
      return base::Fail(Blocked("platform_scope_not_granted", "当前登录没有这项权限：" + s +
                                                                 "；重新运行 tarvinex auth login --scope " + s +
                                                                 " 授予后再试"));
    }
  }
  return {};
}

// The lock is held across a renewal, so a second caller waits for the first one's result. A
// cached token that is no longer valid is not renewed from the cache: the stored file is read
// again, so a renewal by another process is picked up.
base::Expected<platform::Token> Session::Token(const base::Context& ctx) {
  std::lock_guard lock(mu_);
  const base::Time now = now_();
  if (cached_ && cached_->Valid(now)) return *cached_;
  TX_TRY(std::optional<platform::Token> stored, store_.Load(Origin(endpoints_.account)));
  // A missing file and a blank access token are both reported as not signed in.
  if (!stored || base::IsBlank(stored->accessToken)) {
    return base::Fail(Blocked("platform_not_signed_in", "这台机器还没有登录，先运行 tarvinex auth login"));
  }
  // Scopes are checked before validity. A token lacking a scope is refused even when it is valid,
  // and nothing is cached.
  TX_TRY_STATUS(checkScopes(*stored));
  if (stored->Valid(now)) {
    cached_ = *stored;
    return *stored;
  }
  if (!stored->Refreshable(now)) {
    return base::Fail(Blocked("platform_session_expired", "登录已过期，重新运行 tarvinex auth login"));
  }
  // The renewal is checked, then saved, then cached. A failure at any step returns before cached_
  // changes, so the next call reads the file and renews again.
  TX_TRY(platform::Token renewed, Refresh(ctx, transport_, endpoints_, now_, *stored));
  TX_TRY_STATUS(checkScopes(renewed));
  TX_TRY_STATUS(store_.Save(renewed));
  cached_ = renewed;
  return renewed;
}

base::Status Session::Save(const platform::Token& token) {
  std::lock_guard lock(mu_);
  TX_TRY_STATUS(store_.Save(token));
  cached_ = token;
  return {};
}

base::Status Session::Forget() {
  std::lock_guard lock(mu_);
  // The cache is cleared first, so even when the deletion fails, later calls go back to the store.
  cached_.reset();
  return store_.Delete(Origin(endpoints_.account));
}

}  // namespace tarvinex::platform
