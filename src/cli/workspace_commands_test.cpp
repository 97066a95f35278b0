// The workspace commands and `capabilities` through the installed program, with real grants and
// the real bwrap: a passed run, a failure, replay (also eight processes at once), a policy
// without the sandbox backend, and the capability report.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "capabilitypack/store_testing.h"
#include "json/bind.h"
#include "json/reader.h"
#include "testsupport/peers.h"
#include "workspace/engine_testing.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using workspace::testing::Machine;

const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

class WorkspaceCommands : public ::testing::Test {
 protected:
  // The global flags come before the subcommand and point every store at the machine's root. The
  // environment is reduced to HOME and PATH.
  base::ProcessOptions Options(std::vector<std::string> args) const {
    base::ProcessOptions o;
    o.path = kProgram;
    o.argv = {kProgram, "--execution-policy", m_.PolicyPath(), "--workspace-state-dir", m_.StateDir(),
              "--runbook-state-dir", m_.Root() + "/runbook", "--capability-store-dir", m_.Root() + "/packs"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = std::vector<std::string>{"HOME=" + m_.Root() + "/home", "PATH=/usr/bin:/bin"};
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  // If the program cannot start, the failure is recorded and an empty result is returned, so the
  // checks fail instead of crashing.
  base::ProcessResult Run(std::vector<std::string> args) const {
    auto r = base::RunProcess(base::Context::Background(), Options(std::move(args)));
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : base::ProcessResult{};
  }

  std::string Write(const std::string& name, const std::string& bytes) const {
    const std::string path = m_.Root() + "/" + name;
    std::ofstream(path, std::ios::trunc) << bytes;
    return path;
  }

  static json::Value Doc(const base::ProcessResult& r) {
    auto v = json::Parse(r.stdoutData);
    EXPECT_TRUE(v) << r.stdoutData << r.stderrData;
    return v ? *v : json::Value{};
  }

  // Returns an empty string when there are no diagnostics or the first one has no code.
  static std::string Code(const base::ProcessResult& r) {
    const json::Value d = Doc(r);
    const json::Value* diags = d.Find("diagnostics");
    if (diags == nullptr || diags->items.empty()) return "";
    const json::Value* code = diags->items[0].Find("code");
    return code == nullptr ? "" : code->text;
  }

  Machine m_;
};

// Order matters: the passing invocation runs, the failing one exits 1 and carries the process's
// exit code 3, and the passing invocation sent again is replayed with exit 2.
TEST_F(WorkspaceCommands, ProcessOutcomesAndReplay) {
  const std::string passing = Write(
      "pass.json", m_.Invocation(m_.Request(workspace::kToolProcess),
                                 m_.ShellInput("echo hi > \"$TARVINEX_OUTPUT_DIR/report.json\"")));
  const std::string failing =
      Write("fail.json", m_.Invocation(m_.Request(workspace::kToolProcess), m_.ShellInput("exit 3")));

  auto r = Run({"workspace", "process", passing});
  EXPECT_EQ(r.exitCode, 0) << r.stdoutData << r.stderrData;
  const json::Value doc = Doc(r);
  EXPECT_EQ(doc.Find("outcome")->text, "passed");
  EXPECT_EQ(doc.Find("provenance")->Find("sandbox")->text, "linux-bwrap-v1");
  // The result document is exactly one line.
  EXPECT_EQ(r.stdoutData.find('\n'), r.stdoutData.size() - 1);

  r = Run({"workspace", "process", failing});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Doc(r).Find("process")->Find("exitCode")->text, "3");

  r = Run({"workspace", "process", passing});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(Code(r), "invocation_replayed");

  // Sent to another entry point, the invocation is refused before anything runs.
  for (const char* sub : {"script", "adapter", "provider"}) {
    r = Run({"workspace", sub, failing});
    EXPECT_EQ(r.exitCode, 3) << sub;
    EXPECT_EQ(Code(r), "invalid_workspace_request") << sub;
  }
  // Reading the request fails before any engine runs, so nothing is written to standard output.
  r = Run({"workspace", "process", m_.Root() + "/missing.json"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutData, "");
}

// With no sandbox backend the run is refused. After the policy adds bwrap, the same invocation
// passes, so the refusal did not count as a run for replay.
TEST_F(WorkspaceCommands, BackendAddedLater) {
  m_.WritePolicy({});
  const std::string file =
      Write("inv.json", m_.Invocation(m_.Request(workspace::kToolProcess), m_.ShellInput("true")));
  auto r = Run({"workspace", "process", file});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(Code(r), "sandbox_unavailable");
  m_.WritePolicy({"linux-bwrap-v1"});
  r = Run({"workspace", "process", file});
  EXPECT_EQ(r.exitCode, 0) << r.stdoutData;
}

// Eight processes send one invocation at once; the 0.2-second sleep keeps the first run going
// while the others start. Exactly one passes and seven are replayed.
TEST_F(WorkspaceCommands, EightAtOnceRunOnce) {
  const std::string file =
      Write("inv.json", m_.Invocation(m_.Request(workspace::kToolProcess), m_.ShellInput("sleep 0.2")));
  std::vector<base::Child> children;
  for (int i = 0; i < 8; ++i) {
    auto c = base::StartProcess(base::Context::Background(), Options({"workspace", "process", file}));
    ASSERT_TRUE(c) << c.error().Message();
    children.push_back(std::move(*c));
  }
  int passed = 0, replayed = 0;
  for (auto& c : children) {
    base::ProcessResult r = c.Wait(base::Context::Background());
    if (r.exitCode == 0) ++passed;
    if (r.exitCode == 2 && Code(r) == "invocation_replayed") ++replayed;
  }
  EXPECT_EQ(passed, 1);
  EXPECT_EQ(replayed, 7);
}

TEST_F(WorkspaceCommands, Capabilities) {
  // The rows hold pointers into doc, so they are rebuilt each time doc is reassigned.
  auto rows = [](const json::Value& doc) {
    std::vector<std::pair<std::string, const json::Value*>> out;
    for (const auto& row : doc.Find("capabilities")->items) out.emplace_back(row.Find("id")->text, &row);
    return out;
  };
  const std::vector<std::string> governed = {"workspace.process.run", "workspace.script.run",
                                             "workspace.adapter.call", "workspace.provider.call",
                                             "runbook.apply", "runbook.rollback"};

  // No policy: every governed row unavailable with its reason, exit 0.
  fs::remove(m_.PolicyPath());
  auto r = Run({"capabilities"});
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  json::Value doc = Doc(r);
  EXPECT_EQ(doc.Find("profile")->text, "verification");
  EXPECT_EQ(doc.Find("interface")->text, "cli");
  EXPECT_EQ(doc.Find("tool")->Find("name")->text, "tarvinex");
  EXPECT_TRUE(doc.Find("capabilityPacks")->IsArray());
  EXPECT_TRUE(doc.Find("capabilityPacks")->items.empty());
  ASSERT_EQ(doc.Find("runbooks")->items.size(), 1u);
  auto list = rows(doc);
  // The six governed rows are the last in the list. Row i sits at list.size() - 6 + i.
  ASSERT_GE(list.size(), governed.size());
  for (size_t i = 0; i < governed.size(); ++i) {
    const auto& [id, row] = list[list.size() - governed.size() + i];
    EXPECT_EQ(id, governed[i]);
    EXPECT_FALSE(row->Find("available")->boolean) << id;
    // The first four governed rows are workspace tools; the last two are runbook ones, each with
    // its own reason.
    EXPECT_EQ(row->Find("reason")->text, i < 4 ? "workspace_policy_or_sandbox_unavailable"
                                              : "runbook_policy_or_state_unavailable")
        << id;
  }

  // A policy with the backend: the workspace rows are available.
  m_.WritePolicy({"linux-bwrap-v1"});
  r = Run({"capabilities"});
  ASSERT_EQ(r.exitCode, 0);
  doc = Doc(r);
  list = rows(doc);
  // Only the four workspace rows become available; the runbook rows are not checked here.
  for (size_t i = 0; i < 4; ++i) {
    const auto& [id, row] = list[list.size() - governed.size() + i];
    EXPECT_TRUE(row->Find("available")->boolean) << id;
    EXPECT_EQ(row->Find("reason"), nullptr) << id;
  }

  // A relative pack store: the pack manager refuses it before anything is written.
  base::ProcessOptions o = Options({"--capability-store-dir", "packs", "capabilities"});
  auto bad = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->exitCode, 3);
  EXPECT_EQ(bad->stdoutData, "");
  EXPECT_FALSE(bad->stderrData.empty());
}

// The test adapter pack installed and enabled in the command's pack store: `workspace adapter`
// runs it, `capabilities` lists it.
TEST_F(WorkspaceCommands, AdapterFromAnInstalledPack) {
  namespace packtest = capabilitypack::packtest;
  const fs::path source = fs::path(TARVINEX_SOURCE_DIR) / "src/workspace/testdata/adapter-pack";
  auto manifest = capabilitypack::DecodeManifest(packtest::Slurp(source / "capability-pack.json"));
  ASSERT_TRUE(manifest);
  auto store = capabilitypack::NewManager(m_.Root() + "/packs");
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Install(packtest::InstallOf(source, *manifest, true)));
  const capabilitypack::Ref ref = packtest::RefOf(*manifest);
  auto resolved = store->ResolveEnabled(ref);
  ASSERT_TRUE(resolved);

