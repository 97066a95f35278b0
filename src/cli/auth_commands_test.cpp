// auth login, status and logout as a person meets them: the program, a fake account service
// over HTTPS on loopback, and curl as the browser following the service's 302 to the callback.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "base/digest.h"
#include "base/process.h"
#include "json/reader.h"
#include "platform/fake_account.h"
#include "platform/token.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using platform::testing::FakeAccount;

// The built program under test, run as a separate process.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
// These are the token values the fake service issues and storeToken writes. expectNoSecretsWritten
// looks for each of them in everything except the token files.
const std::vector<std::string> kSecrets = {"fake-access-A1b2C3", "fake-refresh-D4e5F6", "fake-access-OLD",
                                           "fake-refresh-OLD"};

// exit stays -1 when the process could not be started or ended without an exit code.
struct Ran {
  int exit = -1;
  std::string out;
  std::string err;
  std::string address;  // the authorization address the program printed
};

// Unlike the store test's helper, this one follows symlinks and returns 0 for a missing path
// instead of failing.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Walks a dotted path through nested objects. String values come back raw, any other value as
// compact JSON, and "<absent>" is returned when a key is missing. For example, "auth.scopes" gives
// ["media.generate","media.voice.clone"].
std::string field(const json::Value& v, std::string_view path) {
  const json::Value* cur = &v;
  size_t start = 0;
  while (cur != nullptr && start <= path.size()) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    cur = cur->Find(key);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return cur == nullptr ? "<absent>" : (cur->IsString() ? cur->text : json::Compact(*cur));
}

class AuthCommands : public ::testing::Test {
 protected:
  // One certificate serves the whole suite. Each test's FakeAccount presents it, and the program
  // trusts it through SSL_CERT_FILE.
  static void SetUpTestSuite() { cert_.Start(); }
  static void TearDownTestSuite() { cert_.Stop(); }
  AuthCommands() : fake_(cert_.Get()) {
    // The platform state directory under XDG_CONFIG_HOME, where the token files are written.
    state_ = tmp_.Path() / "config" / "tarvinex" / "platform";
    origin_ = "https://127.0.0.1:" + std::to_string(fake_.Port());
  }
  // The secret check runs when every test is torn down, failing ones included.
  ~AuthCommands() override { expectNoSecretsWritten(); }

  // The child sees only these variables. HOME and the XDG directories point into the temporary
  // directory, SSL_CERT_FILE trusts the suite certificate, and TZ drives the local time that
  // status prints.
  std::vector<std::string> env(const std::string& tz = "UTC") const {
    return {"HOME=" + tmp_.Path().string(), "XDG_CONFIG_HOME=" + (tmp_.Path() / "config").string(),
            "XDG_CACHE_HOME=" + (tmp_.Path() / "cache").string(), "SSL_CERT_FILE=" + cert_.Get().cert, "TZ=" + tz,
            "PATH=/usr/bin:/bin"};
  }
  std::vector<std::string> argv(std::vector<std::string> args, const std::string& account = "") const {
    // Defaults to the fake's URL. A test passes another address to exercise address checks or an
    // unreachable service.
    std::vector<std::string> a = {kProgram, "--account-base-url", account.empty() ? fake_.URL() : account};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }

