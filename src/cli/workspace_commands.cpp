// The workspace group: governed execution of one workspace invocation from a request file.

#include "cli/commands.h"

namespace tarvinex::cli {
namespace {

// One row per subcommand: the word typed, its help text, and the tool name the engine receives.
struct workspaceSubcommand {
  const char* word;
  const char* shortText;
  std::string_view tool;
};

constexpr workspaceSubcommand kWorkspaceSubcommands[] = {
    {"process", "运行授权范围内的无 shell 进程", workspace::kToolProcess},
    {"script", "运行摘要固定的项目脚本", workspace::kToolScript},
    {"adapter", "调用摘要固定的登记 adapter", workspace::kToolAdapter},
    {"provider", "调用授权且摘要固定的外部媒体 provider", workspace::kToolProvider},
};

}  // namespace

std::unique_ptr<cliparse::Command> NewWorkspaceCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("workspace", "在 ExecutionGrant 下执行项目工作");
  for (const auto& sub : kWorkspaceSubcommands) {
    auto cmd = std::make_unique<cliparse::Command>(std::string(sub.word) + " <request-file|->", sub.shortText);
    cmd->SetArgs(cliparse::ExactArgs(1));
    // The tool name is copied so the handler owns it. rt is captured by reference and must outlive
    // the command tree.
    const std::string tool(sub.tool);
    cmd->SetHandler([&rt, tool](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
      // TX_TRY returns early on error, so a request that cannot be read fails before an engine is
      // built.
      TX_TRY(std::string request, rt.ReadRequest(ctx, args[0]));
      TX_TRY(workspace::Engine engine, rt.WorkspaceEngine("cli"));
      // Any subcommand accepts any request text; passing tool lets the engine reject an invocation
      // made for another entry point.
      return WriteResult(ctx, *rt.stdoutStream, engine.ExecuteJSON(ctx, request, tool));
    });
    group->AddCommand(std::move(cmd));
  }
  return group;
}

}  // namespace tarvinex::cli
