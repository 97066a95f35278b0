// Capability adapters from a real pack: the test pack under testdata installed and enabled in a
// pack store in a temporary directory, granted by a real grant and run in the real bwrap.

#include <gtest/gtest.h>

#include <filesystem>

#include "base/digest.h"
#include "capabilitypack/store_testing.h"
#include "json/bind.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"
#include "workspace/engine.h"
#include "workspace/engine_testing.h"

namespace tarvinex::workspace {
namespace {

namespace fs = std::filesystem;
namespace packtest = capabilitypack::packtest;
using localaction::ResultView;

// The pack is read from the source tree, located through the TARVINEX_SOURCE_DIR definition the
// build supplies.
const fs::path kPackSource = fs::path(TARVINEX_SOURCE_DIR) / "src/workspace/testdata/adapter-pack";

class CapabilityAdapters : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pack store lives under the machine's temporary root, so each test starts with an empty
    // store.
    packDir_ = m_.Root() + "/packs";
    auto m = capabilitypack::DecodeManifest(packtest::Slurp(kPackSource / "capability-pack.json"));
    ASSERT_TRUE(m) << m.error().Message();
    // Every test begins with the source pack installed and enabled; ref_ then feeds Request and
    // Input.
    ref_ = Install(kPackSource, *m);
  }

  // Installs and enables the pack at `source`; its reference.
  capabilitypack::Ref Install(const fs::path& source, const capabilitypack::Manifest& m) {
    // A fresh manager is opened over the same directory each time, so the store's state has to be
    // on disk for these calls to see one another's work.
    auto store = capabilitypack::NewManager(packDir_);
    EXPECT_TRUE(store) << store.error().Message();
    auto installed = store->Install(packtest::InstallOf(source, m, true));
    EXPECT_TRUE(installed) << installed.error().Message();
    // The reference is built from the manifest, not taken from the install result.
    return packtest::RefOf(m);
  }

  // Where the store keeps the pack's files.
  std::string RootOf(const capabilitypack::Ref& ref) {
    auto resolved = capabilitypack::NewManager(packDir_)->ResolveEnabled(ref);
    EXPECT_TRUE(resolved) << resolved.error().Message();
    // The canonical root gives the entry path that grants name and that Sha256sum hashes, with no
    // symbolic links in it; on failure the path is empty.
    return resolved ? fs::canonical(resolved->Root).string() : "";
  }

  Engine NewTestEngine(std::string stateDir = "", std::string packDir = "") {
    // Without a state directory the machine's own state and pack directories are used. With one,
    // the pack directory is taken as given, so NewTestEngine("state", "") has no pack store.
    auto e = NewEngine({.tool = {"tarvinex", "0.8.4", ""},
                        .interface = "cli",
                        .policyPath = m_.PolicyPath(),
                        .stateDir = stateDir.empty() ? m_.StateDir() : stateDir,
                        .capabilityPackDir = stateDir.empty() ? packDir_ : packDir});
    EXPECT_TRUE(e) << (e ? "" : e.error().Message());
    return *e;
  }

  // An adapter grant carrying the pack's scopes and its entrypoint.
  grant::Request Request(const std::string& executable) const {
    // The machine's adapter grant, widened by media.process, restricted to ref_ and to one
    // executable path.
    grant::Request r = m_.Request(kToolAdapter);
    r.scopes.push_back("media.process");
    r.capabilities = {ref_};
    r.executables = {{executable, ""}};
    return r;
  }

  // The arguments text is spliced in as given, not marshalled, so the adapter receives exactly the
  // bytes the test wrote.
  std::string Input(const std::string& arguments, const capabilitypack::Ref& ref) const {
    return "{\"cwd\":" + *json::Marshal(m_.Project()) + ",\"capability\":" + *json::Marshal(ref) +
           ",\"arguments\":" + arguments + "}";
  }

  ResultView Run(const Engine& e, const std::string& raw) {
    localaction::Result r = e.ExecuteJSON(base::Context::Background(), raw, kToolAdapter);
    // Each result must marshal to JSON, so a result the engine could not report fails the test.
    EXPECT_TRUE(r.MarshalJSON());
    return r.View();
  }