  grant::Request req = m_.Request(workspace::kToolAdapter);
  req.scopes.push_back("media.process");
  req.capabilities = {ref};
  // The adapter executable is named by its canonical path inside the resolved pack root.
  req.executables = {{fs::canonical(resolved->Root).string() + "/bin/adapter", ""}};
  const std::string file = Write(
      "adapter.json", m_.Invocation(req, "{\"cwd\":" + *json::Marshal(m_.Project()) + ",\"capability\":" +
                                             *json::Marshal(ref) + ",\"arguments\":{\"mode\":\"ok\"}}"));
  auto r = Run({"workspace", "adapter", file});
  EXPECT_EQ(r.exitCode, 0) << r.stdoutData << r.stderrData;
  const json::Value doc = Doc(r);
  EXPECT_EQ(doc.Find("outcome")->text, "passed");
  EXPECT_EQ(doc.Find("provenance")->Find("metadata")->Find("capabilityPack")->text, "test.workspace-adapter@1.0.0");
  // The test adapter's passing run produces two artifacts.
  EXPECT_EQ(doc.Find("artifacts")->items.size(), 2u);

  r = Run({"capabilities"});
  ASSERT_EQ(r.exitCode, 0);
  const json::Value report = Doc(r);
  const json::Value* packs = report.Find("capabilityPacks");
  ASSERT_EQ(packs->items.size(), 1u);
  EXPECT_EQ(packs->items[0].Find("id")->text, "test.adapter");
  // The report's pack digest is the digest of the ref used for the grant.
  EXPECT_EQ(packs->items[0].Find("pack")->Find("digest")->text, ref.digest);
}

}  // namespace
}  // namespace tarvinex::cli
