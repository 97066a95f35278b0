/*
 * Table-driven checks of what ParseBaseURL accepts and the messages it refuses with, of
 * ResolveEndpoints' defaults and error order, and of Origin and JoinPath on bases with and without
 * a path or port. Refusals are read through Classify, so kind and code are checked as well as the
 * message.
 */
#include "platform/endpoints.h"

#include <gtest/gtest.h>

#include "platform/error.h"

namespace tarvinex::platform {
namespace {

TEST(Endpoints, BaseAddresses) {
  struct Case {
    std::string text;
    std::string want;     // the accepted address as text, or empty
    std::string message;  // the refusal's message
  };
  // The accepted cases show the normalising: the scheme comes back in lower case, host case is
  // kept, and one trailing '/' is dropped.
  const std::vector<Case> cases = {
      {"https://svc.test", "https://svc.test", ""},
      {"  HTTPS://svc.test/  ", "https://svc.test", ""},
      {"http://localhost:9000/base//", "http://localhost:9000/base/", ""},
      {"http://127.0.0.1:8080/", "http://127.0.0.1:8080", ""},
      {"http://127.1.2.3", "http://127.1.2.3", ""},
      {"http://[::1]:9000", "http://[::1]:9000", ""},
      {"http://[::ffff:127.0.0.1]:9000", "http://[::ffff:127.0.0.1]:9000", ""},
      {"https://Svc.Test:8443/Api", "https://Svc.Test:8443/Api", ""},
      {"", "", "服务地址不能为空"},
      {" \t", "", "服务地址不能为空"},
      {"svc.test", "", "服务地址不是一个完整的地址"},
      {"https://", "", "服务地址不是一个完整的地址"},
      {"https://user:pw@svc.test", "", "服务地址不是一个完整的地址"},
      {"https://svc.test/?x=1", "", "服务地址里不能带查询参数或锚点"},
      {"https://svc.test/#top", "", "服务地址里不能带查询参数或锚点"},
      {"http://svc.test", "", "只有本机地址才允许用 http"},
      {"http://printer.test", "", "只有本机地址才允许用 http"},
      {"http://LOCALHOST:9000", "", "只有本机地址才允许用 http"},
      {"http://localhost.svc.test", "", "只有本机地址才允许用 http"},
      {"ftp://svc.test", "", "服务地址必须是 https"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto u = ParseBaseURL(c.text);
    if (c.message.empty()) {
      ASSERT_TRUE(u) << u.error().Message();
      EXPECT_EQ(URLString(*u), c.want);
      continue;
    }
    ASSERT_FALSE(u);
    // Classify recovers the platform Error that AsError attached, so the refusal's kind and code
    // can be compared.
    Error e = Classify(u.error());
    EXPECT_EQ(e.kind, "invalid");
    EXPECT_EQ(e.code, "platform_endpoint_invalid");
    EXPECT_EQ(e.message, c.message);
  }
}

TEST(Endpoints, DefaultsAndOrder) {
  // A blank account text takes the default, while the media text is checked and loses its trailing
  // '/'.
  auto e = ResolveEndpoints(" ", "http://127.0.0.1:8080/");
  ASSERT_TRUE(e) << e.error().Message();
  EXPECT_EQ(URLString(*e->account), kDefaultAccountBaseURL);
  EXPECT_EQ(URLString(*e->media), "http://127.0.0.1:8080");
  // A lone '/' is removed entirely, which leaves an empty path.
  EXPECT_EQ(e->media->path, "");
  EXPECT_TRUE(kDefaultAccountBaseURL.starts_with("https://"));
  EXPECT_TRUE(kDefaultMediaBaseURL.starts_with("https://"));

  // Both addresses are bad; the account one is reported because it is resolved first.
  auto bad = ResolveEndpoints("ftp://a.test", "http://b.test");
  ASSERT_FALSE(bad);
  EXPECT_EQ(Classify(bad.error()).message, "服务地址必须是 https");
}

TEST(Endpoints, Origins) {
  struct Case {
    std::string base, origin;
  };
  for (const auto& c : std::vector<Case>{{"https://acc.test:8443/base", "https://acc.test:8443"},
                                         {"HTTPS://Acc.Test/", "https://Acc.Test"},
                                         {"http://[::1]:9/x", "http://[::1]:9"}}) {
    auto u = ParseBaseURL(c.base);
    ASSERT_TRUE(u);
    EXPECT_EQ(Origin(*u), c.origin) << c.base;
  }
  // No base gives an empty origin rather than an error.
  EXPECT_EQ(Origin(std::nullopt), "");
}

TEST(Endpoints, JoinPath) {
  auto api = ParseBaseURL("https://acc.test/api");
  auto bare = ParseBaseURL("https://acc.test:8443");
  ASSERT_TRUE(api && bare);
  auto join = [](const std::optional<base::URL>& b, std::initializer_list<std::string_view> s) {
    return JoinPath(b, s);
  };
  const std::optional<base::URL> a = *api, b = *bare;
  EXPECT_EQ(join(a, {"v1", "auth", "authorize"}), "https://acc.test/api/v1/auth/authorize");
  EXPECT_EQ(join(b, {"v1", "auth", "authorize"}), "https://acc.test:8443/v1/auth/authorize");
  // Reserved characters are escaped: ' ' as %20, '?' as %3F, '#' as %23 and '%' itself as %25, so
  // none of them can end the path early.
  EXPECT_EQ(join(b, {"v1", "media", "jobs", "a b?c#d%e"}), "https://acc.test:8443/v1/media/jobs/a%20b%3Fc%23d%25e");
  // ':' and '@' are kept, and each UTF-8 byte of the other characters is escaped on its own.
  EXPECT_EQ(join(b, {"v1", "media", "jobs", "任务:1@x"}),
            "https://acc.test:8443/v1/media/jobs/%E4%BB%BB%E5%8A%A1:1@x");
  // Three dots are an ordinary name, not a dot segment.
  EXPECT_EQ(join(b, {"v1", "media", "jobs", "..."}), "https://acc.test:8443/v1/media/jobs/...");
  // A dot segment would address another operation once the server resolves it: no address.
  for (std::string_view dot : {".", "..", "a/..", "./b"}) {
    // Dot steps inside a segment, as in "a/..", are caught too.
    EXPECT_EQ(join(b, {"v1", "media", "jobs", dot, "cancel"}), "") << dot;
  }
  EXPECT_EQ(join(std::nullopt, {"v1"}), "");
}

}  // namespace
}  // namespace tarvinex::platform