  // The code of the first diagnostic, or empty when there is none.
  static std::string Code(const ResultView& v) { return v.diagnostics.empty() ? "" : v.diagnostics[0].code; }

  testing::Machine m_;
  std::string packDir_;
  capabilitypack::Ref ref_;
};

TEST_F(CapabilityAdapters, PassedRunFromTheStore) {
  const std::string entry = RootOf(ref_) + "/bin/adapter";
  Engine e = NewTestEngine();
  // The arguments reach the adapter as the bytes sent, spaces and all (the invocation is written
  // compact, so the spaces go in afterwards).
  const std::string arguments = "{ \"mode\" : \"ok\" }";
  std::string raw = m_.Invocation(Request(entry), Input(R"({"mode":"ok"})", ref_));
  // 13 is the length of {"mode":"ok"}; the replacement swaps in the spaced form after the
  // invocation has been written compactly.
  raw.replace(raw.find(R"({"mode":"ok"})"), 13, arguments);
  ResultView v = Run(e, raw);
  ASSERT_EQ(v.outcome, "passed") << Code(v) << (v.process ? v.process->stderrText : "");
  EXPECT_EQ(v.process->stdoutText, "--from-stdin\n");
  EXPECT_EQ(v.provenance.contentDigest, ref_.digest);
  EXPECT_EQ(v.provenance.cwd, m_.Project());
  EXPECT_EQ(v.provenance.metadata, (std::map<std::string, std::string>{
                                       {"adapter", "test.adapter@1.0.0"},
                                       {"capabilityPack", "test.workspace-adapter@1.0.0"},
                                       {"capabilityPackDigest", ref_.digest},
                                       {"entrypointDigest", testsupport::Sha256sum(entry)},
                                   }));
  // The grant's file scopes appear together with media.process, which Request added.
  EXPECT_EQ(v.provenance.scopes, (std::vector<std::string>{"files.output.create", "files.read", "media.process"}));
  ASSERT_EQ(v.artifacts.size(), 2u);
  EXPECT_EQ(v.artifacts[0].metadata.at("relativePath"), "arguments.json");
  // The saved arguments keep the spaces, so the bytes sent were never re-serialized on the way to
  // the adapter.
  EXPECT_EQ(testsupport::ReadFile(v.artifacts[0].LocalPath), arguments);
  EXPECT_EQ(v.artifacts[1].metadata.at("relativePath"), "result.json");
  EXPECT_EQ(v.artifacts[1].mime, "application/json");
}

TEST_F(CapabilityAdapters, ResultFileChecked) {
  struct Case {
    std::string mode;
    std::string outcome;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"bad", "blocked", "capability_result_invalid"},      // against the output schema
      {"link", "blocked", "capability_result_invalid"},     // a link to a valid file
      {"missing", "blocked", "capability_result_invalid"},  // none at all
      {"fail", "failed", ""},                               // a failed process is not checked
  };
  const std::string entry = RootOf(ref_) + "/bin/adapter";
  Engine e = NewTestEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ResultView v = Run(e, m_.Invocation(Request(entry), Input("{\"mode\":\"" + c.mode + "\"}", ref_)));
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(Code(v), c.code);
    // All three invalid-result modes share one message, so it does not say which of them occurred.
    if (c.code == "capability_result_invalid") {
      EXPECT_EQ(v.diagnostics[0].message,
                "capability result.json is missing, unsafe or does not match its registered schema");
    }
  }
}

