/*
 * Drives Login, Refresh and Revoke against a FakeAccount server that shares one suite certificate,
 * with the clock pinned to kNow. start runs Login on its own thread and captures the authorization
 * address from the prompt, taking the callback port from its redirect_uri; browse then plays the
 * browser, following the fake's 302 to the loopback callback, while get sends hand-made callbacks.
 * finish waits for Login's result with a bound, so a hung login fails the test instead of stalling
 * it. Checks that the callback port is closed come after finish, once Login has returned.
 */
#include "platform/signin.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "platform/fake_account.h"
#include "testsupport/peers.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;
using testing::Envelope;
using testing::FakeAccount;
using testing::LoggedRequest;
using testing::Reply;
using testing::TokenData;

// The exact HTML that page() in signin.cpp renders, so bodies can be compared whole.
std::string pageOf(std::string_view title, std::string_view text) {
  return "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>" + std::string(title) +
         "</title><body style=\"font:16px/1.6 system-ui,sans-serif;margin:4rem auto;max-width:32rem;padding:0 "
         "1rem\"><h1 style=\"font-size:1.25rem\">" + std::string(title) + "</h1><p>" + std::string(text) +
         "</p></body></html>";
}
const std::string kSignedInPage = pageOf("已登录枢霁", "你可以关闭这个页面，回到终端继续。");
const std::string kDeclinedPage = pageOf("授权未完成", "你可以关闭这个页面，然后回到终端重试。");
const std::string kFailedPage = pageOf("授权未完成", "你可以关闭这个页面，然后回到终端查看原因。");

// Every Login and Refresh here reads this instant, so each expected expiry is an exact sum from
// it.
const base::Time kNow = base::Time::FromUnix(1767225600, 250000000);  // 2026-01-01T00:00:00.25Z

template <class T>
Error errorOf(const base::Expected<T>& r) {
  // A success becomes a default Error, so codes compare without branching on the result.
  return r ? Error() : Classify(r.error());
}

class SignIn : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_.Start(); }
  static void TearDownTestSuite() { cert_.Stop(); }
  SignIn() : fake_(cert_.Get()) {
    auto e = ResolveEndpoints(fake_.URL("/"), fake_.URL());
    EXPECT_TRUE(e);
    endpoints_ = *e;
  }

  // Login on its own thread; the authorization address it prompted with.
  struct Running {
    std::future<base::Expected<Token>> result;
    std::string address;
    int port = 0;
  };
  // The prompt fulfils a promise, so the test thread goes on only once Login is serving. The port
  // comes from the escaped redirect_uri: std::stoi stops at the "%2F" after the digits. With no
  // prompt within 10 s, Running comes back with an empty address and port 0.
  Running start(std::vector<std::string> scopes = {"media.generate"}, std::chrono::nanoseconds timeout = 10s,
                const base::Context& ctx = base::Context::Background()) {
    auto prompted = std::make_shared<std::promise<std::string>>();
    LoginOptions opts{.endpoints = endpoints_,
                      .scopes = std::move(scopes),
                      .now = [] { return kNow; },
                      .timeout = timeout,
                      .prompt = [prompted](const std::string& a) -> base::Status {
                        prompted->set_value(a);
                        return {};
                      }};
    Running r;
    // ctx and opts are captured by copy because the thread outlives this call.
    r.result = std::async(std::launch::async, [ctx, opts] { return Login(ctx, opts); });
    auto f = prompted->get_future();
    if (f.wait_for(10s) != std::future_status::ready) {
      ADD_FAILURE() << "no prompt";
      return r;
    }
    r.address = f.get();
    const std::string marker = "redirect_uri=http%3A%2F%2F127.0.0.1%3A";
    size_t at = r.address.find(marker);
    if (at != std::string::npos) r.port = std::stoi(r.address.substr(at + marker.size()));
    return r;
  }
  // A transport failure is reported and gives a default Response, so the test still reaches its
  // own checks.
  static httpclient::Response get(const std::string& url, std::vector<std::pair<std::string, std::string>> headers = {}) {
    auto r = httpclient::Client().Do(base::Context::Background(), {.method = "GET", .url = url, .headers = headers});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : httpclient::Response{};
  }
  // The browser: the authorize address, then the callback its 302 names.
  static httpclient::Response browse(const Running& r) {
    auto redirect = get(r.address);
    EXPECT_EQ(redirect.status, 302);
    return get(redirect.Header("Location"));
  }
  static std::string callback(const Running& r, std::string_view query) {
    return "http://127.0.0.1:" + std::to_string(r.port) + "/callback?" + std::string(query);
  }
  // State is the last parameter because the address lists keys in sorted order, so everything
  // after the 7 characters of "&state=" is the state.
  static std::string stateOf(const Running& r) {
    size_t at = r.address.find("&state=");
    return at == std::string::npos ? "" : r.address.substr(at + 7);
  }
  // 15 s exceeds the 10 s wait start uses by default, leaving room for the shutdown grace.
  static base::Expected<Token> finish(Running& r) {
    if (r.result.wait_for(15s) != std::future_status::ready) {
      ADD_FAILURE() << "Login did not return";
      return base::Fail("hung");
    }
    return r.result.get();
  }

  static testing::SuiteCert cert_;
  FakeAccount fake_;
  Endpoints endpoints_;
};
testing::SuiteCert SignIn::cert_;

