// The engine in process against real directories: construction, capability rows, the registry,
// and the endings of both stage sequences with what they leave on disk.

#include "runbook/engine.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/digest.h"
#include "runbook/testing.h"

namespace tarvinex::runbook {
namespace {

using testing::ReadAll;
using testing::World;
using testing::WriteFile;

const localaction::Tool kTool{.name = "tarvinex", .version = "0.8.4", .build = "abc@2026-01-01"};

TEST(EngineTest, NewEngineRefusesIdentityAndInterface) {
  struct Case {
    localaction::Tool tool;
    std::string interface;
    std::string want;  // empty: built
  };
  const Case cases[] = {
      {kTool, "cli", ""},
      {kTool, "mcp", ""},
      {kTool, "", "runbook interface must be cli or mcp"},
      {kTool, "CLI", "runbook interface must be cli or mcp"},
      {{.name = " ", .version = "1"}, "cli", "tool name and version are required"},
      {{.name = "t", .version = ""}, "cli", "tool name and version are required"},
  };
  for (const auto& c : cases) {
    auto e = NewEngine(c.tool, c.interface, "/p", "/s");
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.interface;
    } else {
      ASSERT_FALSE(e) << c.interface;
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

TEST(EngineTest, CapabilityRows) {
  World w;
  struct Case {
    std::string policy, state, id;
    bool available;
  };
  const std::string missing = (w.tmp.Path() / "missing.json").string();
  const Case cases[] = {
      {w.PolicyPath(), w.stateDir.string(), "runbook.apply", true},
      {w.PolicyPath(), w.stateDir.string(), "runbook.rollback", true},
      {w.PolicyPath(), w.stateDir.string(), "runbook.other", false},
      {missing, w.stateDir.string(), "runbook.apply", false},
      {w.PolicyPath(), "relative/state", "runbook.apply", false},
      {w.PolicyPath(), "", "runbook.rollback", false},
  };
  for (const auto& c : cases) {
    auto e = NewEngine(kTool, "mcp", c.policy, c.state);
    ASSERT_TRUE(e);
    auto row = e->Capability(c.id);
    EXPECT_EQ(row.id, c.id);
    EXPECT_EQ(row.version, "v1");
    EXPECT_EQ(row.domain, "runbook");
    EXPECT_EQ(row.profile, "verification");
    EXPECT_EQ(row.interfaces, std::vector<std::string>{"mcp"});
    EXPECT_EQ(row.available, c.available) << c.policy << " " << c.state << " " << c.id;
    EXPECT_EQ(row.reason, c.available ? "" : "runbook_policy_or_state_unavailable");
  }
  // No write-root ceiling: still listed as available.
  w.policy.writeRootCeilings.clear();
  w.WritePolicy();
  EXPECT_TRUE(NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string())->Capability("runbook.apply").available);
}

TEST(EngineTest, RegisteredDefinitionsAreACopy) {
  auto defs = RegisteredDefinitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(json::Marshal(defs).value(),
            R"([{"id":"local.file.replace","version":"1.0.0","applyTool":"runbook.apply","rollbackTool":"runbook.rollback","stages":[{"id":"survey","action":"file.inspect@v1"},{"id":"backup","action":"file.backup@v1"},{"id":"validate","action":"file.replace.validate@v1"},{"id":"change","action":"file.replace.atomic@v1"},{"id":"verify","action":"file.digest.verify@v1"},{"id":"rollback","action":"file.rollback.restore@v1"}]}])");
  defs[0].stages.clear();
  defs[0].id = "changed";
  EXPECT_EQ(RegisteredDefinitions()[0].stages.size(), 6u);
  EXPECT_EQ(RegisteredDefinitions()[0].id, "local.file.replace");
}

TEST(EngineTest, ApplyThenRollbackRestoresBytesAndMode) {
  World w;
  const mode_t old = ::umask(077);
  WriteFile(w.Target(), "old content\n", 0640);
  const base::Time now = base::Time::Now();
  auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string());
  ASSERT_TRUE(engine);
  auto applied = engine->ExecuteJSON(base::Context::Background(),
                                     w.Build(w.Apply(now, "old content\n", "new content\n")), "runbook.apply");
  auto view = applied.View();
  ASSERT_EQ(view.outcome, "passed") << applied.MarshalJSON().value_or("zero result");
  EXPECT_EQ(ReadAll(w.Target()), "new content\n");
  struct stat st {};
  ASSERT_EQ(::stat(w.Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(view.artifacts.size(), 1u);
  const std::string point = view.artifacts[0].artifactId;

  auto rolled = engine->ExecuteJSON(base::Context::Background(), w.Build(w.Rollback(now, point, "key-2")),
                                    "runbook.rollback");
  EXPECT_EQ(rolled.View().outcome, "passed") << rolled.MarshalJSON().value_or("zero result");
  EXPECT_EQ(ReadAll(w.Target()), "old content\n");
  ASSERT_EQ(::stat(w.Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(old);
}

}  // namespace
}  // namespace tarvinex::runbook
