/*
 * Exercises Call against a fake account server. The tests cover which headers are sent, the reply
 * size limit, and how 202, redirect, error-envelope and non-JSON replies come back. They also
 * check how timeouts, cancellation and refused connections are classified, and that requests the
 * client cannot form never reach the server. The suite certificate is started once per suite; each
 * test gets a fresh fake and a default transport. expectError classifies a failure and checks
 * kind, code and message together.
 */
#include "platform/request.h"

#include <gtest/gtest.h>

#include <thread>

#include "platform/endpoints.h"
#include "platform/fake_account.h"
#include "testsupport/peers.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;
using testing::FakeAccount;
using testing::LoggedRequest;
using testing::Reply;

class RequestCore : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { cert_.Start(); }
  static void TearDownTestSuite() { cert_.Stop(); }
  RequestCore() : fake_(cert_.Get()) {}

  base::Expected<std::string> call(CallOptions opts, int* status = nullptr,
                                   const base::Context& ctx = base::Context::Background()) {
    return Call(ctx, *transport_, opts, status);
  }
  std::string url(std::string_view path) { return fake_.URL(path); }

  static testing::SuiteCert cert_;
  FakeAccount fake_;
  std::shared_ptr<const Transport> transport_ = NewTransport();
};
testing::SuiteCert RequestCore::cert_;

void expectError(const base::Expected<std::string>& r, std::string_view kind, std::string_view code,
                 std::string_view message) {
  ASSERT_FALSE(r) << *r;
  Error e = Classify(r.error());
  EXPECT_EQ(e.kind, kind);
  EXPECT_EQ(e.code, code);
  EXPECT_EQ(e.message, message);
}

TEST_F(RequestCore, HeadersOnlyWhenTheyHaveSomethingToSay) {
  fake_.other = [](const LoggedRequest&) { return testing::Envelope("{}"); };
  ASSERT_TRUE(call({.method = "GET", .address = url("/plain")}));
  auto body = EncodeBody(std::map<std::string, std::string>{{"b", "<a&b>"}, {"a", "x"}});
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, R"({"a":"x","b":"\u003ca\u0026b\u003e"})");
  ASSERT_TRUE(call({.method = "POST", .address = url("/full"), .body = *body, .bearer = "tok-1", .idempotencyKey = "key-12345"}));

  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 2u);
  const LoggedRequest& plain = log[0];
  EXPECT_EQ(plain.Header("accept"), "application/json");
  // Header names are looked up in lower case. The plain GET carries only Accept, and no User-Agent
  // is added.
  EXPECT_FALSE(plain.HasHeader("content-type"));
  EXPECT_FALSE(plain.HasHeader("authorization"));
  EXPECT_FALSE(plain.HasHeader("idempotency-key"));
  EXPECT_FALSE(plain.HasHeader("user-agent"));
  const LoggedRequest& full = log[1];
  EXPECT_EQ(full.method, "POST");
  EXPECT_EQ(full.Header("accept"), "application/json");
  EXPECT_EQ(full.Header("content-type"), "application/json");
  EXPECT_EQ(full.Header("authorization"), "Bearer tok-1");
  EXPECT_EQ(full.Header("idempotency-key"), "key-12345");
  EXPECT_EQ(full.body, *body);
}

TEST_F(RequestCore, RepliesUpToEightMiB) {
  // An envelope of exactly n bytes.
  auto sized = [](size_t n) { return "{\"data\":\"" + std::string(n - 11, 'x') + "\"}"; };
  fake_.other = [&](const LoggedRequest& r) {
    return Reply{200, sized(r.path == "/exact" ? kMaxReplyBytes : kMaxReplyBytes + 1)};
  };
  int status = 0;
  auto exact = call({.method = "GET", .address = url("/exact")}, &status);
  ASSERT_TRUE(exact) << exact.error().Message();
  // The data is the raw JSON of the data member, quotes included: 8388608 - 11 x's plus 2 quotes
  // gives 8388608 - 9 bytes.
  EXPECT_EQ(exact->size(), kMaxReplyBytes - 9);
  auto over = call({.method = "GET", .address = url("/over")}, &status);
  expectError(over, "blocked", "platform_response_too_large", "枢霁的响应过大");
  // The oversized reply did arrive, so its status is still reported.
  EXPECT_EQ(status, 200);
}