TEST_F(CapabilityAdapters, PlanRefusalsSpendNothing) {
  const std::string entry = RootOf(ref_) + "/bin/adapter";
  grant::Request noScope = Request(entry);
  // The grant keeps only the file scopes and drops media.process, the pack's own scope.
  noScope.scopes = {"files.read", "files.output.create"};
  struct Case {
    std::string name;
    grant::Request request;
    std::string arguments;
    std::string outcome;
    std::string code;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"schema", Request(entry), R"({"mode":"other"})", "invalid", "invalid_workspace_scope",
       "capability-pack arguments do not match the registered schema"},
      {"scope", noScope, R"({"mode":"ok"})", "invalid", "invalid_workspace_scope",
       "capability-pack required scope is outside the execution grant"},
      {"executable", Request("/bin/sh"), R"({"mode":"ok"})", "invalid", "invalid_workspace_scope",
       "capability-pack executable is outside the execution grant"},
  };
  Engine e = NewTestEngine();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResultView v = Run(e, m_.Invocation(c.request, Input(c.arguments, ref_)));
    EXPECT_EQ(v.outcome, c.outcome);
    EXPECT_EQ(Code(v), c.code);
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].message, c.message);
  }
  // No replay directory was created, so no refused plan wrote any state.
  EXPECT_FALSE(fs::exists(m_.StateDir() + "/replay"));

  // A disabled pack: the store's own code, blocked; enabled again, the same invocation runs.
  const std::string raw = m_.Invocation(Request(entry), Input(R"({"mode":"ok"})", ref_));
  auto store = capabilitypack::NewManager(packDir_);
  // The same engine e is used across Disable and Enable, so each run has to see the store's
  // current state.
  ASSERT_TRUE(store->Disable(ref_));
  ResultView disabled = Run(e, raw);
  EXPECT_EQ(disabled.outcome, "blocked");
  EXPECT_EQ(Code(disabled), "pack_disabled");
  ASSERT_TRUE(store->Enable(ref_));
  EXPECT_EQ(Run(e, raw).outcome, "passed");

  // An engine without a pack store (a relative state directory and no pack directory).
  ResultView none = Run(NewTestEngine("state", ""), m_.Invocation(Request(entry), Input(R"({"mode":"ok"})", ref_)));
  EXPECT_EQ(none.outcome, "blocked");
  EXPECT_EQ(Code(none), "capability_store_unavailable");
  EXPECT_EQ(none.diagnostics[0].message, "capability-pack state is unavailable");
}

TEST_F(CapabilityAdapters, SystemInterpreterWithAPackProgram) {
  // The same pack with its script run as the program of the registered /bin/sh.
  auto m = capabilitypack::DecodeManifest(packtest::Slurp(kPackSource / "capability-pack.json"));
  ASSERT_TRUE(m);
  // A different id lets this pack install next to the one SetUp installed.
  m->id = "test.workspace-program";
  const std::string script = packtest::Slurp(kPackSource / "bin/adapter");
  std::string adapter = packtest::Slurp(kPackSource / "adapter.json");
  const std::string entry = R"("executable": {
        "path": "bin/adapter",)";
  const size_t at = adapter.find(entry);
  ASSERT_NE(at, std::string::npos);
  // The executable becomes /bin/sh with an empty digest, and the pack's script moves to "program".
  adapter.replace(at, entry.size(), R"("executable": {"path": "/bin/sh", "sha256": ""},
      "program": {
        "path": "bin/adapter",)");
  const fs::path source = fs::path(m_.Root()) / "program-pack";
  *m = packtest::WritePack(source, *m, {{"adapter.json", adapter}, {"bin/adapter", script, true}});
  const capabilitypack::Ref ref = Install(source, *m);
  const std::string program = RootOf(ref) + "/bin/adapter";

  // The grant names /bin/sh as its executable and ref, not ref_, as its capability.
  grant::Request r = Request("/bin/sh");
  r.capabilities = {ref};
  Engine e = NewTestEngine();
  ResultView v = Run(e, m_.Invocation(r, Input(R"({"mode":"ok"})", ref)));
  ASSERT_EQ(v.outcome, "passed") << Code(v) << (v.process ? v.process->stderrText : "");
  EXPECT_EQ(v.process->stdoutText, "--from-stdin\n");
  EXPECT_EQ(v.provenance.metadata.at("capabilityPack"), "test.workspace-program@1.0.0");
  // The entrypoint digest is that of the interpreter, while the installed program must be byte for
  // byte the pack's script.
  EXPECT_EQ(v.provenance.metadata.at("entrypointDigest"), testsupport::Sha256sum("/bin/sh"));
  EXPECT_EQ(base::DigestBytes(script), testsupport::Sha256sum(program));
}

}  // namespace
}  // namespace tarvinex::workspace
