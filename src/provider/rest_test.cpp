// The default transport against a REST fake on 127.0.0.1, reached by the provider's host name on
// port 443 through the client's connect-to list; and the built-in pack end to end.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "provider/runtime.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using ::testing::HasSubstr;
using testsupport::Cert;
using testsupport::MakeCert;
using testsupport::ScopedEnv;
using testsupport::TempDir;

struct seenRequest {
  std::string method;
  std::string target;
  std::string body;
  httplib::Headers headers;
};

// An HTTPS fake for one host name; `handler` answers every request, each of which is recorded.
class restFake {
 public:
  // The server loads the certificate and key from these paths here; the handler is stored so the
  // record lambda can forward to it.
  restFake(const Cert& c, std::function<void(const httplib::Request&, httplib::Response&)> handler)
      : srv_(c.cert.c_str(), c.key.c_str()), handler_(std::move(handler)) {
    // Records under the lock before answering, so a request shows in Seen as soon as the client
    // has its reply; the lock is released first so the handler never runs while holding it.
    auto record = [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        seen_.push_back({req.method, req.target, req.body, req.headers});
      }
      handler_(req, res);
    };
    // Only GET and POST are routed, and the pattern matches any path.
    srv_.Get(".*", record).Post(".*", record);
    // The system picks a free port; Port hands it to the connect-to entries.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // The constructor then waits until the server reports running, so no test connects before it
    // accepts.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop ends listen_after_bind so the join that follows returns; joining first would block
  // forever.
  ~restFake() {
    srv_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  // Returns a copy taken under the lock, since the server thread may append at the same time.
  std::vector<seenRequest> Seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  httplib::SSLServer srv_;
  std::function<void(const httplib::Request&, httplib::Response&)> handler_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<seenRequest> seen_;
};

// Answers by path: /status/N with status N, /size/N with N bytes, /tools and /tools-empty with
// discovery lists (the first with 404), /mcp as an MCP server whose event stream is typed in
// mixed case; anything else with 200 and {"ok":true}.
void answer(const httplib::Request& req, httplib::Response& res) {
  const std::string& p = req.path;
  if (p.starts_with("/status/")) {
    // The status is the number after the 8-character prefix; e.g. /status/429 answers 429 with
    // body {"error":429}.
    res.status = std::stoi(p.substr(8));
    // A redirect target that StatusesAndLimits checks is never requested.
    if (res.status == 302) res.set_header("Location", "/elsewhere");
    res.set_content(R"({"error":)" + p.substr(8) + "}", "application/json");
  } else if (p.starts_with("/size/")) {
    // E.g. /size/3 answers xxx; the size-limit cases use this path.
    res.set_content(std::string(std::stoul(p.substr(6)), 'x'), "application/octet-stream");
  } else if (p == "/tools") {
    // A tool list sent with 404: the Discovery test expects it to be accepted all the same.
    res.status = 404;
    res.set_content(R"({"tools":[{"name":"/v1/a","inputSchema":{"type":"object"}}]})", "application/json");
  } else if (p == "/tools-empty") {
    res.set_content(R"({"tools":[]})", "application/json");
  } else if (p == "/mcp") {
    // The initialized notification gets 202 with no body, since a notification expects no result.
    if (req.body.find("notifications/initialized") != std::string::npos) {
      res.status = 202;
      return;
    }
    // The initialize request is recognised by its quoted method name; every other body is answered
    // as a tool call whose text is streamed.
    const bool init = req.body.find("\"initialize\"") != std::string::npos;
    const std::string result = init ? R"({"protocolVersion":"2025-06-18","capabilities":{}})"
                                    : R"({"content":[{"type":"text","text":"streamed"}]})";
    // The result arrives as one server-sent event; the mixed-case content type checks that the
    // event stream is recognised regardless of letter case.
    res.set_content("event: message\nid: 1\ndata: {\"jsonrpc\":\"2.0\",\"id\":1,\"result\":" + result + "}\n\n",
                    "Text/Event-Stream; Charset=UTF-8");
  } else {
    res.set_content(R"({"ok":true})", "application/json");
  }
}

class RestTransportTest : public ::testing::Test {
 protected:
  // One certificate and one fake serve the whole suite; they are raw pointers because they are
  // built once and must outlive every test.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    cert_ = new Cert(MakeCert(dir_->Path(), "rest", "api.acme.test", "DNS:api.acme.test"));
    fake_ = new restFake(*cert_, answer);
  }
  static void TearDownTestSuite() {
    // The fake is stopped before the certificate and its directory are removed.
    delete fake_;
    delete cert_;
    delete dir_;
  }
  // Trust in the fake's certificate is set for each test and held in this optional for the test's
  // life.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", cert_->cert.c_str()); }