  // The program to its end, with nothing but its arguments.
  Ran run(std::vector<std::string> args, const std::string& account = "", const std::string& tz = "UTC") {
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = kProgram, .argv = argv(std::move(args), account), .env = env(tz),
                               .timeout = 60s});
    EXPECT_TRUE(r) << r.error().Message();
    Ran out;
    if (!r) return out;
    out.exit = r->exitCode.value_or(-1);
    out.out = r->stdoutData;
    out.err = r->stderrData;
    // Every output is kept for the secret check in the destructor.
    outputs_.push_back(out.out + out.err);
    return out;
  }

  // `auth login` with `browser` run on the printed address (nothing when it is null). `wrap`
  // puts a program (strace) in front.
  Ran login(std::vector<std::string> flags, const std::function<void(const std::string&)>& browser,
            std::vector<std::string> wrap = {}) {
    std::vector<std::string> a = argv({"auth", "login"});
    a.insert(a.end(), flags.begin(), flags.end());
    // Inserting wrap in front makes a[0] the wrapper program, which then runs the real program.
    a.insert(a.begin(), wrap.begin(), wrap.end());
    auto child = base::StartProcess(base::Context::Background(), {.path = a[0],
                                                                   .argv = a,
                                                                   .env = env(),
                                                                   .timeout = 60s,
                                                                   .stderrTo = base::Output::kPipe});
    EXPECT_TRUE(child) << child.error().Message();
    Ran out;
    if (!child) return out;
    base::UniqueFd err = child->TakeStderr();
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    bool browsed = false;
    char buf[4096];
    for (;;) {
      if (!browsed) {
        std::smatch m;
        // The address is the first https line standing alone between newlines. browser runs once,
        // synchronously, while the program waits for the callback.
        if (std::regex_search(out.err, m, std::regex("\n(https://[^\n]+)\n"))) {
          out.address = m[1];
          browsed = true;
          if (browser) browser(out.address);
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      pollfd p{err.Get(), POLLIN, 0};
      // Reading stops at the 30 s deadline, or when poll times out or fails.
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::read(err.Get(), buf, sizeof buf);
      // A read of 0 is end of file: the program closed stderr, for example by exiting or being
      // killed.
      if (n <= 0) break;
      out.err.append(buf, static_cast<size_t>(n));
    }
    base::ProcessResult r = child->Wait(base::Context::Background());
    out.exit = r.exitCode.value_or(-1);
    out.out = r.stdoutData;
    outputs_.push_back(out.out + out.err);
    return out;
  }

  // curl as the browser: follows the 302 to the callback; the final headers and page.
  std::pair<std::string, std::string> browse(const std::string& address) {
    const fs::path headers = tmp_.Path() / "headers.txt", body = tmp_.Path() / "page.html";
    // --max-redirs 1 lets curl follow only the service's 302 to the callback. -D saves the headers
    // of both replies into one file.
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = "/usr/bin/curl",
                               .argv = {"curl", "-sS", "-L", "--max-redirs", "1", "--cacert", cert_.Get().cert, "-D",
                                        headers.string(), "-o", body.string(), address},
                               .timeout = 30s});
    EXPECT_TRUE(r && r->exitCode == 0) << (r ? r->stderrData : r.error().Message());
    std::string h = testsupport::ReadFile(headers);
    // The last reply's headers: the callback's, after the service's 302.
    size_t last = h.rfind("HTTP/1.1 ");
    return {last == std::string::npos ? h : h.substr(last), testsupport::ReadFile(body)};
  }

  fs::path tokenFile(const std::string& origin) const {
    // The file is named by the first 32 hex characters, which is 16 bytes, of the SHA-256 of the
    // origin, plus ".json".
    return state_ / (base::HexEncode(base::Sha256(origin)).substr(0, 32) + ".json");
  }
  // Writes a token directly through TokenStore, without logging in. Passing an empty refresh token
  // makes an expired token unrefreshable, as the status cases rely on.
  platform::Token storeToken(const std::string& origin, base::Time expiresAt, std::string refresh = "fake-refresh-OLD") {
    auto store = platform::TokenStore::New(state_.string());
    EXPECT_TRUE(store);
    platform::Token t{.origin = origin,
                      .subject = "老用户",
                      .scopes = {"media.generate"},
                      .accessToken = "fake-access-OLD",
                      .expiresAt = expiresAt,
                      .refreshToken = std::move(refresh),
                      .obtainedAt = base::Time::Now()};
    EXPECT_TRUE(store->Save(t));
    return t;
  }

  // No secret of the fake in what the program printed or in any file but the token file.
  void expectNoSecretsWritten() {
    std::vector<std::string> texts = outputs_;
    for (const auto& e : fs::recursive_directory_iterator(tmp_.Path())) {
      // Only files directly inside state_ are skipped, since those are the token files that
      // legitimately hold secrets.
      if (e.is_regular_file() && e.path().parent_path() != state_) texts.push_back(testsupport::ReadFile(e.path()));
    }
    for (const auto& t : texts) {
      for (const auto& s : kSecrets) EXPECT_EQ(t.find(s), std::string::npos) << s << " in: " << t.substr(0, 300);
    }
  }

  static platform::testing::SuiteCert cert_;
  FakeAccount fake_;
  testsupport::TempDir tmp_;
  fs::path state_;
  std::string origin_;
  std::vector<std::string> outputs_;
};
// The static certificate shared by all tests of the fixture.
platform::testing::SuiteCert AuthCommands::cert_;

