#include "localaction/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/digest.h"
#include "testsupport/peers.h"

namespace tarvinex::localaction {
namespace {

// Supplies a default tool when none is given, because NewEngine refuses a blank name or version.
Engine MakeEngine(EngineOptions o = {}) {
  if (o.tool.name.empty()) o.tool = Tool{.name = "tarvinex", .version = "0.8.4", .build = "c@d"};
  auto e = NewEngine(std::move(o));
  EXPECT_TRUE(e) << e.error().Message();
  return *e;
}

// Its descriptor reports the runtime as unavailable with the reason "fake is off", and every Run
// fails with "browser_missing".
class FakeBrowser : public BrowserRuntime {
 public:
  BrowserRuntimeDescriptor Descriptor() override { return {"d", "1", "b", false, "fake is off"}; }
  base::Expected<BrowserRuntimeResponse> Run(const base::Context&, const BrowserRuntimeRequest&) override {
    return base::Fail(NewBrowserRuntimeError("browser_missing", false));
  }
};

// Builds a minimal request without a target; the browser test inserts one where needed.
std::string Spec(const std::string& action, const std::string& inputs = "{}") {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"s","version":"1.0.0"},"action":{"id":")" +
         action + R"(","version":"v1"},"inputs":)" + inputs + "}";
}

TEST(Engine, Construction) {
  struct Case {
    Tool tool;
    std::string iface;
    std::string err;
    std::string want;
  };
  // Covers both accepted interfaces, the empty default, a case mismatch and blank tool fields.
  const std::vector<Case> cases = {
      {{"tarvinex", "1", ""}, "", "", "cli"},
      {{"tarvinex", "1", ""}, "mcp", "", "mcp"},
      {{"tarvinex", "1", ""}, "CLI", "unsupported interface \"CLI\"", ""},
      {{" ", "1", ""}, "", "tool name and version are required", ""},
      {{"tarvinex", "\t", ""}, "", "tool name and version are required", ""},
  };
  for (const auto& c : cases) {
    auto e = NewEngine(EngineOptions{.tool = c.tool, .interface = c.iface});
    if (c.err.empty()) {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->Interface(), c.want);
    } else {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error().Message(), c.err);
    }
  }
}

TEST(Engine, CapabilityRows) {
  const std::vector<std::string> order = {"artifacts.upload", "browser.baseline", "browser.browse", "browser.capture",
                                          "browser.check", "browser.extract", "browser.visual-diff", "env.probe",
                                          "files.collect", "files.manifest", "workspace.snapshot"};
  struct Case {
    std::shared_ptr<BrowserRuntime> runtime;
    std::string dir;
    std::string reason;
  };
  // The reason depends on which part is missing. Without a runtime, the runtime reason wins even
  // with a directory set. With a runtime but a blank directory, the directory reason applies. With
  // both present, the descriptor's own reason appears.
  const std::vector<Case> cases = {
      {nullptr, "", "supported browser runtime is unavailable"},
      {nullptr, "/tmp/a", "supported browser runtime is unavailable"},
      {std::make_shared<FakeBrowser>(), " ", "browser scratch and artifact directory is unavailable"},
      {std::make_shared<FakeBrowser>(), "/tmp/a", "fake is off"},
  };
  for (const auto& c : cases) {
    auto rows = MakeEngine({.interface = "mcp", .artifactDir = c.dir, .browserRuntime = c.runtime}).Capabilities();
    ASSERT_EQ(rows.size(), order.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      EXPECT_EQ(rows[i].id, order[i]);
      // Every row lists only the interface the engine was built with.
      EXPECT_EQ(rows[i].interfaces, std::vector<std::string>{"mcp"});
      EXPECT_EQ(rows[i].version, "v1");
      if (rows[i].domain == "browser") {
        EXPECT_FALSE(rows[i].available);
        EXPECT_EQ(rows[i].reason, c.reason);
      } else {
        EXPECT_TRUE(rows[i].available);
      }
    }
  }
}