  static httpclient::Client client() {
    return httpclient::Client({.connectTo = {"api.acme.test:443:127.0.0.1:" + std::to_string(fake_->Port())}});
  }
  static capabilitypack::Resolved pack(std::string kind = "rest-https") {
    // A one-tool pack whose endpoint carries a /base/ prefix; kind picks the transport and
    // defaults to rest-https.
    auto p = Pack({Tool("media.image.generate")}, std::move(kind));
    p.provider->transport.endpoint = "https://api.acme.test/base/";
    return p;
  }
  static base::Expected<CallReply> call(const capabilitypack::Resolved& p, std::string method, std::string path,
                                        std::string args, std::string key = "", std::string secret = "k-rest-secret") {
    Secrets secrets;
    secrets.emplace("apiKey", SecretBytes(secret));
    DefaultTransport t(client());
    return t.Call(base::Context::Background(), p, p.provider->tools[0],
                  {.name = "start", .remoteTool = "image", .method = method, .path = path}, args, secrets, {key}, "/out");
  }

  static inline TempDir* dir_ = nullptr;
  static inline Cert* cert_ = nullptr;
  static inline restFake* fake_ = nullptr;
  std::optional<ScopedEnv> trust_;
};

// Folds a reply into one comparable string: error: with the message, flagged: for a reply marked
// isError, else ok:, each of the last two followed by the body.
std::string replyText(const base::Expected<CallReply>& r) {
  if (!r) return "error:" + r.error().Message();
  return (r->isError ? "flagged:" : "ok:") + r->body;
}

TEST_F(RestTransportTest, PostSendsTheArgumentsAsGiven) {
  // Spacing, an angle-bracket string and the number 1.50 must all reach the server byte for byte,
  // not re-encoded.
  const std::string args = "{ \"prompt\" : \"a <cat>\",\n \"n\": 1.50 }";
  ASSERT_EQ(replyText(call(pack(), "POST", "v1/images", args, "idem-key-0001")), R"(ok:{"ok":true})");
  auto seen = fake_->Seen().back();
  EXPECT_EQ(seen.method, "POST");
  // A relative path is joined under the endpoint's /base/ prefix.
  EXPECT_EQ(seen.target, "/base/v1/images");
  EXPECT_TRUE(seen.body == args);
  EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  EXPECT_EQ(seen.headers.find("Idempotency-Key")->second, "idem-key-0001");
  // EXPECT_TRUE rather than EXPECT_EQ keeps the secret out of any failure message.
  EXPECT_TRUE(seen.headers.find("Authorization")->second == "Bearer k-rest-secret");

  ASSERT_EQ(replyText(call(pack(), "POST", "/v1/images", "{}")), R"(ok:{"ok":true})");
  seen = fake_->Seen().back();
  // A leading slash replaces the endpoint's path instead of being joined to it.
  EXPECT_EQ(seen.target, "/v1/images");
  EXPECT_EQ(seen.headers.count("Idempotency-Key"), 0u);
}

TEST_F(RestTransportTest, GetSendsASortedFormQuery) {
  struct Case {
    std::string path;
    std::string args;
    std::string wantTarget;
  };
  // The path's query is merged with the arguments and the names are sorted. In the first case b, a
  // and the path's c give a=2&b=x+y&c=1 with the space as +; in the second the argument a replaces
  // the path's a and the path's escape goes out in plain form; the third fixes number text:
  // 1000000 as 1e+06 with + escaped as %2B, 0.00001 as 1e-05, 1E2 as 100, while 100000 and 1.5
  // stay as written.
  const std::vector<Case> cases = {
      {"/q?c=1", R"({"b":"x y","a":2})", "/q?a=2&b=x+y&c=1"},
      {"/q?a=old&z=%41", R"({"a":"new"})", "/q?a=new&z=A"},
      {"/q", R"({"m":1000000,"s":0.00001,"k":100000,"f":1.5,"t":true,"e":1E2})",
       "/q?e=100&f=1.5&k=100000&m=1e%2B06&s=1e-05&t=true"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.args);
    ASSERT_EQ(replyText(call(pack(), "GET", c.path, c.args)), R"(ok:{"ok":true})");
    auto seen = fake_->Seen().back();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.wantTarget);
    // A GET sends no body yet still labels the request as JSON.
    EXPECT_EQ(seen.body, "");
    EXPECT_EQ(seen.headers.find("Content-Type")->second, "application/json");
  }
  // A query can only be built from an object, so an array argument is an error.
  EXPECT_THAT(replyText(call(pack(), "GET", "/q", "[1]")), HasSubstr("error:"));
}

