/*
 * Tests for the platform error record and the envelope decoder that feeds it. Each reply shape is
 * decoded with apienvelope::Decode, and each service error is then turned into a platform Error
 * through PlatformError and read back with Classify. The other tests pin down several things:
 * success bodies that cannot be read, the Text forms, the 512-character cut of TruncateMessage,
 * which statuses count as invalid, and that Classify finds the record through base::Wrap layers or
 * else falls back to a transport error.
 */
#include "platform/error.h"

#include <gtest/gtest.h>

#include <optional>

#include "apienvelope/envelope.h"

namespace tarvinex::platform {
namespace {

// Joins n copies of s. With a multibyte character such as "页" the result has n characters but
// three times as many bytes, which is what the character-based cut checks rely on.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Every reply shape of the envelope: what Decode gives (data, or the service error), and what
// the request core makes of a service error.
TEST(Envelope, RepliesAndTheirErrors) {
  // Leading spaces and a trailing newline around far more than 512 characters, so the expected
  // message is trimmed and then cut.
  const std::string html = "  <html>" + repeat("页", 1992) + "</html>\n";  // about 2,000 characters
  // The first 512 characters of the trimmed text ("<html>" is 6 of them, plus 506 copies),
  // followed by "…".
  const std::string html512 = std::string("<html>") + repeat("页", 506) + "…";
  // When data is set, the case expects a success and ignores the remaining fields. Otherwise err
  // is the exact envelope error Decode must report, and kind, code and message are what Classify
  // returns.
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::optional<std::string> data;  // set: a success with these data bytes
    std::optional<apienvelope::Error> err;
    std::string kind, code, message;  // of PlatformError when err is set
  };
  // Things to note in the cases below. At 401, "common.unauthorized" is that status's generic
  // code, so it becomes platform_http_401, while 403 keeps it. The 422 message is trimmed from "
  // off " to "off". A 200 or 202 error is blocked because neither is a client status.
  const std::vector<Case> cases = {
      {"data member", 200, R"({"data":{"jobId":"j1"}})", R"({"jobId":"j1"})"},
      {"bare object", 200, R"({"jobId":"j1"})", R"({"jobId":"j1"})"},
      {"null error and data 5", 200, R"({"error":null,"data":5})", "5"},
      {"null data", 200, R"({"error":null,"data":null})", "null"},
      {"empty body", 200, "  \n", ""},
      {"members matched without case", 200, R"({"DATA":[1]})", "[1]"},
      {"bare error string", 200, R"({"error":"boom"})", std::nullopt, apienvelope::Error{"boom", "boom", "bare_error"},
       "blocked", "boom", "boom"},
      {"empty error object", 200, R"({"error":{}})", std::nullopt,
       apienvelope::Error{"common.bad_request", "", "invalid_request"}, "blocked", "platform_http_200", ""},
      {"empty 404", 404, "", std::nullopt, apienvelope::Error{"common.not_found", "", "not_found"}, "invalid",
       "platform_http_404", ""},
      {"401 generic code", 401, R"({"error":{"code":"common.unauthorized","message":"expired"}})", std::nullopt,
       apienvelope::Error{"common.unauthorized", "expired", "auth_error"}, "blocked", "platform_http_401", "expired"},
      {"403 keeps another status's code", 403, R"({"error":{"code":"common.unauthorized","message":"expired"}})",
       std::nullopt, apienvelope::Error{"common.unauthorized", "expired", "permission_error"}, "blocked",
       "common.unauthorized", "expired"},
      {"422 service code", 422, R"({"error":{"code":"media.tier_disabled","message":" off "}})", std::nullopt,
       apienvelope::Error{"media.tier_disabled", " off ", "invalid_request"}, "invalid", "media.tier_disabled", "off"},
      {"numeric code", 400, R"({"error":{"code":7}})", std::nullopt,
       apienvelope::Error{"common.bad_request", "", "invalid_request"}, "invalid", "platform_http_400", ""},
      {"msg before message", 500, R"({"msg":"a","message":"b"})", std::nullopt,
       apienvelope::Error{"common.internal_error", "a", "internal"}, "blocked", "platform_http_500", "a"},
      {"message alone", 500, R"({"message":"b"})", std::nullopt,
       apienvelope::Error{"common.internal_error", "b", "internal"}, "blocked", "platform_http_500", "b"},
      {"error object message from msg", 409, R"({"error":{"code":"x.busy","msg":"忙"}})", std::nullopt,
       apienvelope::Error{"x.busy", "忙", "conflict"}, "invalid", "x.busy", "忙"},
      {"error number", 429, R"({"error":42})", std::nullopt,
       apienvelope::Error{"common.rate_limited", "", "rate_limit"}, "blocked", "platform_http_429", ""},
      {"error at 202", 202, R"({"error":"later"})", std::nullopt, apienvelope::Error{"later", "later", "bare_error"},
       "blocked", "later", "later"},
      {"HTML at 502, cut by characters", 502, html, std::nullopt,
       apienvelope::Error{"common.internal_error", html512, "internal"}, "blocked", "platform_http_502", html512},
      {"numeric msg at 503", 503, R"({"msg":5})", std::nullopt,
       apienvelope::Error{"common.service_unavailable", R"({"msg":5})", "unavailable"}, "blocked",
       "platform_http_503", R"({"msg":5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Decode succeeds even for error replies; a service error arrives in r->err, not as a failed
    // result.
    auto r = apienvelope::Decode(c.status, c.body);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    if (c.data) {
      EXPECT_FALSE(r->err.has_value()) << r->err->Text();
      EXPECT_EQ(r->data, *c.data);
      continue;
    }
    ASSERT_TRUE(r->err.has_value());
    EXPECT_EQ(*r->err, *c.err);
    // The record makes a round trip through base::Error as its typed detail. httpStatus must equal
    // the reply status, including 200 and 202.
    Error e = Classify(PlatformError(c.status, *r->err));
    EXPECT_EQ(e.kind, c.kind);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(e.httpStatus, c.status);
  }
}

// These bodies are not an object envelope or not valid JSON: an array, a bare string, a truncated
// object, and a second value after the first. Each must fail Decode instead of being taken as
// data. "{\"msg\":5}" fails here at 200, although the same body is read as an error reply at 503.
TEST(Envelope, UnreadableSuccessBodies) {
  for (std::string body : {"[1,2]", "\"just text\"", "{\"data\":1", "{\"msg\":5}", "{} {}"}) {
    SCOPED_TRACE(body);
    auto r = apienvelope::Decode(200, body);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("apienvelope: decode body: ")) << r.error().Message();
    // The reader's error stays reachable.
    ASSERT_NE(r.error().Cause(), nullptr);
  }
}

// Text joins code and message with ": " and drops the separator when the message is empty. A
// Blocked base::Error uses the same form as its message.
TEST(Envelope, TextForms) {
  EXPECT_EQ((apienvelope::Error{"a.b", "m", ""}).Text(), "a.b: m");
  EXPECT_EQ((apienvelope::Error{"a.b", "", ""}).Text(), "a.b");
  EXPECT_EQ(Error(kBlocked, "platform_x", "坏了").Text(), "platform_x: 坏了");
  EXPECT_EQ(Blocked("platform_x", "").Message(), "platform_x");
}

// The limit counts characters, not bytes. 512 three-byte characters pass whole after trimming,
// while one more character, or 600 ASCII letters, is cut to 512 with "…" appended.
TEST(Errors, TruncateAtCharacters) {
  const std::string s512 = repeat("字", 512);
  EXPECT_EQ(TruncateMessage("  " + s512 + "\n"), s512);
  EXPECT_EQ(TruncateMessage(s512 + "x"), s512 + "…");
  EXPECT_EQ(TruncateMessage(repeat("a", 600)), repeat("a", 512) + "…");
}

// Only the listed 4xx statuses are invalid; 401, 403, 429 and the non-4xx statuses are blocked. An
// empty code becomes platform_http_<status>, as 418 shows.
TEST(Errors, StatusKinds) {
  for (int s : {400, 404, 405, 409, 413, 415, 422}) EXPECT_EQ(Classify(StatusError(s, "", "")).kind, "invalid") << s;
  for (int s : {200, 302, 401, 403, 429, 500, 502, 503}) EXPECT_EQ(Classify(StatusError(s, "", "")).kind, "blocked") << s;
  EXPECT_EQ(Classify(StatusError(418, "", "")).code, "platform_http_418");
}

// Two base::Wrap layers add prefixes, yet Classify still returns the inner record's code, kind and
// unprefixed message. An error with no platform record becomes blocked
// platform_transport_unavailable, keeping its own text and status 0.
TEST(Errors, ClassifyFindsTheErrorThroughWrapping) {
  base::Error inner = Invalid("platform_scope_missing", "登录至少要申请一项权限");
  base::Error wrapped = base::Wrap(base::Wrap(inner, "login: "), "auth: ");
  Error e = Classify(wrapped);
  EXPECT_EQ(e.code, "platform_scope_missing");
  EXPECT_EQ(e.kind, "invalid");
  EXPECT_EQ(e.message, "登录至少要申请一项权限");

  Error plain = Classify(base::Error("dial tcp 127.0.0.1:9: connection refused"));
  EXPECT_EQ(plain.kind, "blocked");
  EXPECT_EQ(plain.code, "platform_transport_unavailable");
  EXPECT_EQ(plain.message, "dial tcp 127.0.0.1:9: connection refused");
  EXPECT_EQ(plain.httpStatus, 0);
}

}  // namespace
}  // namespace tarvinex::platform
