/*
 * Signs a person in by sending them to the account service's authorize address and catching the
 * browser's redirect on a loopback callback server, then trades the returned code plus the PKCE
 * verifier for a token; it also renews and revokes tokens. Login builds the verifier, challenge
 * and state, starts the server, prompts with the address and waits on an eventfd until the
 * callback handler puts one outcome into an outcomeSlot or the wait ends. Exchange and refresh
 * both go through requestTokenAt, which turns the JSON reply into a Token and rewords 4xx
 * rejections. The handler runs on the server's threads and shares the slot, verifier and state
 * with Login by reference, so the server is shut down before those locals go.
 */
#include "platform/signin.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "platform/callback_server.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;

// Login waits this long for the browser when LoginOptions gives no positive timeout.
constexpr auto kDefaultLoginWait = 300s;
// Each code exchange gets this long, counted from the handler's own context, so a server shutdown
// also cuts it short.
constexpr auto kExchangeLimit = 20s;
constexpr auto kShutdownGrace = 2s;
// The first instant of the year 10000, past what a stored time can hold.
constexpr int64_t kYear10000 = 253402300800;

// The token reply as json::Unmarshal fills it; both lifetimes are seconds from now, and subject
// stays raw JSON because it may be a string, an object or null.
struct tokenResponse {
  std::string accessToken;
  int64_t expiresIn = 0;
  std::string refreshToken;
  int64_t refreshExpiresIn = 0;
  std::string scope;
  json::Raw subject;
  std::string tokenType;
  static constexpr std::string_view kJsonName = "tokenResponse";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("accessToken", &tokenResponse::accessToken), json::Field("expiresIn", &tokenResponse::expiresIn),
        json::Field("refreshToken", &tokenResponse::refreshToken),
        json::Field("refreshExpiresIn", &tokenResponse::refreshExpiresIn), json::Field("scope", &tokenResponse::scope),
        json::Field("subject", &tokenResponse::subject), json::Field("tokenType", &tokenResponse::tokenType));
  }
};

// The object form of subject; subjectName prefers displayName and falls back to userId.
struct subjectObject {
  std::string userId;
  std::string displayName;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("userId", &subjectObject::userId),
                           json::Field("displayName", &subjectObject::displayName));
  }
};

base::Time systemNow() { return base::Time::Now(); }

std::shared_ptr<const Transport> orDefault(std::shared_ptr<const Transport> t) {
  return t ? std::move(t) : NewTransport();
}

// Accepts a JSON string, trimmed, or an object, giving its trimmed displayName or else its trimmed
// userId; null, other JSON and undecodable input give an empty name, which Refresh replaces with
// the old subject. Example: {"userId":"u1","displayName":" "} gives "u1".
std::string subjectName(std::string_view raw) {
  std::string_view t = base::TrimSpace(raw);
  if (t.empty() || t == "null") return {};
  if (t.front() == '"') {
    std::string s;
    if (json::Unmarshal(t, s)) return std::string(base::TrimSpace(s));
    return {};
  }
  if (t.front() == '{') {
    subjectObject o;
    if (!json::Unmarshal(t, o, json::DecodeOptions{.strict = false})) return {};
    std::string_view name = base::TrimSpace(o.displayName);
    return std::string(name.empty() ? base::TrimSpace(o.userId) : name);
  }
  return {};
}

// now plus a lifetime in seconds, or nothing when the sum is not a time a token file can hold.
std::optional<base::Time> expiry(base::Time now, int64_t seconds) {
  // A lifetime of zero or less gives the zero time, so a reply without expiresIn yields an unset
  // expiry rather than an error.
  if (seconds <= 0) return base::Time();
  // Written as a subtraction so a lifetime near the int64 limit cannot overflow the sum. With now
  // at Unix 1767225600 the cap is 251635075200 seconds, so 9000000000000 is refused and the reply
  // becomes unusable.
  if (seconds >= kYear10000 - now.Unix()) return std::nullopt;
  return base::Time::FromUnix(now.Unix() + seconds, now.Nanosecond());
}