TEST_F(RestTransportTest, StatusesAndLimits) {
  struct Case {
    std::string path;
    std::string want;
  };
  // 402 and 429 become the quota error and 503 service unavailable; 404 and 302 return their
  // bodies flagged; 8388608 bytes (8 MiB) pass and one byte more fails the size limit.
  const std::vector<Case> cases = {
      {"/status/402", "error:provider_quota_unavailable"},
      {"/status/429", "error:provider_quota_unavailable"},
      {"/status/503", "error:provider service unavailable"},
      {"/status/404", R"(flagged:{"error":404})"},
      {"/status/302", R"(flagged:{"error":302})"},
      {"/size/8388608", "ok:" + std::string(8388608, 'x')},
      {"/size/8388609", "error:provider response exceeds limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = call(pack(), "GET", c.path, "{}");
    // Only the first 80 characters are printed on failure, since the size cases carry megabytes.
    EXPECT_TRUE(replyText(r) == c.want) << replyText(r).substr(0, 80);
    // The provider_ errors must also carry a RuntimeError of kind blocked.
    if (c.want.starts_with("error:provider_")) {
      ASSERT_FALSE(r);
      ASSERT_NE(FindRuntimeError(r.error()), nullptr);
      EXPECT_EQ(FindRuntimeError(r.error())->Kind, "blocked");
    }
  }
  for (const auto& s : fake_->Seen()) EXPECT_NE(s.target, "/elsewhere");  // the 302 was not followed
}

TEST_F(RestTransportTest, Discovery) {
  DefaultTransport t(client());
  Secrets secrets;
  auto p = pack();
  // Points discovery at the fake's tool list that is answered with 404.
  p.provider->transport.discoveryPath = "/tools";
  auto tools = t.Discover(base::Context::Background(), p, secrets, "/out");
  ASSERT_TRUE(tools) << tools.error().Message();
  ASSERT_EQ(tools->size(), 1u);
  EXPECT_EQ((*tools)[0].name, "/v1/a");
  EXPECT_EQ((*tools)[0].inputSchema.bytes, R"({"type":"object"})");
  p.provider->transport.discoveryPath = "/tools-empty";
  auto empty = t.Discover(base::Context::Background(), p, secrets, "/out");
  // An empty tool list is an error, not an empty success.
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "provider discovery response is invalid");
}

TEST_F(RestTransportTest, McpEventStreamInMixedCase) {
  auto p = pack("mcp-https");
  // Replaces the endpoint that pack sets; method and path are left empty for this transport.
  p.provider->transport.endpoint = "https://api.acme.test/mcp";
  EXPECT_EQ(replyText(call(p, "", "", "{}")), R"(ok:{"content":[{"type":"text","text":"streamed"}]})");
}