TEST(Engine, InvalidRequests) {
  Engine e = MakeEngine();
  // An empty request fails decoding and goes through invalidResult with a request target.
  auto empty = e.ExecuteJSON(base::Context::Background(), "").View();
  const std::string zeroDigest = "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  EXPECT_EQ(empty.outcome, "invalid");
  EXPECT_EQ(empty.target.kind, "request");
  EXPECT_EQ(empty.target.id, zeroDigest);
  // The target id is already a digest, so invalidResult reuses it as the spec digest.
  EXPECT_EQ(empty.provenance.specDigest, zeroDigest);
  EXPECT_EQ(empty.provenance.source, "request");
  // "v0" comes from kInvalidSpecRef, showing the placeholder reference was used.
  EXPECT_EQ(empty.spec.actionVersion, "v0");
  ASSERT_EQ(empty.diagnostics.size(), 1u);
  EXPECT_EQ(empty.diagnostics[0].code, "invalid_spec");

  // A default Spec with an unsupported apiVersion fails in Execute's encode-and-decode round trip.
  localaction::Spec bad;
  bad.apiVersion = "tarvinex.localaction/v2";
  auto viaExecute = e.Execute(base::Context::Background(), bad).View();
  EXPECT_EQ(viaExecute.target.id, "invalid");
  // Through Execute the target id is the literal "invalid", so the spec digest is the digest of
  // that text.
  EXPECT_EQ(viaExecute.provenance.specDigest, base::DigestBytes("invalid"));
  EXPECT_EQ(viaExecute.diagnostics[0].message, "unsupported apiVersion \"tarvinex.localaction/v2\"");
}

TEST(Engine, RunIdsAndBrowserActions) {
  // The id with a space fails validation, so execute substitutes a random one; "local-" plus 32
  // hex digits is 38 characters.
  Engine e = MakeEngine({.runIdSource = [] { return std::string("has space"); }});
  const std::string env =
      R"("environment":{"viewport":{"width":800,"height":600},"locale":"en-US","timezone":"UTC","animations":"disabled","lazyLoad":"eager","fonts":"monospace","randomness":"fixed"},"steps":[])";
  const std::vector<std::pair<std::string, std::string>> specs = {
      {"browser.browse", "{" + env + "}"},
      {"browser.check",
       "{" + env +
           R"(,"suite":"web-quality-v1","checks":[{"id":"n","kind":"a11y.name","selector":"h1"},{"id":"h","kind":"a11y.hit-area","selector":"a","minimumAreaPx2":576},{"id":"c","kind":"contrast.text","selector":"p","minimumMilliRatio":4500},{"id":"d","kind":"budget.dom-nodes","maximum":1500}]})"},
      {"browser.visual-diff",
       "{" + env +
           R"(,"baseline":{"id":"b","version":"1.0.0","manifestSha256":"sha256:)" + std::string(64, 'a') +
           R"("},"pageVersion":"1.0.0","selector":"main","pixelThreshold":0,"maxChangedPixels":0,"maxChangedRatioPpm":0})"},
  };
  for (const auto& [action, inputs] : specs) {
    std::string request = Spec(action, inputs);
    // The target is placed just before "inputs", as browser specs require one.
    request.insert(request.rfind(R"(,"inputs":)"), R"(,"target":{"url":"https://e.test/"})");
    auto v = e.ExecuteJSON(base::Context::Background(), request).View();
    EXPECT_EQ(v.outcome, "blocked") << action;
    EXPECT_TRUE(v.runId.starts_with("local-") && v.runId.size() == 38) << v.runId;
    ASSERT_EQ(v.diagnostics.size(), 1u);
    // A visual diff looks for its baseline before it asks for a browser.
    if (action == "browser.visual-diff") {
      EXPECT_EQ(v.diagnostics[0].code, "baseline_unavailable");
      EXPECT_EQ(v.diagnostics[0].message, "baseline is unavailable");
    } else {
      EXPECT_EQ(v.diagnostics[0].code, "browser_missing");
      EXPECT_EQ(v.diagnostics[0].message, "a supported browser runtime is unavailable");
    }
    EXPECT_TRUE(v.diagnostics[0].retryable);
    // The spec digest is taken over the exact request text, including the inserted target.
    EXPECT_EQ(v.provenance.specDigest, base::DigestBytes(request));
    EXPECT_EQ(v.spec.actionId, action);
    EXPECT_EQ(v.environment.at("os"), "linux");
  }
}

