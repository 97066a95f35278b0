/*
 * Tests Engine::Upload and ValidateUploadURL against refused targets, a local nginx and an
 * in-process HTTPS store built on httplib. ResultWith builds a passed Result whose artifacts carry
 * the digests and local paths of real files. The Upload fixture writes two such files before each
 * test. The checks cover the diagnostic code, message and retryable flag that end each upload, the
 * number of receipts, and whether storage references change.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/digest.h"
#include "base/text.h"
#include "localaction/engine.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

using testsupport::Git;
using testsupport::Listing;
using testsupport::Sha256sum;

using namespace testsupport;

// The tests pass a client only to impose a timeout. Each call builds a fresh engine.
Engine MakeEngine(std::optional<httpclient::Client> client = std::nullopt) {
  auto e = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.8.4"}, .httpClient = std::move(client)});
  EXPECT_TRUE(e);
  return *e;
}

// A passed result whose artifacts are the given files.
Result ResultWith(const std::vector<std::pair<std::string, fs::path>>& files) {
  ResultView v;
  v.runId = "local-1";
  v.tool = Tool{.name = "tarvinex", .version = "0.8.4"};
  v.spec = SpecRef{"tarvinex.localaction/v1", "s", "1.0.0", "files.collect", "v1"};
  v.target = Target{.kind = "workspace", .id = "s"};
  v.startedAt = base::Time::Now();
  v.endedAt = v.startedAt;
  v.outcome = "passed";
  for (const auto& [id, path] : files) {
    std::string bytes = ReadFile(path);
    v.artifacts.push_back(Artifact{.artifactId = id, .kind = "file", .sha256 = base::DigestBytes(bytes),
                                   .size = static_cast<int64_t>(bytes.size()), .mime = "text/plain",
                                   .producer = {"tarvinex", "0.8.4", "files.collect@v1"},
                                   .storageRef = "local://local-1/" + id, .LocalPath = path.string()});
  }
  auto r = NewResult(v);
  EXPECT_TRUE(r) << r.error().Message();
  return *r;
}

TEST(ValidateUploadURL, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"https://store.example/a/b?sig=x", true}, {"http://localhost:8080/a", true}, {"http://LOCALHOST/a", true},
      {"http://127.0.0.2/a", true},              {"http://[::1]:9000/a", true},    {"https://user@store.example/a", false},
      {"https://:p@store.example/a", false},     {"https://store.example/a#frag", false},
      {"ftp://store.example/a", false},          {"http://store.example/a", false}, {"http://10.0.0.1/a", false},
      {"http://127.0.0.1.example/a", false},     {"https:///a", false},             {"/relative", false},
      {"https://store.example:x/a", false},      {"", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(bool(ValidateUploadURL(url)), ok) << url;
}

class Upload : public ::testing::Test {
 protected:
  void SetUp() override {
    a_ = dir_.Path() / "a.txt";
    b_ = dir_.Path() / "b.txt";
    std::ofstream(a_) << "alpha <&> \n";
    // Binary mode keeps the NUL and CRLF intact, so b.txt is 4 + 100000 = 100004 bytes, the size
    // ToRealNginx expects.
    std::ofstream(b_, std::ios::binary) << std::string("b\0\r\n", 4) << std::string(100000, 'x');
  }
  TempDir dir_;
  fs::path a_, b_;
};

// Every target is validated before any transfer starts. A bad second target therefore refuses the
// whole upload even though the first is valid. The port-1 address would end with a different,
// retryable code if a request were ever attempted.
TEST_F(Upload, RefusedBeforeAnyTransfer) {
  Result r = ResultWith({{"a", a_}, {"b", b_}});
  struct Case {
    std::vector<UploadTarget> targets;
    std::string code;
  };
  const std::string ok = "https://127.0.0.1:1/x";
  const std::vector<Case> cases = {
      {{}, "invalid_upload_targets"},
      {{{"a", ok, "s1"}, {"a", ok, "s2"}}, "invalid_upload_target"},
      {{{"a", ok, " "}}, "invalid_upload_target"},
      {{{"", ok, "s"}}, "invalid_upload_target"},
      {{{"a", ok, "s"}, {"zz", ok, "s"}}, "unknown_artifact"},
      {{{"a", ok, "s"}, {"b", "http://example.test/x", "s"}}, "invalid_upload_url"},
  };
  for (const auto& c : cases) {
    auto out = MakeEngine().Upload(base::Context::Background(), c.targets, r);
    auto v = out.result.View();
    EXPECT_EQ(v.outcome, "invalid") << c.code;
    EXPECT_TRUE(out.receipts.empty());
    ASSERT_FALSE(v.diagnostics.empty());
    EXPECT_EQ(v.diagnostics.back().code, c.code);
    EXPECT_FALSE(v.diagnostics.back().retryable);
    // The refusal leaves the first artifact's original storage reference in place.
    EXPECT_EQ(v.artifacts[0].storageRef, "local://local-1/a");
  }
}

TEST_F(Upload, ToRealNginx) {
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "nginx is not installed";
  TempDir nginxDir;
  Nginx nginx(nginxDir.Path());
  ASSERT_TRUE(nginx.Ready());
  // SSL_CERT_FILE points at the nginx certificate while this test runs.
  ScopedEnv trust("SSL_CERT_FILE", nginx.CertFile().c_str());
  Result r = ResultWith({{"a", a_}, {"b", b_}});

  // Two targets may share a storage reference; a repeated upload overwrites (204).
  for (int round = 0; round < 2; ++round) {
    auto out = MakeEngine().Upload(base::Context::Background(),
                                   {{"a", nginx.URL("/ev/run/a.txt"), "store://ev"}, {"b", nginx.URL("/ev/run/b.txt"), "store://ev"}}, r);
    auto v = out.result.View();
    ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics.back().code);
    ASSERT_EQ(out.receipts.size(), 2u);
    EXPECT_EQ(ReadFile(nginx.Root() / "ev/run/a.txt"), ReadFile(a_));
    EXPECT_EQ(ReadFile(nginx.Root() / "ev/run/b.txt"), ReadFile(b_));
    EXPECT_EQ(out.receipts[0].sha256, Sha256sum(nginx.Root() / "ev/run/a.txt"));
    EXPECT_EQ(out.receipts[1].sha256, Sha256sum(nginx.Root() / "ev/run/b.txt"));
    // The receipt's size is the file's 100004 bytes, and receipts follow the order of the targets.
    EXPECT_EQ(out.receipts[1].size, 100004);
    EXPECT_EQ(v.artifacts[0].storageRef, "store://ev");
    EXPECT_FALSE(out.receipts[0].committedAt.IsZero());
  }

  // A redirect is the reply that is judged; it is not followed.
  auto moved = MakeEngine().Upload(base::Context::Background(), {{"a", nginx.URL("/redirect"), "s"}}, r).result.View();
  // 307 is outside the accepted statuses 200, 201 and 204, so it counts as a rejection.
  EXPECT_EQ(moved.outcome, "blocked");
  EXPECT_EQ(moved.diagnostics.back().code, "upload_rejected");
  EXPECT_EQ(moved.diagnostics.back().message, "upload address returned HTTP 307");

  // A file changed after the run: the earlier target keeps its receipt and storage reference.
  std::ofstream(b_, std::ios::app) << "more";
  // b.txt grew by 4 bytes, so its fresh digest no longer matches the artifact and it is refused
  // before its PUT. Target "a" has already been uploaded, which is why one receipt remains and
  // nothing is written at c/b.
  auto changed = MakeEngine().Upload(base::Context::Background(),
                                     {{"a", nginx.URL("/c/a"), "s-a"}, {"b", nginx.URL("/c/b"), "s-b"}}, r);
  auto cv = changed.result.View();
  EXPECT_EQ(cv.outcome, "blocked");
  EXPECT_EQ(cv.diagnostics.back().code, "artifact_changed");
  EXPECT_EQ(cv.diagnostics.back().message, "artifact no longer matches its sha256/size");
  ASSERT_EQ(changed.receipts.size(), 1u);
  EXPECT_EQ(cv.artifacts[0].storageRef, "s-a");
  EXPECT_EQ(cv.artifacts[1].storageRef, "local://local-1/b");
  EXPECT_FALSE(fs::exists(nginx.Root() / "c/b"));
}

// A fake store for replies nginx does not give.
class FakeStore {
 public:
  // The pre-routing handler counts every incoming request and returns Unhandled so the route still
  // answers. /accepted (202) and /broken (503) fall outside the accepted statuses. /chatty sends 1
  // MiB, far above the 4096-byte reply limit.
  explicit FakeStore(const Cert& c) : srv_(c.cert.c_str(), c.key.c_str()) {
    srv_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response&) {
      ++puts_;
      return httplib::Server::HandlerResponse::Unhandled;
    });
    srv_.Put("/accepted", [](const httplib::Request&, httplib::Response& res) { res.status = 202; });
    srv_.Put("/broken", [](const httplib::Request&, httplib::Response& res) { res.status = 503; });
    srv_.Put("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    srv_.Put("/chatty", [](const httplib::Request&, httplib::Response& res) {
      res.status = 201;
      res.set_content(std::string(1 << 20, 'z'), "text/plain");
    });
    srv_.Put("/slow", [this](const httplib::Request&, httplib::Response& res) {
      // Sleeps up to 2 s in 10 ms steps and ends early once stop_ is set, so teardown does not
      // wait out a slow request.
      for (int i = 0; i < 200 && !stop_; ++i) std::this_thread::sleep_for(10ms);
      res.status = 201;
    });
    // Binds any free loopback port, serves on its own thread, and the constructor spins until the
    // server is running, so URL() is usable at once.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeStore() {
    // stop_ is set first so a /slow handler still sleeping can return before stop() and join().
    stop_ = true;
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& p) const { return "https://127.0.0.1:" + std::to_string(port_) + p; }
  int Puts() const { return puts_; }

 private:
  httplib::SSLServer srv_;
  std::atomic<bool> stop_{false};
  std::atomic<int> puts_{0};
  int port_ = 0;
  std::thread thread_;
};

TEST_F(Upload, StoreReplies) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir certDir;
  Cert cert = MakeCert(certDir.Path(), "store", "127.0.0.1", "IP:127.0.0.1");
  ScopedEnv trust("SSL_CERT_FILE", cert.cert.c_str());
  FakeStore store(cert);
  Result r = ResultWith({{"a", a_}});
  // The context is cancelled before use, so its /slow case must fail as a failed request.
  auto [canceled, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  struct Case {
    std::string path;
    const base::Context* ctx;
    std::optional<httpclient::Client> client;
    std::string outcome;
    std::string code;
    std::string message;
  };
  const base::Context bg = base::Context::Background();
  // /chatty passes, so an oversized reply body does not fail the upload. A 300 ms client timeout
  // and a cancelled context both end as retryable "upload_failed".
  const std::vector<Case> cases = {
      {"/accepted", &bg, std::nullopt, "blocked", "upload_rejected", "upload address returned HTTP 202"},
      {"/broken", &bg, std::nullopt, "blocked", "upload_rejected", "upload address returned HTTP 503"},
      {"/empty", &bg, std::nullopt, "passed", "", ""},
      {"/chatty", &bg, std::nullopt, "passed", "", ""},
      {"/slow", &bg, httpclient::Client(httpclient::ClientOptions{.timeout = std::chrono::milliseconds(300)}), "blocked",
       "upload_failed", "upload request failed"},
      {"/slow", &canceled, std::nullopt, "blocked", "upload_failed", "upload request failed"},
  };
  // An artifact whose MIME type holds a control character (a second header line, VT, DEL) is
  // refused before anything is sent.
  for (std::string mime : {"text/plain\r\nX-Injected: 1", "text/plain\x0b", "text/plain\x7f"}) {
    ResultView injected = r.View();
    injected.artifacts[0].mime = mime;
    auto bad = MakeEngine().Upload(bg, {{"a", store.URL("/empty"), "s"}}, *NewResult(injected));
    EXPECT_EQ(bad.result.View().diagnostics.back().code, "upload_failed") << base::Quote(mime);
    EXPECT_TRUE(bad.receipts.empty());
  }
  // No request has reached the store, which shows the control-character MIME types were refused
  // before sending.
  EXPECT_EQ(store.Puts(), 0);

  for (const auto& c : cases) {
    auto out = MakeEngine(c.client).Upload(*c.ctx, {{"a", store.URL(c.path), "s"}}, r);
    auto v = out.result.View();
    EXPECT_EQ(v.outcome, c.outcome) << c.path;
    if (c.code.empty()) {
      EXPECT_EQ(out.receipts.size(), 1u) << c.path;
    } else {
      ASSERT_FALSE(v.diagnostics.empty()) << c.path;
      EXPECT_EQ(v.diagnostics.back().code, c.code) << c.path;
      EXPECT_EQ(v.diagnostics.back().message, c.message) << c.path;
      EXPECT_TRUE(v.diagnostics.back().retryable);
      EXPECT_TRUE(out.receipts.empty());
    }
  }
}

TEST_F(Upload, ArtifactWithoutLocalFile) {
  Result r = ResultWith({{"a", a_}});
  // After the JSON round trip the artifact has no LocalPath, so Upload stops at "artifact has no
  // local materialization" without reading any file.
  auto decoded = DecodeResult(*r.MarshalJSON());
  ASSERT_TRUE(decoded);
  auto out = MakeEngine().Upload(base::Context::Background(), {{"a", "https://127.0.0.1:1/x", "s"}}, *decoded);
  EXPECT_EQ(out.result.View().diagnostics.back().code, "artifact_unavailable");
  EXPECT_EQ(out.result.View().diagnostics.back().message, "artifact has no local materialization");

  // With the file removed, reopening it fails and yields "artifact is unavailable". The port-1
  // address is never contacted.
  fs::remove(a_);
  auto gone = MakeEngine().Upload(base::Context::Background(), {{"a", "https://127.0.0.1:1/x", "s"}}, r);
  EXPECT_EQ(gone.result.View().diagnostics.back().message, "artifact is unavailable");
}

}  // namespace
}  // namespace tarvinex::localaction