// A fixed verifier and the challenge S256 must give for it, both 43 base64url characters.
TEST(PKCE, RFC7636AppendixB) {
  EXPECT_EQ(S256("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"), "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST_F(SignIn, BrowserCompletesTheSignIn) {
  // The expected address shows normalisation: names trimmed, the empty and duplicate entries
  // dropped, the rest sorted.
  auto run = start({"media.voice.clone", " media.generate ", "", "media.generate"});
  // Parameters in sorted key order, scopes normalised and joined by a space.
  const std::string prefix = fake_.URL("/v1/auth/authorize?client_id=tarvinex-cli&code_challenge=");
  ASSERT_TRUE(run.address.starts_with(prefix)) << run.address;
  const std::string rest = run.address.substr(prefix.size());
  const std::string tail = "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127.0.0.1%3A" +
                           std::to_string(run.port) +
                           "%2Fcallback&response_type=code&scope=media.generate+media.voice.clone&state=";
  // The challenge is 43 characters, so the tail starts at offset 43; the state, from 32 random
  // bytes, adds 43 more at the end.
  ASSERT_EQ(rest.find(tail), 43u) << rest;
  EXPECT_EQ(rest.size(), 43 + tail.size() + 43);

  auto page = browse(run);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, kSignedInPage);
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Cache-Control"), "no-store");
  EXPECT_EQ(page.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");

  auto token = finish(run);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_TRUE(fake_.CheckFailures().empty()) << fake_.CheckFailures()[0];
  EXPECT_EQ(token->origin, "https://127.0.0.1:" + std::to_string(fake_.Port()));
  EXPECT_EQ(token->subject, "林小满");
  EXPECT_EQ(token->scopes, (std::vector<std::string>{"media.generate", "media.voice.clone"}));
  EXPECT_EQ(token->accessToken, "fake-access-A1b2C3");
  EXPECT_EQ(token->refreshToken, "fake-refresh-D4e5F6");
  EXPECT_EQ(token->obtainedAt, kNow);
  // The fake's default reply grants 3600 s and a refresh lifetime of 86400 s, added to kNow
  // exactly.
  EXPECT_EQ(token->expiresAt, kNow.Add(3600s));
  EXPECT_EQ(token->refreshExpiresAt, kNow.Add(86400s));
  // String() shows the origin but never the access token's value.
  EXPECT_EQ(token->String(), "platform.Token{origin=" + token->origin + ", accessToken=[redacted]}");
  // Once Login has returned, the callback port is closed.
  EXPECT_FALSE(testsupport::Accepts(run.port));
}

TEST_F(SignIn, StrayRequestsLeaveItWaiting) {
  auto run = start();
  // Neither stray request delivers an outcome: a wrong path gets 404, a wrong Host a bare 400.
  EXPECT_EQ(get("http://127.0.0.1:" + std::to_string(run.port) + "/favicon.ico").status, 404);
  auto wrongHost = get(callback(run, "code=c&state=" + stateOf(run)),
                       {{"Host", "localhost:" + std::to_string(run.port)}});
  EXPECT_EQ(wrongHost.status, 400);
  EXPECT_EQ(wrongHost.body, "");
  // Login is still waiting after 100 ms and no exchange went out; a real browse afterwards
  // completes it.
  EXPECT_EQ(run.result.wait_for(100ms), std::future_status::timeout);
  EXPECT_TRUE(fake_.Requests("/v1/auth/token/exchange").empty());
  EXPECT_EQ(browse(run).status, 200);
  EXPECT_TRUE(finish(run));
}

TEST_F(SignIn, CallbackOutcomes) {
  struct Case {
    std::string name;
    std::string query;  // "STATE" stands for the right state
    int status;
    std::string page;  // the whole body; empty for a bare answer
    std::string code;
  };
  // A missing state compares empty against the 43-character state and fails on length. "+" decodes
  // to a space, which counts as a blank code. A decline is honoured before state is checked.
  const std::vector<Case> cases = {
      {"wrong state", "code=c&state=nope", 400, "", "platform_authorization_state_mismatch"},
      {"missing state", "code=c", 400, "", "platform_authorization_state_mismatch"},
      {"declined, no state", "error=access_denied", 200, kDeclinedPage, "platform_authorization_declined"},
      {"empty code", "code=&state=STATE", 400, "", "platform_authorization_code_missing"},
      {"blank code", "code=+&state=STATE", 400, "", "platform_authorization_code_missing"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = start();
    std::string query = c.query;
    if (auto at = query.find("STATE"); at != std::string::npos) query.replace(at, 5, stateOf(run));
    auto answer = get(callback(run, query));
    EXPECT_EQ(answer.status, c.status);
    EXPECT_EQ(answer.body, c.page);
    // Only page() sets Cache-Control, so bare 400 answers carry none.
    EXPECT_EQ(answer.Header("Cache-Control"), c.page.empty() ? "" : "no-store");
    auto token = finish(run);
    EXPECT_EQ(errorOf(token).code, c.code);
    EXPECT_EQ(errorOf(token).kind, "blocked");
  }
  // None of these callbacks reaches the token exchange.
  EXPECT_TRUE(fake_.Requests("/v1/auth/token/exchange").empty());
}

TEST_F(SignIn, ExchangeRejections) {
  struct Case {
    std::string name;
    Reply reply;
    std::string code, message;
    int httpStatus;
  };
  // A bare error string makes the message equal the code, so slow_down's message is empty. The 503
  // keeps its own code. Failures found in a good reply carry httpStatus 0. The last two lifetimes
  // exceed what expiry allows, the second at the int64 limit.
  const std::vector<Case> cases = {
      {"invalid_grant", {400, R"({"error":"invalid_grant"})"}, "platform_token_exchange_rejected: invalid_grant",
       "登录信息已失效，重新运行 tarvinex auth login", 400},
      {"invalid_client", {401, R"({"error":{"code":"invalid_client","message":"no"}})"},
       "platform_token_exchange_rejected: invalid_client", "这个版本还没有被授权访问，先更新到最新版本再试", 401},
      {"slow_down", {400, R"({"error":"slow_down"})"}, "platform_token_exchange_rejected: slow_down", "", 400},
      {"other 4xx keeps the message", {429, R"({"error":{"code":"busy","message":"稍等"}})"},
       "platform_token_exchange_rejected: busy", "稍等", 429},
      {"5xx unchanged", {503, R"({"error":{"code":"down","message":"维护中"}})"}, "down", "维护中", 503},
      {"token type mac", Envelope(R"({"accessToken":"a","tokenType":"mac"})"), "platform_token_type_unsupported",
       "登录返回了不支持的凭据类型", 0},
      {"no access token", Envelope(R"({"accessToken":" ","tokenType":"bearer"})"),
       "platform_token_response_invalid", "登录没有拿到可用的凭据", 0},
      {"lifetime as text", Envelope(R"({"accessToken":"a","expiresIn":"3600"})"), "platform_token_response_invalid",
       "登录没有拿到可用的凭据", 0},
      {"lifetime past the year 9999", Envelope(R"({"accessToken":"a","expiresIn":9000000000000})"),
       "platform_token_response_invalid", "登录没有拿到可用的凭据", 0},
      {"refresh lifetime at the int64 limit", Envelope(R"({"accessToken":"a","refreshExpiresIn":9223372036854775807})"),
       "platform_token_response_invalid", "登录没有拿到可用的凭据", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own reply and a fresh Login.
    fake_.exchange = [&](const LoggedRequest&) { return c.reply; };
    auto run = start();
    auto page = browse(run);
    EXPECT_EQ(page.status, 200);
    // Every failed exchange shows the same failure page, whatever the cause.
    EXPECT_EQ(page.body, kFailedPage);
    EXPECT_EQ(page.Header("Content-Security-Policy"), "default-src 'none'; style-src 'unsafe-inline'");
    Error e = errorOf(finish(run));
    EXPECT_EQ(e.kind, "blocked");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.httpStatus, c.httpStatus);
  }
}

// The first outcome wins; an exchange still running when Login returns is cancelled within the
// grace period and its thread joined.
TEST_F(SignIn, FirstOutcomeWinsAndARunningExchangeIsCancelled) {
  // Hold blocks this exchange inside the fake until Release.
  fake_.exchange = [this](const LoggedRequest&) {
    fake_.Hold();
    return Envelope(TokenData("late", ""));
  };
  auto run = start();
  auto slow = std::async(std::launch::async, [&] { return browse(run); });
  // The exchange is in flight before the decline arrives, so the decline is delivered first.
  ASSERT_TRUE(fake_.WaitHeld(0));
  EXPECT_EQ(get(callback(run, "error=access_denied")).status, 200);
  const auto before = base::Clock::now();
  EXPECT_EQ(errorOf(finish(run)).code, "platform_authorization_declined");
  // Login does not wait out the held exchange; its shutdown grace is 2 s, well under this bound.
  EXPECT_LT(base::Clock::now() - before, 5s);
  // The held exchange was cancelled: its browser got the failure page.
  auto page = slow.get();
  EXPECT_EQ(page.body, kFailedPage);
  EXPECT_FALSE(testsupport::Accepts(run.port));
  // Lets the fake's held handler finish before the fixture is torn down.
  fake_.Release();
}

TEST_F(SignIn, WaitEndsByTimeoutOrCancellation) {
  // A 300 ms wait with no callback at all ends as a timeout.
  auto run = start({"media.generate"}, 300ms);
  EXPECT_EQ(errorOf(finish(run)).code, "platform_login_timeout");
  EXPECT_FALSE(testsupport::Accepts(run.port));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto cancelled = start({"media.generate"}, 10s, ctx);
  // Cancelling the parent context after the prompt ends the login as cancelled rather than timed
  // out.
  cancel();
  Error e = errorOf(finish(cancelled));
  EXPECT_EQ(e.code, "platform_login_cancelled");
  EXPECT_EQ(e.message, "登录已取消");
  EXPECT_FALSE(testsupport::Accepts(cancelled.port));
}

// Each refusal comes before any port is opened, in the order endpoint, prompt, scopes.
TEST_F(SignIn, RefusedBeforeListening) {
  auto prompt = [](const std::string&) -> base::Status { return {}; };
  EXPECT_EQ(errorOf(Login(base::Context::Background(), {.scopes = {"a"}, .prompt = prompt})).code,
            "platform_endpoint_invalid");
  EXPECT_EQ(errorOf(Login(base::Context::Background(), {.endpoints = endpoints_, .scopes = {"a"}})).code,
            "platform_login_prompt_missing");
  // Scopes that are all blank normalise to nothing, which is an invalid request rather than a
  // blocked one.
  Error none = errorOf(Login(base::Context::Background(), {.endpoints = endpoints_, .scopes = {" ", ""}, .prompt = prompt}));
  EXPECT_EQ(none.code, "platform_scope_missing");
  EXPECT_EQ(none.kind, "invalid");
  auto failing = [](const std::string&) -> base::Status { return base::Fail("no terminal"); };
  EXPECT_EQ(errorOf(Login(base::Context::Background(), {.endpoints = endpoints_, .scopes = {"a"}, .prompt = failing})).code,
            "platform_login_prompt_failed");
}

TEST_F(SignIn, RefreshAndRevoke) {
  const Token old{.origin = "https://old.test",
                  .subject = "老名字",
                  .scopes = {"media.generate"},
                  .accessToken = "fake-access-old",
                  .expiresAt = kNow,
                  .refreshToken = "fake-refresh-old",
                  .refreshExpiresAt = kNow.Add(1000s),
                  .obtainedAt = kNow};
  auto now = [] { return kNow; };
  // The fake's default refresh reply has no refresh token or subject, so the old ones are kept;
  // the scopes fall back to the old ones too.
  auto renewed = Refresh(base::Context::Background(), nullptr, endpoints_, now, old);
  ASSERT_TRUE(renewed) << renewed.error().Message();
  EXPECT_EQ(renewed->accessToken, "fake-access-R7s8T9");
  EXPECT_EQ(renewed->refreshToken, "fake-refresh-old");
  EXPECT_EQ(renewed->refreshExpiresAt, old.refreshExpiresAt);
  EXPECT_EQ(renewed->subject, "老名字");
  EXPECT_EQ(renewed->scopes, old.scopes);
  EXPECT_EQ(renewed->origin, Origin(endpoints_.account));
  auto sent = fake_.Requests("/v1/auth/token/refresh");
  ASSERT_EQ(sent.size(), 1u);
  // Refresh sends camelCase keys and no authorization header.
  EXPECT_EQ(sent[0].body, R"({"clientId":"tarvinex-cli","refreshToken":"fake-refresh-old"})");
  EXPECT_FALSE(sent[0].HasHeader("authorization"));

  fake_.refresh = [](const LoggedRequest&) { return Envelope(R"({"accessToken":"n","refreshToken":"r2"})"); };
  auto rotated = Refresh(base::Context::Background(), nullptr, endpoints_, now, old);
  ASSERT_TRUE(rotated);
  EXPECT_EQ(rotated->refreshToken, "r2");
  // A reply without lifetimes gives zero expiries, and a rotated refresh token does not inherit
  // the old expiry.
  EXPECT_TRUE(rotated->refreshExpiresAt.IsZero());
  EXPECT_TRUE(rotated->expiresAt.IsZero());

  fake_.refresh = [](const LoggedRequest&) { return Reply{400, R"({"error":"invalid_grant"})"}; };
  Error rejected = errorOf(Refresh(base::Context::Background(), nullptr, endpoints_, now, old));
  EXPECT_EQ(rejected.code, "platform_token_exchange_rejected: invalid_grant");
  EXPECT_EQ(rejected.message, "登录信息已失效，重新运行 tarvinex auth login");
  // A 503 passes through unchanged even when its body names an OAuth code.
  fake_.refresh = [](const LoggedRequest&) { return Reply{503, R"({"error":"invalid_grant"})"}; };
  Error unavailable = errorOf(Refresh(base::Context::Background(), nullptr, endpoints_, now, old));
  EXPECT_EQ(unavailable.code, "invalid_grant");
  EXPECT_EQ(unavailable.httpStatus, 503);

  Token spent = old;
  // A token with only 59 s of refresh life left is refused before any request.
  spent.refreshExpiresAt = kNow.Add(59s);
  EXPECT_EQ(errorOf(Refresh(base::Context::Background(), nullptr, endpoints_, now, spent)).code,
            "platform_refresh_unavailable");

  ASSERT_TRUE(Revoke(base::Context::Background(), nullptr, endpoints_, old));
  Token accessOnly = old;
  accessOnly.refreshToken = "";
  ASSERT_TRUE(Revoke(base::Context::Background(), nullptr, endpoints_, accessOnly));
  Token empty;
  empty.refreshToken = " ";
  ASSERT_TRUE(Revoke(base::Context::Background(), nullptr, endpoints_, empty));
  // Three revokes make two requests, because the token with only blank values sends nothing.
  auto revokes = fake_.Requests("/v1/auth/token/revoke");
  ASSERT_EQ(revokes.size(), 2u);
  EXPECT_EQ(revokes[0].body, R"({"client_id":"tarvinex-cli","token":"fake-refresh-old","token_type_hint":"refresh_token"})");
  // The access token goes as bearer even when the refresh token is the one revoked.
  EXPECT_EQ(revokes[0].Header("authorization"), "Bearer fake-access-old");
  EXPECT_EQ(revokes[1].body, R"({"client_id":"tarvinex-cli","token":"fake-access-old","token_type_hint":"access_token"})");
}

}  // namespace
}  // namespace tarvinex::platform