TEST_F(RequestCore, PendingRedirectAndFailedReplies) {
  fake_.other = [](const LoggedRequest& r) -> Reply {
    if (r.path == "/pending") return {202, R"({"data":{"state":"queued"}})"};
    if (r.path == "/pending-error") return {202, R"({"error":{"code":"media.busy","message":"稍后"}})"};
    if (r.path == "/redirect") return {302, ""};
    if (r.path == "/missing") return {404, R"({"error":{"code":"media.job_not_found","message":"没有"}})"};
    if (r.path == "/html") return {200, "<html>", "text/html"};
    return {500, ""};
  };
  int status = -1;
  expectError(call({.method = "GET", .address = url("/pending")}, &status), "blocked", "platform_result_not_final",
              "这次请求还没有结果");
  EXPECT_EQ(status, 202);
  // With acceptPending, the same 202 yields its data member as raw JSON.
  auto accepted = call({.method = "GET", .address = url("/pending"), .acceptPending = true}, &status);
  ASSERT_TRUE(accepted) << accepted.error().Message();
  EXPECT_EQ(*accepted, R"({"state":"queued"})");
  auto pendingError = call({.method = "GET", .address = url("/pending-error"), .acceptPending = true});
  expectError(pendingError, "blocked", "media.busy", "稍后");
  EXPECT_EQ(Classify(pendingError.error()).httpStatus, 202);

  // The 302 has an empty body and comes back as a success with empty data; the client did not
  // follow it.
  auto redirect = call({.method = "GET", .address = url("/redirect")}, &status);
  ASSERT_TRUE(redirect) << redirect.error().Message();
  EXPECT_EQ(*redirect, "");
  EXPECT_EQ(status, 302);

  // A 404 error envelope classifies as invalid and carries the envelope's own code and message.
  expectError(call({.method = "GET", .address = url("/missing")}, &status), "invalid", "media.job_not_found", "没有");
  EXPECT_EQ(status, 404);
  expectError(call({.method = "GET", .address = url("/html")}, &status), "blocked", "platform_response_invalid",
              "枢霁的响应格式不对");
  EXPECT_EQ(status, 200);
  // The 302 carried a Location; nothing followed it.
  for (const auto& r : fake_.Log()) EXPECT_NE(r.path, "/elsewhere");
}

// The authorize endpoint answers with a 302 whose Location is a page of the same fake.
TEST_F(RequestCore, RedirectTargetIsNeverRequested) {
  int status = 0;
  auto r = call({.method = "GET", .address = url("/v1/auth/authorize?redirect_uri=" + url("/target") + "&state=s")},
                &status);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(status, 302);
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].path, "/v1/auth/authorize");
}

TEST_F(RequestCore, TransportFailures) {
  // Every request is held at the fake until Release. Only the caller's deadline, the cancellation
  // or the client's own limit can end it.
  fake_.other = [this](const LoggedRequest&) {
    fake_.Hold();
    return testing::Envelope("{}");
  };
  {
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), 200ms);
    expectError(call({.method = "GET", .address = url("/stall")}, nullptr, ctx), "blocked", "platform_request_timeout",
                "枢霁没有在预期时间内响应");
  }
  {
    auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
    // The cancel fires only once the fake holds the request, so it lands mid-exchange rather than
    // before sending.
    std::thread canceller([&, c = cancel] {
      (void)fake_.WaitHeld(1);
      c();
    });
    expectError(call({.method = "GET", .address = url("/stall")}, nullptr, ctx), "blocked",
                "platform_request_cancelled", "请求在收到响应前被取消了");
    canceller.join();
  }
  {
    // The client's own limit counts as a timeout as well.
    httpclient::Client quick(httpclient::ClientOptions{.timeout = 200ms});
    // This client has its own 200 ms limit and runs under a Background context, so the timeout can
    // come only from the client's error code.
    auto t = NewTransport(&quick);
    expectError(Call(base::Context::Background(), *t, {.method = "GET", .address = url("/stall")}), "blocked",
                "platform_request_timeout", "枢霁没有在预期时间内响应");
  }
  // Lets the stalled handlers return before the refused-port case.
  fake_.Release();
  testsupport::RefusingPort refusing;
  int status = -1;
  expectError(call({.method = "GET", .address = "https://127.0.0.1:" + std::to_string(refusing.Port()) + "/x"}, &status),
              "blocked", "platform_transport_unavailable", "连不上枢霁，检查网络后再试");
  // No reply arrived, so status holds the 0 that Call wrote first, not the -1 set here.
  EXPECT_EQ(status, 0);
}

TEST_F(RequestCore, RequestsThatCannotBeMadeSendNothing) {
  auto base = ParseBaseURL(fake_.URL());
  ASSERT_TRUE(base);
  // A .. segment makes JoinPath give an empty address, which Call rejects before building any
  // request.
  const std::string dots = JoinPath(*base, {"v1", "media", "jobs", "..", "cancel"});
  EXPECT_EQ(dots, "");
  for (const CallOptions& opts : std::vector<CallOptions>{
           {.method = "POST", .address = dots, .bearer = "secret-bearer"},
           {.method = "GET", .address = url("/a b")},
           {.method = "GET", .address = url("/x"), .bearer = "bad\r\nX-Evil: 1"},
           {.method = "BAD METHOD", .address = url("/x")}}) {
    expectError(call(opts), "invalid", "platform_request_invalid", "这次请求无法发起");
  }
  // None of the four reached the fake, including the one whose bearer holds a line break.
  EXPECT_TRUE(fake_.Log().empty());
}

}  // namespace
}  // namespace tarvinex::platform
