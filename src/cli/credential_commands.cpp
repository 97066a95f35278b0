// The credential group: `guide` prints the secret-free document that names the environment
// variable carrying a handle's secret. No secret is read, stored or printed.

#include "cli/commands.h"
#include "provider/credential.h"

namespace tarvinex::cli {
namespace {

std::unique_ptr<cliparse::Command> newGuideCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("guide <opaque-handle>", "输出不含 secret 的进程级凭据绑定指引");
  cmd->SetArgs(cliparse::ExactArgs(1));
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    TX_TRY(provider::CredentialGuide guide, provider::EnvironmentCredentialGuide(args[0]));
    TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, guide));
    return 0;
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cliparse::Command> NewCredentialCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("credential", "查看外部账号凭据的安全绑定方式");
  group->AddCommand(newGuideCommand(rt));
  return group;
}

}  // namespace tarvinex::cli
