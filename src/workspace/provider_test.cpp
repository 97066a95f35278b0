// Provider calls through the workspace engine: a pack installed and enabled in a real store, the
// provider runtime over a transport that answers as told, and the answers mapped to outcomes.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "capabilitypack/store_testing.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"
#include "workspace/engine.h"
#include "workspace/engine_testing.h"

namespace tarvinex::workspace {
namespace {

namespace fs = std::filesystem;
namespace pt = provider::testing;
using localaction::ResultView;

class ProviderCalls : public ::testing::Test {
 protected:
  void SetUp() override {
    m_.WritePolicy({});  // a provider call needs no sandbox backend
    capabilitypack::Manifest manifest = capabilitypack::packtest::FixtureManifest("provider-pack");
    manifest.capabilities = {{"media.voice.synthesize", "2.1.0", "media"}};
    capabilitypack::ProviderManifest p = *pt::Pack({pt::Tool("media.voice.synthesize")}).provider;
    p.apiVersion = "tarvinex.provider/v1";
    p.kind = "ProviderManifest";
    p.requiredScopes = {"media.generate"};
    p.tools[0].version = "2.1.0";
    p.tools[0].operations[0].remoteTool.clear();
    p.tools[0].requiredScopes = {"media.generate"};
    auto bytes = json::Marshal(p);
    ASSERT_TRUE(bytes);
    const fs::path src = fs::path(m_.Root()) / "pack-src";
    manifest = capabilitypack::packtest::WritePack(src, manifest, {{"provider.json", *bytes}});
    ref_ = capabilitypack::packtest::RefOf(manifest);
    packDir_ = m_.Root() + "/packs";
    auto store = capabilitypack::NewManager(packDir_);
    ASSERT_TRUE(store);
    auto installed = store->Install(capabilitypack::packtest::InstallOf(src, manifest, true));
    ASSERT_TRUE(installed) << installed.error().Message();
    resolver_->entries["handle-1"] = {"secret-value", base::Time::Now().Add(std::chrono::hours(1))};
  }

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

  grant::Request Request() const {
    grant::Request r = m_.Request(kToolProvider);
    r.scopes.push_back("media.generate");
    r.authorities = {"api.acme.test", "cdn.acme.test"};
    r.capabilities = {ref_};
    r.credentialHandles = {"handle-1"};
    r.executables.clear();
    return r;
  }

  std::string Input(const std::string& operation, const std::string& extra = "") const {
    std::string in = "{\"capability\":" + *json::Marshal(ref_) + ",\"operation\":\"" + operation + "\"";
    if (operation != "discover") in += ",\"tool\":\"media.voice.synthesize\"";
    in += ",\"arguments\":{\"prompt\":\"x\"},\"credentialHandles\":{\"apiKey\":\"handle-1\"}" + extra + "}";
    return in;
  }

  ResultView Run(const Engine& e, const std::string& raw) {
    localaction::Result r = e.ExecuteJSON(base::Context::Background(), raw, kToolProvider);
    EXPECT_TRUE(r.MarshalJSON());
    return r.View();
  }

  testing::Machine m_;
  capabilitypack::Ref ref_;
  std::string packDir_;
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
    EXPECT_FALSE(v.process);
    EXPECT_EQ(v.provenance.sandbox, "");
    EXPECT_EQ(v.provenance.cwd, "");
    EXPECT_EQ(v.environment.count("sandbox"), 0u);
    EXPECT_EQ(v.provenance.contentDigest, ref_.digest);
    EXPECT_EQ(v.provenance.metadata.at("capabilityPackDigest"), ref_.digest);
    EXPECT_EQ(v.provenance.scopes, (std::vector<std::string>{"files.output.create", "files.read", "media.generate"}));
    EXPECT_TRUE(fs::exists(m_.StateDir() + "/audit/" + base::DigestBytes(raw).substr(7) + ".json"));
  }
  ASSERT_FALSE(transport_->calls.empty());
  EXPECT_EQ(transport_->calls.back().secrets.at("apiKey"), "secret-value");
}

TEST_F(ProviderCalls, Refusals) {
  Engine e = NewTestEngine();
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
  resolver_->entries["handle-1"] = {"secret-value", base::Time::Now().Add(std::chrono::hours(1))};
  EXPECT_EQ(Run(e, disabled).outcome, "passed");
}

}  // namespace
}  // namespace tarvinex::workspace
