// Provider calls through the workspace engine: a pack installed and enabled in a real store, the
// provider runtime over a transport that answers as told, and the answers mapped to outcomes; then
// the engine's own transport over TLS to a REST fake on 127.0.0.1, reached by the provider's host
// names through the client's connect-to list, with the secret from the process environment.

#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/digest.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/store_testing.h"
#include "provider/credential.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"
#include "workspace/engine.h"
#include "workspace/engine_testing.h"

namespace tarvinex::workspace {
namespace {

namespace fs = std::filesystem;
namespace pt = provider::testing;
using localaction::ResultView;

// Fixture: a machine whose policy has no sandbox, a two-tool provider pack written and installed
// into `packDir_`, and a resolver that holds "handle-1" for one hour.
class ProviderCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.WritePolicy({});  // a provider call needs no sandbox backend
    capabilitypack::Manifest manifest = capabilitypack::packtest::FixtureManifest("provider-pack");
    // The pack declares both tools at version 2.1.0, which the loop below matches.
    manifest.capabilities = {{"media.music.generate", "2.1.0", "media"}, {"media.voice.synthesize", "2.1.0", "media"}};
    // A plain tool, and a billable long-running one that needs a confirmation to start.
    capabilitypack::ProviderManifest p =
        *pt::Pack({pt::Tool("media.voice.synthesize"), pt::Tool("media.music.generate")}).provider;
    p.apiVersion = "tarvinex.provider/v1";
    p.kind = "ProviderManifest";
    p.requiredScopes = {"media.generate"};
    // Every tool gets the pack's version, an empty remote tool name and the "media.generate" scope
    // that Request() adds.
    for (auto& t : p.tools) {
      t.version = "2.1.0";
      t.operations[0].remoteTool.clear();
      t.requiredScopes = {"media.generate"};
    }
    // tools[1] comes from the second name passed to Pack, "media.music.generate", the tool the
    // confirmation test starts.
    p.tools[1].billable = true;
    p.tools[1].longRunning = true;
    // The poll path "/v1/jobs" is the one providerFake answers with a finished job and an
    // artifact.
    p.tools[1].operations.push_back({.name = "poll", .method = "GET", .path = "/v1/jobs"});
    p.tools[1].operations.push_back({.name = "cancel", .method = "POST", .path = "/v1/jobs/cancel"});
    auto bytes = json::Marshal(p);
    ASSERT_TRUE(bytes);
    const fs::path src = fs::path(m_.Root()) / "pack-src";
    // `ref_` is taken from the manifest that WritePack returns, after the pack files were written.
    manifest = capabilitypack::packtest::WritePack(src, manifest, {{"provider.json", *bytes}});
    ref_ = capabilitypack::packtest::RefOf(manifest);
    packDir_ = m_.Root() + "/packs";
    auto store = capabilitypack::NewManager(packDir_);
    ASSERT_TRUE(store);
    auto installed = store->Install(capabilitypack::packtest::InstallOf(src, manifest, true));
    ASSERT_TRUE(installed) << installed.error().Message();
    resolver_->entries["handle-1"] = {"secret-value", base::Time::Now().Add(std::chrono::hours(1))};
  }

  // An engine whose provider calls go to the recording transport and the map resolver, so no
  // network is used.
  Engine NewTestEngine() {
    auto e = NewEngine({.tool = {"tarvinex", "0.8.4", ""},
                        .interface = "mcp",
                        .policyPath = m_.PolicyPath(),
                        .stateDir = m_.StateDir(),
                        .capabilityPackDir = packDir_,
                        .providerTransport = transport_,
                        .credentialResolver = resolver_});
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return *e;
  }

  // The two authorities are the fake's host names, and executables are cleared because a provider
  // call runs no program.
  grant::Request Request() const {
    grant::Request r = m_.Request(kToolProvider);
    r.scopes.push_back("media.generate");
    r.authorities = {"api.acme.test", "cdn.acme.test"};
    r.capabilities = {ref_};
    r.credentialHandles = {"handle-1"};
    r.executables.clear();
    return r;
  }