TEST_F(RestTransportTest, StdioIsRefusedBeforeAnyNetworkUse) {
  // Counted first so the last check proves no request reached the fake.
  const size_t before = fake_->Seen().size();
  auto r = call(pack("mcp-stdio"), "POST", "/v1/images", "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "provider_stdio_requires_enforced_transport");
  EXPECT_EQ(fake_->Seen().size(), before);
}

// A secret that would add headers of its own is refused before anything is sent, and appears in
// no error text.
TEST_F(RestTransportTest, SecretWithLineBreaksIsNeverSent) {
  // Three secrets that could break a header line: CR LF, an embedded NUL (the explicit length 10
  // keeps the NUL and the byte after it in the string), and a bare LF.
  for (const std::string& secret : std::vector<std::string>{"k-inject\r\nX-Injected: 1", std::string("k-inject\0x", 10), "k-inject\nX: 1"}) {
    const size_t before = fake_->Seen().size();
    auto resolver = std::make_shared<MapResolver>();
    // Expires a minute after the fixed clock, so resolution succeeds and the refusal comes from
    // the transport.
    resolver->entries["h"] = {secret, kNow.Add(1min)};
    // The runtime uses the default transport over the redirecting client, so the secret takes the
    // same path as in a real call.
    auto rt = NewRuntime({.Transport = NewDefaultTransport(client()),
                          .CredentialResolver = resolver,
                          .Tool = {"tarvinex", "0.9.0", ""},
                          .Now = [] { return kNow; }});
    ASSERT_TRUE(rt);
    TempDir out;
    ExecutionRequest req;
    req.Capability = pack();
    req.Operation = "start";
    req.Tool = "media.image.generate";
    req.Arguments = R"({"prompt":"x"})";
    // The credential apiKey maps to handle h, which the grant allows.
    req.CredentialHandles = {{"apiKey", "h"}};
    req.AllowedCredentialHandles = {"h"};
    req.OutputDirectory = out.Path().string();
    req.RequestDigest = kRequestDigest;
    // The grant's domain list, which admission compares with the pack's target domains.
    req.NetworkConnect = {"api.acme.test", "cdn.acme.test"};
    auto r = rt->Execute(base::Context::Background(), req);
    ASSERT_FALSE(r);
    // The refusal surfaces as provider_transport_unavailable, and the count check below shows
    // nothing reached the fake.
    EXPECT_EQ(r.error().Message(), "provider_transport_unavailable");
    EXPECT_EQ(fake_->Seen().size(), before);

    auto direct = call(pack(), "POST", "/v1/images", "{}", "", secret);
    ASSERT_FALSE(direct);
    // The direct transport error must not quote the secret.
    EXPECT_THAT(direct.error().Message(), Not(HasSubstr("k-inject")));
    EXPECT_EQ(fake_->Seen().size(), before);
  }
}

// The built-in pack, installed into a store, against a fake answering in its provider's form.
class BuiltinPackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a certificate for the built-in provider's host name, since the pack's
    // endpoint names that host.
    cert_ = MakeCert(dir_.Path(), "builtin", "api.minimax.io", "DNS:api.minimax.io");
    trust_.emplace("SSL_CERT_FILE", cert_.cert.c_str());
    // A fresh store under the test's directory; the pack is installed, then resolved as enabled,
    // and the resolved form is what the runtime executes.
    auto m = capabilitypack::NewManager((dir_.Path() / "store").string());
    ASSERT_TRUE(m) << m.error().Message();
    auto rec = builtinpack::InstallMiniMax(&*m);
    ASSERT_TRUE(rec) << rec.error().Message();
    auto resolved = m->ResolveEnabled(rec->PackRef());
    ASSERT_TRUE(resolved) << resolved.error().Message();
    pack_ = std::move(*resolved);
  }

  // The new fake is handed back through fake even when Execute fails, so the caller can own it and
  // read what it saw.
  base::Expected<ExecutionResult> run(const std::string& reply, restFake*& fake, const fs::path& out) {
    fake = new restFake(cert_, [reply](const httplib::Request&, httplib::Response& res) {
      res.set_content(reply, "application/json");
    });
    auto resolver = std::make_shared<MapResolver>();
    resolver->entries["minimax main"] = {"k-builtin-secret", kNow.Add(1min)};
    // No Transport is given, so the runtime builds the default transport from this HTTPClient, and
    // both the call and any artifact download go through the redirecting client.
    auto rt = NewRuntime({.CredentialResolver = resolver,
                          .HTTPClient = httpclient::Client(
                              {.connectTo = {"api.minimax.io:443:127.0.0.1:" + std::to_string(fake->Port())}}),
                          .Tool = {"tarvinex", "0.9.0", ""},
                          .Now = [] { return kNow; }});
    if (!rt) return base::Fail(rt.error());
    ExecutionRequest req;
    req.Capability = pack_;
    req.Operation = "start";
    req.Tool = "media.voice.synthesize";
    req.Arguments =
        R"({"model":"speech-2.8-hd","text":"Hello","voice_setting":{"voice_id":"v1"},"audio_setting":{"format":"mp3","sample_rate":32000,"bitrate":128000,"channel":1}})";
    // The pack's credential apiKey is reached through the allowed handle, which the map resolves
    // until a minute after the fixed clock.
    req.CredentialHandles = {{"apiKey", "minimax main"}};
    req.AllowedCredentialHandles = {"minimax main"};
    req.OutputDirectory = out.string();
    req.RequestDigest = kRequestDigest;
    // The tool is billable at start, so a confirmation ID and an idempotency key of 8 to 128
    // allowed characters are required, or admission refuses the call.
    req.ConfirmationID = "c-1";
    req.IdempotencyKey = "idem-key-builtin";
    req.Scopes = {"media.generate"};
    req.NetworkConnect = {"api.minimax.io"};
    // Matches every field sideEffectRule compares: same ID, the resolved pack's reference, tool,
    // start, scope media.generate, the same key, and an expiry after the fixed clock.
    req.Confirmations = {{.ID = "c-1",
                          .Capability = pack_.record.PackRef(),
                          .Tool = "media.voice.synthesize",
                          .Operation = "start",
                          .Scope = "media.generate",
                          .IdempotencyKey = "idem-key-builtin",
                          .ExpiresAt = kNow.Add(1min)}};
    return rt->Execute(base::Context::Background(), req);
  }

  TempDir dir_;
  Cert cert_;
  std::optional<ScopedEnv> trust_;
  capabilitypack::Resolved pack_;
};