// Splits the scope string of a token reply; runs of white space, including leading and trailing
// ones, yield no empty fields, so " a\tb " gives {"a","b"}.
std::vector<std::string> splitFields(std::string_view s) {
  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    // ASCII white space separates scopes; the scope names themselves are ASCII.
    while (pos < s.size() && std::string_view(" \t\n\r\v\f").find(s[pos]) == std::string_view::npos) ++pos;
    if (pos > start) out.emplace_back(s.substr(start, pos - start));
    while (pos < s.size() && std::string_view(" \t\n\r\v\f").find(s[pos]) != std::string_view::npos) ++pos;
  }
  return out;
}

// Fixed wording for the OAuth error codes the person can act on. Any other code keeps the server's
// message, unless that message is just the code again, as happens when the reply's error is a bare
// string; then it is left empty.
std::string oauthMessage(const Error& e) {
  if (e.code == "invalid_grant") return "登录信息已失效，重新运行 tarvinex auth login";
  if (e.code == "invalid_client" || e.code == "unauthorized_client") {
    return "这个版本还没有被授权访问，先更新到最新版本再试";
  }
  if (e.code == "invalid_request" || e.code == "unsupported_grant_type") {
    return "这次登录请求没有被接受，重新运行 tarvinex auth login";
  }
  return e.message == e.code ? std::string() : e.message;
}

// A 4xx rejection of a token request in the program's words; any other failure unchanged.
base::Error tokenExchangeError(base::Error err) {
  // Only an HTTP status from 400 to 499 is rewritten; transport failures and 5xx replies pass
  // through with their own code, so a 503 saying invalid_grant stays "invalid_grant".
  Error e = Classify(err);
  if (e.httpStatus < 400 || e.httpStatus > 499) return err;
  return Error(kBlocked, "platform_token_exchange_rejected: " + e.code, oauthMessage(e), e.httpStatus).AsError();
}

// Posts the encoded body to the account address joined with path and turns the reply into a Token
// stamped with one now() reading, so obtainedAt and both expiries share the same instant. A blank
// access token, a non-bearer type or a lifetime too large to store each fail with a kBlocked error
// and no Token.
base::Expected<Token> requestTokenAt(const base::Context& ctx, const Transport& transport, const Endpoints& endpoints,
                                     const NowFunc& now, std::initializer_list<std::string_view> path,
                                     const std::map<std::string, std::string>& body,
                                     const std::vector<std::string>& requestedScopes) {
  TX_TRY(std::string encoded, EncodeBody(body));
  auto data = Call(ctx, transport, {.method = "POST", .address = JoinPath(endpoints.account, path), .body = encoded});
  if (!data) return base::Fail(tokenExchangeError(std::move(data).error()));
  auto unusable = [] { return base::Fail(Blocked("platform_token_response_invalid", "登录没有拿到可用的凭据")); };
  tokenResponse r;
  if (!json::Unmarshal(*data, r, json::DecodeOptions{.strict = false}) || base::IsBlank(r.accessToken)) {
    return unusable();
  }
  // A missing type is taken as bearer; the comparison ignores ASCII case.
  if (!r.tokenType.empty() && !base::EqualFoldASCII(r.tokenType, "bearer")) {
    return base::Fail(Blocked("platform_token_type_unsupported", "登录返回了不支持的凭据类型"));
  }
  const base::Time t = now();
  auto expiresAt = expiry(t, r.expiresIn);
  auto refreshExpiresAt = expiry(t, r.refreshExpiresIn);
  if (!expiresAt || !refreshExpiresAt) return unusable();
  // Scopes the reply grants win; a reply naming none keeps the requested ones, normalised the same
  // way.
  std::vector<std::string> scopes = NormalizeScopes(splitFields(r.scope));
  if (scopes.empty()) scopes = NormalizeScopes(requestedScopes);
  return Token{.origin = Origin(endpoints.account),
               .subject = subjectName(r.subject.bytes),
               .scopes = std::move(scopes),
               .accessToken = std::move(r.accessToken),
               .expiresAt = *expiresAt,
               .refreshToken = std::move(r.refreshToken),
               .refreshExpiresAt = *refreshExpiresAt,
               .obtainedAt = t};
}