  // For example, Input("poll", ",\"jobRef\":\"job-1\"") gives
  // {"capability":…,"operation":"poll","tool":"media.voice.synthesize","arguments":{"prompt":"x"},"credentialHandles":{"apiKey":"handle-1"},"jobRef":"job-1"};
  // "discover" omits the tool.
  std::string Input(const std::string& operation, const std::string& extra = "",
                    const std::string& tool = "media.voice.synthesize") const {
    std::string in = "{\"capability\":" + *json::Marshal(ref_) + ",\"operation\":\"" + operation + "\"";
    if (operation != "discover") in += ",\"tool\":\"" + tool + "\"";
    in += ",\"arguments\":{\"prompt\":\"x\"},\"credentialHandles\":{\"apiKey\":\"handle-1\"}" + extra + "}";
    return in;
  }

  // Marshalling is checked on every result before the view is returned.
  ResultView Run(const Engine& e, const std::string& raw) {
    localaction::Result r = e.ExecuteJSON(base::Context::Background(), raw, kToolProvider);
    EXPECT_TRUE(r.MarshalJSON());
    return r.View();
  }

  testing::Machine m_;
  capabilitypack::Ref ref_;
  std::string packDir_;
  // Shared with the engine, so a test can change the reply or the credentials after the engine is
  // built.
  std::shared_ptr<pt::RecordingTransport> transport_ = std::make_shared<pt::RecordingTransport>();
  std::shared_ptr<pt::MapResolver> resolver_ = std::make_shared<pt::MapResolver>();
};

TEST_F(ProviderCalls, AnswersMappedToOutcomes) {
  struct Case {
    std::string reply;
    std::string outcome;
    std::string code;
    std::string message;
  };
  // Each provider state paired with the outcome, diagnostic code and message the engine should
  // give; an explicit provider code replaces the default one.
  const std::vector<Case> cases = {
      {R"({"state":"succeeded","data":{}})", "passed", "", ""},
      {R"({"state":"running","jobRef":"job-1"})", "blocked", "provider_job_pending", "provider job has not completed"},
      {R"({"state":"started","jobRef":"job-1"})", "blocked", "provider_job_pending", "provider job has not completed"},
      {R"({"state":"failed"})", "failed", "provider_job_failed", "provider rejected the request"},
      {R"({"state":"failed","code":"quota_exceeded"})", "failed", "quota_exceeded", "provider rejected the request"},
      {R"({"state":"cancelled"})", "blocked", "provider_job_cancelled", "provider job was cancelled"},
      {R"({"state":"blocked"})", "blocked", "provider_job_blocked", "provider job could not complete"},
  };
  Engine e = NewTestEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    transport_->reply = {c.reply, false};
    // A fresh invocation for each case, since Refusals shows that a reused one is refused as
    // replayed.
    const std::string raw = m_.Invocation(Request(), Input("start"));
    ResultView v = Run(e, raw);
    EXPECT_EQ(v.outcome, c.outcome);
    if (c.code.empty()) {
      EXPECT_TRUE(v.diagnostics.empty());
    } else {
      ASSERT_EQ(v.diagnostics.size(), 1u);
      EXPECT_EQ(v.diagnostics[0].code, c.code);
      EXPECT_EQ(v.diagnostics[0].message, c.message);
    }
    ASSERT_TRUE(v.provider);
    EXPECT_EQ(v.provider->providerId, "acme");
    EXPECT_EQ(v.provider->operation, "start");
    EXPECT_EQ(v.provider->tool, "media.voice.synthesize");
    // A provider call leaves no process section, sandbox or working directory in the result.
    EXPECT_FALSE(v.process);
    EXPECT_EQ(v.provenance.sandbox, "");
    EXPECT_EQ(v.provenance.cwd, "");
    EXPECT_EQ(v.environment.count("sandbox"), 0u);
    EXPECT_EQ(v.provenance.contentDigest, ref_.digest);
    EXPECT_EQ(v.provenance.metadata.at("capabilityPackDigest"), ref_.digest);
    EXPECT_EQ(v.provenance.scopes, (std::vector<std::string>{"files.output.create", "files.read", "media.generate"}));
    // The audit record is named by the hex part of the invocation digest; substr(7) drops
    // "sha256:".
    EXPECT_TRUE(fs::exists(m_.StateDir() + "/audit/" + base::DigestBytes(raw).substr(7) + ".json"));
  }
  ASSERT_FALSE(transport_->calls.empty());
  // The resolved secret reaches the transport, keyed by the input's "apiKey" name.
  EXPECT_EQ(transport_->calls.back().secrets.at("apiKey"), "secret-value");
}