TEST_F(BuiltinPackTest, StatusCodes) {
  struct Case {
    int status;
    std::string want;
  };
  // The pack's mapping reads base_resp.status_code: 0 succeeds, 1008 and 2013 give blocked and
  // failed results carrying their codes, and an unknown code fails the call with a blocked runtime
  // error.
  const std::vector<Case> cases = {
      {0, "ok:succeeded"},
      {1008, "ok:blocked/provider_plan_balance_insufficient"},
      {2013, "ok:failed/provider_request_rejected"},
      {4242, "blocked:provider_response_unrecognized"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    TempDir out;
    restFake* fake = nullptr;
    const std::string reply =
        R"({"data":{"audio":"49443304","status":2},"extra_info":{"usage_characters":5,"audio_length":1200,"audio_format":"mp3"},"trace_id":"t-1","base_resp":{"status_code":)" +
        std::to_string(c.status) + R"(,"status_msg":"x"}})";
    auto r = run(reply, fake, out.Path());
    // Owned at once so the fake is stopped and freed at the end of each iteration, also when an
    // assertion returns early.
    std::unique_ptr<restFake> owned(fake);
    std::string got;
    if (r) {
      // E.g. a blocked result with code provider_plan_balance_insufficient gives
      // ok:blocked/provider_plan_balance_insufficient.
      got = "ok:" + r->State + (r->Code.empty() ? "" : "/" + r->Code);
    } else {
      const RuntimeError* re = FindRuntimeError(r.error());
      got = re ? re->Kind + ":" + re->Code : r.error().Message();
    }
    EXPECT_EQ(got, c.want);
    auto seen = fake->Seen();
    // Exactly one request per run, even for the failing codes.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].target, "/v1/t2a_v2");
    EXPECT_TRUE(seen[0].headers.find("Authorization")->second == "Bearer k-builtin-secret");
    // The cost, artifact and file checks apply only to the success case.
    if (c.status != 0) continue;
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Code, "");
    ASSERT_TRUE(r->Cost);
    // The quantity comes from extra_info.usage_characters in the reply.
    EXPECT_EQ(r->Cost->quantity, "5");
    EXPECT_EQ(r->Cost->units, "characters");
    ASSERT_EQ(r->Artifacts.size(), 1u);
    // The inline audio is written into the output directory as speech.mp3 and labelled audio/mpeg.
    EXPECT_EQ(r->Artifacts[0].LocalPath, (out.Path() / "speech.mp3").string());
    EXPECT_EQ(r->Artifacts[0].mime, "audio/mpeg");
    // The file content is checked against the bytes expected from the reply's audio field.
    EXPECT_EQ(testsupport::ReadFile(out.Path() / "speech.mp3"), "ID3\x04");
  }
}

}  // namespace
}  // namespace tarvinex::provider