TEST_F(AuthCommands, LoginThroughTheBrowser) {
  std::pair<std::string, std::string> page;
  Ran r = login({"--scope", "media.generate", "--scope", "media.voice.clone"},
                [&](const std::string& a) { page = browse(a); });
  ASSERT_EQ(r.exit, 0) << r.err;
  // The fake service recorded no failed checks on the requests it received.
  EXPECT_TRUE(fake_.CheckFailures().empty());

  // The signed-in page, byte for byte, with its three headers.
  EXPECT_EQ(page.second,
            "<!doctype html><html lang=\"zh-CN\"><meta charset=\"utf-8\"><title>已登录枢霁</title><body "
            "style=\"font:16px/1.6 system-ui,sans-serif;margin:4rem auto;max-width:32rem;padding:0 1rem\"><h1 "
            "style=\"font-size:1.25rem\">已登录枢霁</h1><p>你可以关闭这个页面，回到终端继续。</p></body></html>");
  EXPECT_TRUE(page.first.starts_with("HTTP/1.1 200 OK\r\n")) << page.first;
  EXPECT_NE(page.first.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(page.first.find("Cache-Control: no-store\r\n"), std::string::npos);
  EXPECT_NE(page.first.find("Content-Security-Policy: default-src 'none'; style-src 'unsafe-inline'\r\n"),
            std::string::npos);

  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(field(*doc, "action"), "auth.login");
  EXPECT_EQ(field(*doc, "outcome"), "passed");
  EXPECT_EQ(field(*doc, "auth.accessToken"), "[redacted]");
  EXPECT_EQ(field(*doc, "auth.refreshToken"), "[redacted]");
  EXPECT_EQ(field(*doc, "auth.origin"), origin_);
  EXPECT_EQ(field(*doc, "auth.subject"), "林小满");
  EXPECT_EQ(field(*doc, "auth.scopes"), R"(["media.generate","media.voice.clone"])");
  EXPECT_EQ(field(*doc, "diagnostics"), "[]");
  // stderr is compared byte for byte, including the blank lines around the address.
  EXPECT_EQ(r.err, "请在浏览器里打开下面这个地址完成登录：\n\n" + r.address +
                       "\n\n完成后这里会自动继续；如果换了浏览器或超时，重新运行本命令即可。\n已登录：林小满\n"
                       "本次授权：media.generate、media.voice.clone\n");

  // The authorize query in sorted key order.
  auto authorize = fake_.Requests("/v1/auth/authorize");
  ASSERT_EQ(authorize.size(), 1u);
  // The code challenge and the state are both 43 base64url characters. The redirect points at the
  // loopback callback, and the two scopes are joined with '+'.
  EXPECT_TRUE(std::regex_match(authorize[0].target,
                               std::regex("/v1/auth/authorize\\?client_id=tarvinex-cli&code_challenge=[-_A-Za-z0-9]{43}"
                                          "&code_challenge_method=S256&redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A[0-9]+"
                                          "%2Fcallback&response_type=code&scope=media\\.generate\\+media\\.voice\\.clone"
                                          "&state=[-_A-Za-z0-9]{43}")))
      << authorize[0].target;

  // The token file: named by the origin, private, with its members.
  const fs::path file = tokenFile(origin_);
  ASSERT_TRUE(fs::exists(file));
  // The token file is 0600 and its directory 0700.
  EXPECT_EQ(modeOf(file), 0600u);
  EXPECT_EQ(modeOf(state_), 0700u);
  auto stored = json::Parse(testsupport::ReadFile(file));
  ASSERT_TRUE(stored);
  EXPECT_EQ(field(*stored, "version"), "1");
  EXPECT_EQ(field(*stored, "origin"), origin_);
  EXPECT_EQ(field(*stored, "accessToken"), "fake-access-A1b2C3");
  EXPECT_EQ(field(*stored, "refreshToken"), "fake-refresh-D4e5F6");
  EXPECT_EQ(field(*stored, "subject"), "林小满");
  EXPECT_NE(field(*stored, "expiresAt"), "<absent>");
  EXPECT_NE(field(*stored, "obtainedAt"), "<absent>");

  // Status reads the file and sends nothing; the expiry in the local zone.
  const size_t before = fake_.Log().size();
  // TZ Asia/Shanghai makes localTime end in +08:00.
  Ran status = run({"auth", "status"}, "", "Asia/Shanghai");
  EXPECT_EQ(status.exit, 0) << status.err;
  EXPECT_TRUE(std::regex_match(status.err, std::regex("已登录：林小满，[0-9-]{10}T[0-9:]{8}\\+08:00 前有效\n")))
      << status.err;
  EXPECT_EQ(field(*json::Parse(status.out), "auth.accessToken"), "[redacted]");
  EXPECT_EQ(fake_.Log().size(), before);

  // Logout revokes the refresh token with the access token as bearer and removes the file.
  Ran out = run({"auth", "logout"});
  EXPECT_EQ(out.exit, 0) << out.err;
  EXPECT_EQ(out.err, "已退出登录。\n");
  auto revoke = fake_.Requests("/v1/auth/token/revoke");
  ASSERT_EQ(revoke.size(), 1u);
  // Revoke sends the refresh token in the body, with the access token as the bearer.
  EXPECT_EQ(revoke[0].body,
            R"({"client_id":"tarvinex-cli","token":"fake-refresh-D4e5F6","token_type_hint":"refresh_token"})");
  EXPECT_EQ(revoke[0].Header("authorization"), "Bearer fake-access-A1b2C3");
  EXPECT_FALSE(fs::exists(file));
  // A second logout finds no token and sends no revoke, so the count stays at 1.
  Ran again = run({"auth", "logout"});
  EXPECT_EQ(again.exit, 0);
  EXPECT_EQ(again.err, "这台机器本来就没有登录。\n");
  EXPECT_EQ(fake_.Requests("/v1/auth/token/revoke").size(), 1u);
}

TEST_F(AuthCommands, LoginTimesOutAndOneScopeMayHoldAComma) {
  // No browser runs and the wait is 1 s, so the program times out with exit 2, the code for a
  // blocked outcome.
  Ran r = login({"--scope", "media.generate,media.voice.clone", "--timeout", "1s"}, nullptr);
  EXPECT_EQ(r.exit, 2);
  // A comma inside a single --scope value is sent percent-encoded as %2C, not split into two
  // scopes.
  EXPECT_NE(r.address.find("&scope=media.generate%2Cmedia.voice.clone&"), std::string::npos) << r.address;
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(field(*doc, "outcome"), "blocked");
  EXPECT_EQ(field(*doc, "diagnostics"),
            R"([{"code":"platform_login_timeout","message":"等待授权超时了，重新运行一次即可"}])");
  EXPECT_TRUE(r.err.ends_with("等待授权超时了，重新运行一次即可\n")) << r.err;
  // The callback port is closed once the program gave up.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.address, m, std::regex("127\\.0\\.0\\.1%3A([0-9]+)")));
  // Once the program gives up, nothing accepts on the callback port.
  EXPECT_FALSE(testsupport::Accepts(std::stoi(m[1])));
  EXPECT_FALSE(fs::exists(tokenFile(origin_)));

  // A blank scope exits with 3 before any request is made, so the fake's log stays empty.
  Ran blank = run({"auth", "login", "--scope", " "});
  EXPECT_EQ(blank.exit, 3);
  EXPECT_EQ(blank.err, "权限名不能为空\n");
  EXPECT_TRUE(fake_.Log().empty());
}

TEST_F(AuthCommands, StatusOfStoredTokens) {
  struct Case {
    std::string name;
    base::Time expiresAt;
    std::string refresh;
    int exit;
    std::string line;
    std::string diagnostics;
  };
  const base::Time now = base::Time::Now();
  // Both tokens expired 10 s ago. The one with a refresh token counts as signed in with exit 0.
  // The one without is blocked with exit 2.
  const std::vector<Case> cases = {
      {"refreshable", now.Add(-10s), "fake-refresh-OLD", 0, "已登录：老用户，凭据将在下次使用时自动续期\n", "[]"},
      {"expired", now.Add(-10s), "", 2, "登录已过期。重新运行 tarvinex auth login。\n",
       R"([{"code":"platform_session_expired","message":"登录已过期，重新运行 tarvinex auth login"}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each round overwrites the same token file for origin_.
    storeToken(origin_, c.expiresAt, c.refresh);
    Ran r = run({"auth", "status"});
    EXPECT_EQ(r.exit, c.exit);
    EXPECT_EQ(r.err, c.line);
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    EXPECT_EQ(field(*doc, "diagnostics"), c.diagnostics);
    EXPECT_EQ(field(*doc, "auth.subject"), "老用户");
  }
  // Status contacted the service for neither case, not even the refreshable one.
  EXPECT_TRUE(fake_.Log().empty());
  fs::remove(tokenFile(origin_));
  Ran none = run({"auth", "status"});
  EXPECT_EQ(none.exit, 2);
  EXPECT_EQ(none.err, "还没有登录。运行 tarvinex auth login 完成登录。\n");
  EXPECT_EQ(field(*json::Parse(none.out), "auth"), "<absent>");
  // The directory is set back to 0700 so that only the file's mode 0644 is too wide. Status
  // refuses it with exit 2.
  fs::permissions(state_, fs::perms(0700));
  storeToken(origin_, now.Add(3600s));
  fs::permissions(tokenFile(origin_), fs::perms(0644));
  Ran permissive = run({"auth", "status"});
  EXPECT_EQ(permissive.exit, 2);
  EXPECT_EQ(permissive.err, "登录凭据的文件权限过宽，收紧权限后重新登录\n");
}

TEST_F(AuthCommands, LogoutWithTheServiceUnreachable) {
  // Connections to this port are refused, so the revoke request cannot be delivered.
  testsupport::RefusingPort refusing;
  const std::string gone = "https://127.0.0.1:" + std::to_string(refusing.Port());
  storeToken(gone, base::Time::Now().Add(3600s));
  Ran r = run({"auth", "logout"}, gone);
  EXPECT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.err, "本机凭据已清除；平台侧是否同时失效未能确认。\n");
  auto doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  // Logout still passes: the local file is removed, and the unconfirmed revoke becomes a
  // diagnostic.
  EXPECT_EQ(field(*doc, "outcome"), "passed");
  EXPECT_EQ(field(*doc, "diagnostics"),
            R"([{"code":"platform_revoke_unconfirmed","message":"连不上枢霁，检查网络后再试"}])");
  EXPECT_FALSE(fs::exists(tokenFile(gone)));
}

TEST_F(AuthCommands, ServiceAddresses) {
  struct Case {
    std::string account;
    int exit;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"http://svc.test", 3, "只有本机地址才允许用 http"},
      {"https://svc.test/?x=1", 3, "服务地址里不能带查询参数或锚点"},
      {"ftp://svc.test", 3, "服务地址必须是 https"},
      {"http://LOCALHOST:9", 3, "只有本机地址才允许用 http"},
      {"http://[::1]:9", 2, "这台机器还没有登录，先运行 tarvinex auth login"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    Ran r = run({"auth", "status"}, c.account);
    EXPECT_EQ(r.exit, c.exit);
    auto doc = json::Parse(r.out);
    ASSERT_TRUE(doc) << r.out;
    ASSERT_TRUE(doc->Find("diagnostics") && doc->Find("diagnostics")->items.size() == 1);
    EXPECT_EQ(field(doc->Find("diagnostics")->items[0], "message"), c.message);
  }
  // The environment variable stands in for a blank flag.
  auto r = base::RunProcess(base::Context::Background(),
                            {.path = kProgram,
                             .argv = {kProgram, "auth", "status"},
                             .env = [&] {
                               auto e = env();
                               // With no --account-base-url flag, the address comes from this
                               // variable and gets the same check.
                               e.push_back("TARVINEX_ACCOUNT_BASE_URL=ftp://svc.test");
                               return e;
                             }()});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exitCode, 3);
  EXPECT_EQ(r->stderrData, "服务地址必须是 https\n");
}