TEST_F(ProviderCalls, Refusals) {
  Engine e = NewTestEngine();
  // With an empty policy, provider calls are available and process calls are not.
  EXPECT_TRUE(e.Capability(kToolProvider).available);
  EXPECT_FALSE(e.Capability(kToolProcess).available);

  // A runtime refusal reaches the result as its code and the fixed message only.
  resolver_->entries.clear();
  const std::string refused = m_.Invocation(Request(), Input("start"));
  ResultView r = Run(e, refused);
  EXPECT_EQ(r.outcome, "blocked");
  ASSERT_EQ(r.diagnostics.size(), 1u);
  EXPECT_EQ(r.diagnostics[0].message, "provider invocation was rejected or could not complete");
  EXPECT_EQ(r.provenance.sandbox, "linux-bwrap-v1");
  // The id is spent once the runtime was called.
  EXPECT_EQ(Run(e, refused).diagnostics[0].code, "invocation_replayed");

  // A disabled pack: the store's own code and message, and the id stays unspent.
  auto store = capabilitypack::NewManager(packDir_);
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Disable(ref_));
  const std::string disabled = m_.Invocation(Request(), Input("start"));
  ResultView b = Run(e, disabled);
  EXPECT_EQ(b.outcome, "blocked");
  EXPECT_EQ(b.diagnostics[0].code, "pack_disabled");
  ASSERT_TRUE(store->Enable(ref_));
  // The resolver was emptied above, so it is seeded again, otherwise the retry would be refused
  // for lack of a credential.
  resolver_->entries["handle-1"] = {"secret-value", base::Time::Now().Add(std::chrono::hours(1))};
  // The same invocation now passes, proving the disabled-pack refusal left its id unspent.
  EXPECT_EQ(Run(e, disabled).outcome, "passed");
}

// Replaces the audit directory with a regular file, so the audit write fails after the provider
// call.
TEST_F(ProviderCalls, AuditWriteFailed) {
  fs::create_directories(m_.StateDir() + "/audit");
  // Owner-only permissions keep the state directory writable for the swap below.
  fs::permissions(m_.StateDir(), fs::perms::owner_all);
  fs::remove(m_.StateDir() + "/audit");
  std::ofstream(m_.StateDir() + "/audit") << "not a directory";
  Engine e = NewTestEngine();
  const std::string raw = m_.Invocation(Request(), Input("start"));
  ResultView v = Run(e, raw);
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "audit_write_failed");
  EXPECT_EQ(v.diagnostics[0].message, "workspace audit could not be committed");
  EXPECT_FALSE(v.provider);
  EXPECT_TRUE(v.artifacts.empty());
  EXPECT_EQ(v.provenance.invocationDigest, base::DigestBytes(raw));
  EXPECT_NE(v.provenance.grantRef, "");
  EXPECT_EQ(v.provenance.scopes, (std::vector<std::string>{"files.read", "files.output.create", "media.generate"}));
  // The provider was called once, yet the result is blocked and the id is still spent.
  EXPECT_EQ(transport_->calls.size(), 1u);
  EXPECT_EQ(Run(e, raw).diagnostics[0].code, "invocation_replayed");
}

// An HTTPS fake of the provider for api.acme.test and cdn.acme.test: the synthesize start answers
// with `reply` and `status`, the rest by path; every request is recorded.
class providerFake {
 public:
  // One recorded request: method, full target and headers.
  struct Seen {
    std::string method;
    std::string target;
    httplib::Headers headers;
  };