// Stand-in tools on a private PATH.
class EnvProbe : public ::testing::Test {
 protected:
  // Writes an executable shell script that stands in for a tool on the private PATH.
  void Tool(const std::string& name, const std::string& body) {
    auto p = dir_.Path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  ResultView Probe(const std::string& inputs) {
    return MakeEngine().ExecuteJSON(base::Context::Background(), Spec("env.probe", inputs)).View();
  }
  testsupport::TempDir dir_;
  // PATH holds only the temporary directory, so only the scripts written here can be found; no C++
  // compiler script exists, hence "missing".
  testsupport::ScopedEnv path_{"PATH", dir_.Path().c_str()};
};

TEST_F(EnvProbe, FoundFailingMissingAndHanging) {
  // The expected value shows leading spaces dropped, trailing spaces kept, and stderr appended
  // after a newline.
  Tool("git", "echo '  git version 9.9.9  '; echo warn >&2");
  // A non-zero exit marks the tool unavailable, and the diagnostic carries the exit status.
  Tool("node", "echo boom; exit 3");
  // Starts a background sleep, records its pid, then hangs, so the probe's deadline expires while
  // a grandchild is still running.
  Tool("chromium", "/bin/sleep 30 &\necho $! > '" + (dir_.Path() / "grandchild").string() + "'\n/bin/sleep 30");
  auto v = Probe("{}");
  EXPECT_EQ(v.outcome, "passed");
  EXPECT_EQ(v.environment.at("runtime.git"), "git version 9.9.9  \nwarn");
  EXPECT_EQ(v.environment.at("runtime.node"), "unavailable");
  EXPECT_EQ(v.environment.at("runtime.cxx"), "missing");
  EXPECT_EQ(v.environment.at("runtime.browser"), "unavailable");
  // Fifteen rows are the eleven engine rows plus the four probes; they are strictly ordered by id.
  ASSERT_EQ(v.capabilities.size(), 15u);
  for (size_t i = 1; i < v.capabilities.size(); ++i) EXPECT_LT(v.capabilities[i - 1].id, v.capabilities[i].id);
  std::map<std::string, Capability> rows;
  for (const auto& c : v.capabilities) rows[c.id] = c;
  EXPECT_TRUE(rows["runtime.git"].available);
  EXPECT_EQ(rows["runtime.node"].reason, "version probe failed");
  EXPECT_EQ(rows["runtime.cxx"].reason, "not installed or unavailable on PATH");
  EXPECT_EQ(rows["runtime.browser"].reason, "version probe failed");
  // Diagnostics in probe order: browser, cxx, node.
  ASSERT_EQ(v.diagnostics.size(), 3u);
  EXPECT_EQ(v.diagnostics[0].code, "capability_probe_failed");
  EXPECT_EQ(v.diagnostics[0].message, "browser: context deadline exceeded");
  EXPECT_TRUE(v.diagnostics[0].retryable);
  EXPECT_EQ(v.diagnostics[1].code, "capability_missing");
  EXPECT_EQ(v.diagnostics[1].message, "cxx is unavailable");
  EXPECT_FALSE(v.diagnostics[1].retryable);
  EXPECT_EQ(v.diagnostics[2].message, "node: exit status 3");

  // The hanging tool's background child went down with it.
  std::ifstream pidFile(dir_.Path() / "grandchild");
  pid_t grandchild = 0;
  pidFile >> grandchild;
  ASSERT_GT(grandchild, 0);
  bool gone = false;
  // Polls at most 50 times, 20 ms apart, about one second in all. The grandchild counts as gone
  // once its /proc entry is unreadable or its state is zombie.
  for (int i = 0; i < 50 && !gone; ++i) {
    std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
    std::string pid, comm, state;
    gone = !(stat >> pid >> comm >> state) || state == "Z";
    if (!gone) ::usleep(20000);
  }
  EXPECT_TRUE(gone);
}

TEST_F(EnvProbe, InvalidInputs) {
  struct Case {
    std::string inputs;
    std::string code;
    std::string message;
  };
  // Duplicate and unknown tool names both end the run as invalid, with no capabilities reported.
  const std::vector<Case> cases = {
      {R"({"tools":["git","git"]})", "invalid_probe", "unregistered or duplicate probe \"git\""},
      {R"({"tools":["python"]})", "invalid_probe", "unregistered or duplicate probe \"python\""},
  };
  for (const auto& c : cases) {
    auto v = Probe(c.inputs);
    EXPECT_EQ(v.outcome, "invalid");
    ASSERT_EQ(v.diagnostics.size(), 1u);
    EXPECT_EQ(v.diagnostics[0].code, c.code);
    EXPECT_EQ(v.diagnostics[0].message, c.message);
    EXPECT_TRUE(v.capabilities.empty());
  }
}

// Uses the real PATH, so git must be installed. One probed tool adds one row to the eleven engine
// rows, giving 12.
TEST(EnvProbeSmoke, RealGit) {
  auto v = MakeEngine().ExecuteJSON(base::Context::Background(), Spec("env.probe", R"({"tools":["git"]})")).View();
  EXPECT_EQ(v.outcome, "passed");
  EXPECT_TRUE(v.environment.at("runtime.git").starts_with("git version ")) << v.environment.at("runtime.git");
  EXPECT_EQ(v.capabilities.size(), 12u);
}

}  // namespace
}  // namespace tarvinex::localaction