// Form encoding of one query key or value: space as "+", all but unreserved bytes escaped.
std::string queryEscape(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Scopes are joined by single spaces, which queryEscape turns into "+". The std::map iterates keys
// in sorted order, so client_id always comes first and state last; the tests rely on that to find
// state at the end.
std::string authorizeURL(const Endpoints& endpoints, const std::string& challenge, const std::string& redirect,
                         const std::vector<std::string>& scopes, const std::string& state) {
  std::string scope;
  for (const auto& s : scopes) scope += (scope.empty() ? "" : " ") + s;
  const std::map<std::string, std::string> query = {
      {"client_id", std::string(kClientID)}, {"code_challenge", challenge}, {"code_challenge_method", "S256"},
      {"redirect_uri", redirect},            {"response_type", "code"},     {"scope", scope},
      {"state", state}};
  std::string out = JoinPath(endpoints.account, {"v1", "auth", "authorize"});
  char sep = '?';
  for (const auto& [k, v] : query) {
    out += sep + queryEscape(k) + "=" + queryEscape(v);
    sep = '&';
  }
  return out;
}

// The page the browser shows after a callback; the title fills both <title> and the heading, and
// the Content-Security-Policy allows only inline styles, so the page loads nothing else.
CallbackResponse page(std::string_view title, std::string_view text) {
  return CallbackResponse{
      .status = 200,
      .headers = {{"Content-Type", "text/html; charset=utf-8"},
                  {"Cache-Control", "no-store"},
                  {"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}},
      .body = fmt::format("<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>{}</title><body "
                          "style=\"font:16px/1.6 system-ui,sans-serif;margin:4rem auto;max-width:32rem;padding:0 "
                          "1rem\"><h1 style=\"font-size:1.25rem\">{}</h1><p>{}</p></body></html>",
                          title, title, text)};
}

// CRYPTO_memcmp takes the same time wherever the bytes differ, so a state guess cannot learn how
// much of it matched; unequal lengths return false before comparing.
bool constantTimeEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// The first outcome delivered wins; later ones are dropped, and delivering never blocks.
class outcomeSlot {
 public:
  // Non-blocking so Deliver never waits on the counter; if eventfd fails, Fd() is negative, which
  // Login checks before serving.
  outcomeSlot() : ready_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  int Fd() const { return ready_.Get(); }
  void Deliver(base::Expected<Token> outcome) {
    std::lock_guard lock(mu_);
    // A second outcome, such as an exchange finishing after a decline, is dropped here.
    if (outcome_) return;
    outcome_.emplace(std::move(outcome));
    uint64_t one = 1;
    (void)!::write(ready_.Get(), &one, sizeof one);
  }
  std::optional<base::Expected<Token>> Take() {
    std::lock_guard lock(mu_);
    return std::move(outcome_);
  }

 private:
  base::UniqueFd ready_;
  std::mutex mu_;
  std::optional<base::Expected<Token>> outcome_;
};

}  // namespace

// A SHA-256 digest is 32 bytes, which encodes to 43 characters.
std::string S256(std::string_view verifier) {
  const auto digest = base::Sha256(verifier);
  return base::Base64URLEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Expected<Token> Login(const base::Context& ctx, const LoginOptions& opts) {
  // All refusals come before any port is opened, checked in the order endpoint, prompt, scopes.
  if (!opts.endpoints.account) {
    return base::Fail(Invalid("platform_endpoint_invalid", "还没有配置账号服务地址"));
  }
  if (!opts.prompt) return base::Fail(Invalid("platform_login_prompt_missing", "登录需要一个展示授权地址的方式"));
  const std::vector<std::string> scopes = NormalizeScopes(opts.scopes);
  if (scopes.empty()) return base::Fail(Invalid("platform_scope_missing", "登录至少要申请一项权限"));
  const std::shared_ptr<const Transport> transport = orDefault(opts.transport);
  const NowFunc now = opts.now ? opts.now : NowFunc(systemNow);

  // 32 random bytes encode to 43 base64url characters, for the verifier and the state alike.
  auto verifierBytes = base::RandomBytes(32);
  auto stateBytes = base::RandomBytes(32);
  if (!verifierBytes || !stateBytes) {
    return base::Fail(Blocked("platform_entropy_unavailable", "系统没有提供足够的随机数"));
  }
  const std::string verifier = base::Base64URLEncode(*verifierBytes);
  const std::string challenge = S256(verifier);
  const std::string state = base::Base64URLEncode(*stateBytes);

  auto listened = CallbackServer::Listen();
  if (!listened) return base::Fail(Blocked("platform_loopback_unavailable", "本机没有可用端口接收登录回调"));
  std::unique_ptr<CallbackServer> server = std::move(*listened);
  // The handler compares the request's Host with exactly this string, so a request naming
  // localhost or another port gets 400 without ending the login.
  const std::string expectedHost = fmt::format("127.0.0.1:{}", server->Port());
  const std::string redirect = "http://" + expectedHost + "/callback";

  outcomeSlot slot;
  if (slot.Fd() < 0) return base::Fail(Blocked("platform_loopback_unavailable", "本机回调端口异常"));
  const Endpoints endpoints = opts.endpoints;
  // Stray hosts and paths get a bare status and deliver nothing, so Login keeps waiting; a
  // declined authorization, a wrong state, a missing code or a finished exchange each deliver an
  // outcome that ends the wait.
  auto handler = [&](const base::Context& serverCtx, const CallbackRequest& req) -> CallbackResponse {
    if (req.host != expectedHost) return {.status = 400};
    if (req.path != "/callback") return {.status = 404};
    // The error parameter is looked at before state, so a decline that carries no state still ends
    // the login.
    if (!base::IsBlank(req.Query("error"))) {
      slot.Deliver(base::Fail(Blocked("platform_authorization_declined", "授权没有通过")));
      return page("授权未完成", "你可以关闭这个页面，然后回到终端重试。");
    }
    if (!constantTimeEqual(req.Query("state"), state)) {
      slot.Deliver(base::Fail(
          Blocked("platform_authorization_state_mismatch", "这次回调与本次登录不匹配，重新登录一次")));
      return {.status = 400};
    }
    const std::string code = req.Query("code");
    if (base::IsBlank(code)) {
      slot.Deliver(
          base::Fail(Blocked("platform_authorization_code_missing", "回调里没有带上授权信息，重新登录一次")));
      return {.status = 400};
    }
    // Derived from serverCtx rather than ctx, so shutting the server down cancels an exchange
    // still in flight and its browser gets the failure page.
    auto [exchangeCtx, cancel] = base::Context::WithTimeout(serverCtx, kExchangeLimit);
    auto token = requestTokenAt(exchangeCtx, *transport, endpoints, now, {"v1", "auth", "token", "exchange"},
                                {{"client_id", std::string(kClientID)},
                                 {"code", code},
                                 {"code_verifier", verifier},
                                 {"grant_type", "authorization_code"},
                                 {"redirect_uri", redirect}},
                                scopes);
    cancel();
    // The page is chosen before token is moved into the slot.
    CallbackResponse answer = token ? page("已登录枢霁", "你可以关闭这个页面，回到终端继续。")
                                    : page("授权未完成", "你可以关闭这个页面，然后回到终端查看原因。");
    slot.Deliver(std::move(token));
    return answer;
  };
  // Handlers run under the sign-in's context; every way out below shuts the server down with
  // its grace (the destructor does it too), cancelling and joining what is still running.
  TX_TRY_STATUS(server->Serve(ctx, handler));
  // Declared after slot and the handler, so its destructor runs before theirs and no handler still
  // runs once they are destroyed.
  struct shutdownOnExit {
    CallbackServer& s;
    ~shutdownOnExit() { s.Shutdown(kShutdownGrace); }
  } shutdown{*server};

  if (!opts.prompt(authorizeURL(endpoints, challenge, redirect, scopes, state))) {
    return base::Fail(Blocked("platform_login_prompt_failed", "授权地址无法展示"));
  }
  const auto wait = opts.timeout.count() > 0 ? opts.timeout : std::chrono::nanoseconds(kDefaultLoginWait);
  auto [waitCtx, stopTimer] = base::Context::WithTimeout(ctx, wait);
  // Releases the wait timer on every return from Login.
  struct stopOnExit {
    std::function<void()>& f;
    ~stopOnExit() { f(); }
  } stopTimerOnExit{stopTimer};
  for (;;) {
    // Take is tried before Done so an outcome that arrived together with the deadline still wins.
    if (auto outcome = slot.Take()) return std::move(*outcome);
    if (waitCtx.Done()) break;
    pollfd fds[2] = {{slot.Fd(), POLLIN, 0}, {waitCtx.WaitFd(), POLLIN, 0}};
    int timeoutMs = -1;
    if (waitCtx.WaitFd() < 0) {
      // Without the context's descriptor the deadline bounds the wait.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*waitCtx.Deadline() - base::Clock::now());
      timeoutMs = static_cast<int>(std::max<int64_t>(left.count(), 0));
    }
    // EINTR just loops again; any other poll failure ends the wait as a timeout or cancellation.
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
  }
  // One last look catches an outcome delivered after the final Take in the loop.
  if (auto outcome = slot.Take()) return std::move(*outcome);
  // Only the caller's ctx being done counts as cancellation; otherwise the login's own timer ran
  // out.
  if (ctx.Done()) return base::Fail(Blocked("platform_login_cancelled", "登录已取消"));
  return base::Fail(Blocked("platform_login_timeout", "等待授权超时了，重新运行一次即可"));
}

base::Expected<Token> Refresh(const base::Context& ctx, std::shared_ptr<const Transport> transport,
                              const Endpoints& endpoints, NowFunc now, const Token& token) {
  transport = orDefault(std::move(transport));
  if (!now) now = systemNow;
  // A token that fails this check is refused without sending any request.
  if (!token.Refreshable(now())) {
    return base::Fail(Blocked("platform_refresh_unavailable", "登录状态无法续期，重新运行 tarvinex auth login"));
  }
  TX_TRY(Token renewed, requestTokenAt(ctx, *transport, endpoints, now, {"v1", "auth", "token", "refresh"},
                                       {{"clientId", std::string(kClientID)}, {"refreshToken", token.refreshToken}},
                                       token.scopes));
  // Without this the renewed token would carry the zero refresh expiry that a missing
  // refreshExpiresIn produces.
  if (renewed.refreshToken.empty()) {
    renewed.refreshToken = token.refreshToken;
    renewed.refreshExpiresAt = token.refreshExpiresAt;
  }
  if (renewed.subject.empty()) renewed.subject = token.subject;
  return renewed;
}

base::Status Revoke(const base::Context& ctx, std::shared_ptr<const Transport> transport, const Endpoints& endpoints,
                    const Token& token) {
  transport = orDefault(std::move(transport));
  // A token whose two values are both blank succeeds with no request sent.
  if (base::IsBlank(token.refreshToken) && base::IsBlank(token.accessToken)) return {};
  // The refresh token is revoked whenever it is non-empty; the access token still goes as bearer
  // either way.
  const bool refresh = !token.refreshToken.empty();
  TX_TRY(std::string body, EncodeBody(std::map<std::string, std::string>{
                               {"client_id", std::string(kClientID)},
                               {"token", refresh ? token.refreshToken : token.accessToken},
                               {"token_type_hint", refresh ? "refresh_token" : "access_token"}}));
  TX_TRY_STATUS(Call(ctx, *transport,
                     {.method = "POST",
                      .address = JoinPath(endpoints.account, {"v1", "auth", "token", "revoke"}),
                      .body = body,
                      .bearer = token.accessToken}));
  return {};
}

}  // namespace tarvinex::platform