  // Every request is recorded under the mutex and then answered by its path; only the synthesize
  // start uses the settable `reply` and `status`.
  explicit providerFake(const testsupport::Cert& c) : srv_(c.cert.c_str(), c.key.c_str()) {
    auto handle = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      seen_.push_back({req.method, req.target, req.headers});
      if (req.path == "/v1/media.voice.synthesize") {
        res.status = status;
        res.set_content(reply, "application/json");
      } else if (req.path == "/v1/media.music.generate") {
        res.set_content(R"({"state":"succeeded","data":{},"cost":{"quantity":"1","units":"seconds"}})", "application/json");
      } else if (req.path == "/v1/jobs") {
        // The finished job lists an artifact on the cdn host, with the digest of kImage, so the
        // engine can check the download.
        res.set_content(R"({"state":"succeeded","data":{"a":1},"cost":{"quantity":"30","units":"seconds"},)"
                        R"("artifacts":[{"url":"https://cdn.acme.test/files/a.png","sha256":")" +
                            base::DigestBytes(kImage) + R"(","mime":"image/png"}]})",
                        "application/json");
      } else if (req.path == "/files/a.png") {
        res.set_content(std::string(kImage), "image/png");
      } else if (req.path == "/v1/tools") {
        // Both tool entries come from one template; 4 is the length of "NAME".
        const std::string tool = std::string(R"({"name":"/v1/NAME","inputSchema":)") + pt::kPromptSchema + "}";
        std::string a = tool, b = tool;
        a.replace(a.find("NAME"), 4, "media.voice.synthesize");
        b.replace(b.find("NAME"), 4, "media.music.generate");
        res.set_content("{\"tools\":[" + a + "," + b + "]}", "application/json");
      } else {
        res.status = 404;
      }
    };
    srv_.Get(".*", handle).Post(".*", handle);
    // An ephemeral loopback port; the engine reaches it through the connect-to list, not through
    // DNS.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Stops the listener first, so the join can return.
  ~providerFake() {
    srv_.stop();
    thread_.join();
  }
  int Port() const { return port_; }
  // Returns a copy under the lock, since the server thread may still be appending.
  std::vector<Seen> SeenRequests() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  void Answer(std::string body, int code = 200) {
    std::lock_guard lock(mu_);
    reply = std::move(body);
    status = code;
  }

  // The body served at /files/a.png, whose digest /v1/jobs announces.
  static constexpr std::string_view kImage = "\x89PNG fake image bytes";

 private:
  httplib::SSLServer srv_;
  std::mutex mu_;
  // `reply` and `status` are guarded by `mu_`, which both Answer and the handler take.
  std::string reply = R"({"state":"succeeded","data":{}})";
  int status = 200;
  int port_ = 0;
  std::thread thread_;
  std::vector<Seen> seen_;
};

// The certificate and fake live for the whole suite; the trust and secret variables are set again
// for each test.
class ProviderCallsOverTLS : public ProviderCalls {
 protected:
  static void SetUpTestSuite() {
    dir_ = new testsupport::TempDir;
    // One certificate covers both host names through its alternative names, so both connections
    // verify.
    cert_ = new testsupport::Cert(
        testsupport::MakeCert(dir_->Path(), "provider", "api.acme.test", "DNS:api.acme.test,DNS:cdn.acme.test"));
    fake_ = new providerFake(*cert_);
  }
  // Deleted in the reverse order of creation.
  static void TearDownTestSuite() {
    delete fake_;
    delete cert_;
    delete dir_;
  }

  // The engine as the command line builds it, but with the fake's address for the two hosts: its
  // own transport and HTTP client, and no resolver of its own (the process environment).
  Engine NewTLSEngine() {
    const std::string port = std::to_string(fake_->Port());
    auto e = NewEngine({.tool = {"tarvinex", "0.8.4", ""},
                        .interface = "cli",
                        .policyPath = m_.PolicyPath(),
                        .stateDir = m_.StateDir(),
                        .capabilityPackDir = packDir_,
                        .httpClient = httpclient::Client({.connectTo = {"api.acme.test:443:127.0.0.1:" + port,
                                                                        "cdn.acme.test:443:127.0.0.1:" + port}})});
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return *e;
  }

  std::string Audit(const std::string& raw) const {
    return testsupport::ReadFile(m_.StateDir() + "/audit/" + base::DigestBytes(raw).substr(7) + ".json");
  }