// Killed at each flush and rename of the token file while a second sign-in replaces it: the
// file is always the old token or the new one, loads, and stays private; a temporary left
// behind is never read.
TEST_F(AuthCommands, KilledWhileSaving) {
  // The token file for origin_ that every kill step checks afterwards.
  const fs::path file = tokenFile(origin_);
  struct Step {
    std::string syscalls;
    int when;
    std::string access;  // the token the file holds afterwards
  };
  // The content is flushed before the rename; the directory after it.
  for (const Step& s : std::vector<Step>{{"fsync", 1, "fake-access-OLD"},
                                         {"rename,renameat,renameat2", 1, "fake-access-OLD"},
                                         {"fsync", 2, "fake-access-A1b2C3"}}) {
    SCOPED_TRACE(s.syscalls + " #" + std::to_string(s.when));
    // Each round starts from a stored old token, so a file exists when the kill comes.
    storeToken(origin_, base::Time::Now().Add(3600s));
    // strace kills the program (-f follows its children) at the when-th call of the listed
    // syscalls. The first fsync and the first rename leave the old token. The second fsync, the
    // directory flush after the rename, leaves the new one.
    Ran r = login({}, [&](const std::string& a) {
      // The browser's request may be cut short when the program dies.
      (void)base::RunProcess(base::Context::Background(),
                             {.path = "/usr/bin/curl",
                              .argv = {"curl", "-s", "-L", "--max-redirs", "1", "--cacert", cert_.Get().cert, "-o",
                                       "/dev/null", a},
                              .timeout = 30s});
    }, {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
        "inject=" + s.syscalls + ":signal=KILL:when=" + std::to_string(s.when)});
    // Killed before it writes its result, the program exits nonzero and leaves stdout empty.
    EXPECT_NE(r.exit, 0) << r.err;
    EXPECT_EQ(r.out, "");
    auto store = platform::TokenStore::New(state_.string());
    ASSERT_TRUE(store);
    auto loaded = store->Load(origin_);
    // The token file must load after every kill step and hold the expected token.
    ASSERT_TRUE(loaded && *loaded) << (loaded ? "missing" : loaded.error().Message());
    EXPECT_EQ((*loaded)->accessToken, s.access);
    EXPECT_EQ(modeOf(file), 0600u);
    Ran status = run({"auth", "status"});
    EXPECT_EQ(status.exit, 0) << status.err;
  }
  // Temporaries never carry the token file's name.
  for (const auto& e : fs::directory_iterator(state_)) {
    const std::string name = e.path().filename().string();
    // Anything left behind is named with the ".token-" prefix and never with the token file's own
    // name.
    EXPECT_TRUE(name == file.filename().string() || name.starts_with(".token-")) << name;
  }
}

}  // namespace
}  // namespace tarvinex::cli
