// The runbook commands through the installed program on real directories, and the builder the
// capability report and the agent server share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "base/process.h"
#include "cli/runtime.h"
#include "json/reader.h"
#include "runbook/testing.h"

namespace tarvinex::cli {
namespace {

using runbook::testing::World;

TEST(RunbookBuilder, EngineFromTheRootFlags) {
  World w;
  CommandRuntime rt;
  rt.policyPath = w.PolicyPath();
  rt.runbookStateDir = w.stateDir.string();
  auto engine = rt.RunbookEngine("cli");
  ASSERT_TRUE(engine) << engine.error().Message();
  auto row = engine->Capability("runbook.rollback");
  EXPECT_TRUE(row.available);
  EXPECT_EQ(row.interfaces, std::vector<std::string>{"cli"});
  // The builder reads nothing and creates nothing.
  EXPECT_FALSE(std::filesystem::exists(w.stateDir));
  rt.runbookStateDir = "relative";
  EXPECT_FALSE(rt.RunbookEngine("mcp")->Capability("runbook.apply").available);
  auto bad = rt.RunbookEngine("http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "runbook interface must be cli or mcp");
}

}  // namespace
}  // namespace tarvinex::cli