  // Must never appear in a result's bytes; checked after every case.
  static constexpr const char* kSecret = "sk-tls-provider-secret";
  static inline testsupport::TempDir* dir_ = nullptr;
  static inline testsupport::Cert* cert_ = nullptr;
  static inline providerFake* fake_ = nullptr;
  // Initialised per test, after SetUpTestSuite has made `cert_`, so the client trusts the fake's
  // certificate.
  testsupport::ScopedEnv trust_{"SSL_CERT_FILE", cert_->cert.c_str()};
  // The secret for "handle-1" comes from the variable whose name CredentialEnvironmentVariable
  // gives, because the TLS engine has no resolver of its own.
  testsupport::ScopedEnv secret_{provider::CredentialEnvironmentVariable("handle-1"), kSecret};
};

TEST_F(ProviderCallsOverTLS, AnswersMappedToOutcomes) {
  struct Case {
    std::string reply;
    int status;
    std::string outcome;
    std::string code;
  };
  // Provider states over real HTTP, plus two refusals by the runtime: a 429 status and data that
  // breaks the output schema.
  const std::vector<Case> cases = {
      {R"({"state":"succeeded","data":{"a":1}})", 200, "passed", ""},
      {R"({"state":"running","jobRef":"job-1"})", 200, "blocked", "provider_job_pending"},
      {R"({"state":"failed","code":"quota_exceeded"})", 200, "failed", "quota_exceeded"},
      {R"({"state":"failed"})", 200, "failed", "provider_job_failed"},
      {R"({"state":"cancelled"})", 200, "blocked", "provider_job_cancelled"},
      {R"({"state":"blocked","code":"provider_busy"})", 200, "blocked", "provider_busy"},
      // Refusals of the runtime: its code, and a fixed message whatever the provider said.
      {R"({"error":"no credit left"})", 429, "blocked", "provider_quota_unavailable"},
      {R"({"state":"succeeded","data":{"a":"x"}})", 200, "blocked", "provider_output_schema_mismatch"},
  };
  Engine e = NewTLSEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    fake_->Answer(c.reply, c.status);
    const std::string raw = m_.Invocation(Request(), Input("start"));
    localaction::Result result = e.ExecuteJSON(base::Context::Background(), raw, kToolProvider);
    ResultView v = result.View();
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(v.diagnostics.empty() ? "" : v.diagnostics[0].code, c.code);
    // Runtime refusals leave no provider section and no audit record.
    if (c.status != 200 || c.code.starts_with("provider_output")) {
      EXPECT_EQ(v.diagnostics[0].message, "provider invocation was rejected or could not complete");
      EXPECT_FALSE(v.provider);
      EXPECT_FALSE(fs::exists(m_.StateDir() + "/audit/" + base::DigestBytes(raw).substr(7) + ".json"));
    } else {
      ASSERT_TRUE(v.provider);
      // The response digest covers the reply body, and the request digest covers the raw
      // invocation.
      EXPECT_EQ(v.provider->responseDigest, base::DigestBytes(c.reply));
      EXPECT_EQ(v.provider->requestDigest, base::DigestBytes(raw));
      EXPECT_NE(Audit(raw), "");
    }
    auto bytes = result.MarshalJSON();
    ASSERT_TRUE(bytes);
    // Neither the secret nor the provider's own error text may leak into the result.
    EXPECT_EQ(bytes->find(kSecret), std::string::npos);
    EXPECT_EQ(bytes->find("no credit"), std::string::npos);
  }
  auto seen = fake_->SeenRequests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().method, "POST");
  EXPECT_EQ(seen.back().target, "/v1/media.voice.synthesize");
  // The key is sent as a bearer token on the last call.
  EXPECT_EQ(seen.back().headers.find("Authorization")->second, std::string("Bearer ") + kSecret);
}

