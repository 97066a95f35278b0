// runbook apply and runbook rollback: the registered runbook from a request file.

#include "cli/commands.h"

namespace tarvinex::cli {
namespace {

// Apply and rollback differ only in word, help text and tool name; tool is copied into the
// handler, and the runbook engine is always built with "cli".
std::unique_ptr<cliparse::Command> newRunbookToolCommand(CommandRuntime& rt, std::string_view word,
                                                         std::string_view shortText, std::string tool) {
  auto cmd = std::make_unique<cliparse::Command>(std::string(word) + " <request-file|->", std::string(shortText));
  cmd->SetArgs(cliparse::ExactArgs(1));
  cmd->SetHandler([&rt, tool](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    TX_TRY(std::string request, rt.ReadRequest(ctx, args[0]));
    TX_TRY(runbook::Engine engine, rt.RunbookEngine("cli"));
    return WriteResult(ctx, *rt.stdoutStream, engine.ExecuteJSON(ctx, request, tool));
  });
  return cmd;
}

}  // namespace

// The group itself has no handler; only its two subcommands run anything.
std::unique_ptr<cliparse::Command> NewRunbookCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("runbook", "执行登记、版本化且可回退的固定变更");
  group->AddCommand(newRunbookToolCommand(rt, "apply", "按独立变更授权执行固定 runbook", std::string(runbook::kToolApply)));
  group->AddCommand(
      newRunbookToolCommand(rt, "rollback", "按独立回退授权消费登记回退点", std::string(runbook::kToolRollback)));
  return group;
}

}  // namespace tarvinex::cli