// A poll for the music tool receives the /v1/jobs answer; its artifact is then downloaded from the
// cdn host into the outputs state directory.
TEST_F(ProviderCallsOverTLS, PollDownloadsTheArtifact) {
  Engine e = NewTLSEngine();
  const std::string raw = m_.Invocation(Request(), Input("poll", ",\"jobRef\":\"job-1\"", "media.music.generate"));
  ResultView v = Run(e, raw);
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].code);
  EXPECT_EQ(v.provider->operation, "poll");
  ASSERT_EQ(v.artifacts.size(), 1u);
  EXPECT_EQ(v.artifacts[0].sha256, base::DigestBytes(providerFake::kImage));
  EXPECT_EQ(v.artifacts[0].mime, "image/png");
  EXPECT_EQ(testsupport::ReadFile(v.artifacts[0].LocalPath), providerFake::kImage);
  EXPECT_TRUE(v.artifacts[0].LocalPath.starts_with(m_.StateDir() + "/outputs/"));
  EXPECT_EQ(fake_->SeenRequests().back().target, "/files/a.png");
}

TEST_F(ProviderCallsOverTLS, Discovery) {
  Engine e = NewTLSEngine();
  ResultView v = Run(e, m_.Invocation(Request(), Input("discover")));
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].code);
  ASSERT_TRUE(v.provider);
  EXPECT_EQ(v.provider->tool, "");
  EXPECT_EQ(v.provider->operation, "discover");
  // The expected order, music before voice, differs from the fake's voice-first list.
  ASSERT_EQ(v.provider->discovery.size(), 2u);
  EXPECT_EQ(v.provider->discovery[0].tool, "media.music.generate");
  EXPECT_EQ(v.provider->discovery[1].tool, "media.voice.synthesize");
  // The schema digest is taken over the fake's schema text.
  EXPECT_EQ(v.provider->discovery[1].inputSchemaDigest, capabilitypack::SchemaDigest(pt::kPromptSchema));
  EXPECT_EQ(fake_->SeenRequests().back().target, "/v1/tools");
}

TEST_F(ProviderCallsOverTLS, ConfirmationShowsItsIdAndTheKeyDigestOnly) {
  constexpr const char* kKey = "idem-key-0001-secret-ish";
  grant::Request r = Request();
  workspace::SideEffectConfirmation c;
  c.confirmationId = "confirm-1";
  c.capability = ref_;
  c.tool = "media.music.generate";
  c.operation = "start";
  c.scope = "media.generate";
  c.idempotencyKey = kKey;
  // The confirmation is valid for five minutes, well beyond the test.
  c.expiresAt = base::Time::Now().Add(std::chrono::minutes(5));
  r.confirmations = {c};
  Engine e = NewTLSEngine();

  // Without the confirmation a billable start is refused before anything is sent.
  const size_t before = fake_->SeenRequests().size();
  ResultView refused = Run(e, m_.Invocation(r, Input("start", "", "media.music.generate")));
  EXPECT_EQ(refused.outcome, "invalid");
  EXPECT_EQ(refused.diagnostics[0].code, "provider_confirmation_required");
  // An unchanged request count proves nothing reached the provider.
  EXPECT_EQ(fake_->SeenRequests().size(), before);

  // The second invocation names the confirmation and carries its idempotency key.
  const std::string raw = m_.Invocation(
      r, Input("start", std::string(",\"confirmationId\":\"confirm-1\",\"idempotencyKey\":\"") + kKey + "\"",
               "media.music.generate"));
  localaction::Result result = e.ExecuteJSON(base::Context::Background(), raw, kToolProvider);
  ResultView v = result.View();
  ASSERT_EQ(v.outcome, "passed") << (v.diagnostics.empty() ? "" : v.diagnostics[0].code);
  ASSERT_TRUE(v.provider);
  EXPECT_EQ(v.provider->confirmationId, "confirm-1");
  // The key is recorded only as a digest; the raw key goes out in the Idempotency-Key header but
  // appears in neither the result nor the audit record.
  EXPECT_EQ(v.provider->idempotencyDigest, base::DigestBytes(kKey));
  ASSERT_TRUE(v.provider->cost);
  // The cost units come from the fake's music.generate reply.
  EXPECT_EQ(v.provider->cost->units, "seconds");
  EXPECT_EQ(fake_->SeenRequests().back().headers.find("Idempotency-Key")->second, kKey);
  auto bytes = result.MarshalJSON();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(bytes->find(kKey), std::string::npos);
  EXPECT_EQ(Audit(raw).find(kKey), std::string::npos);
  EXPECT_NE(Audit(raw).find("confirm-1"), std::string::npos);
}

}  // namespace
}  // namespace tarvinex::workspace
