/*
 * Builds the command tree over one CommandRuntime that every subcommand constructor receives by
 * reference. Persistent flags are bound to runtime fields, so parsing writes flag values straight
 * into rt, and the runtime must outlive the returned command. Fields the caller already filled
 * become the flag defaults, and computed defaults apply only to blank fields. The run subcommand
 * reads a request, builds the local action engine from rt, and writes its JSON result to rt's
 * stdout.
 */
#include <ostream>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/runtime.h"

namespace tarvinex::cli {
namespace {

// A computed default runs only when the runtime's field is blank; otherwise the field stands.
std::string defaultUnlessSet(const std::string& current, std::string (*compute)()) {
  // compute is not called at all when the field already holds a value.
  return base::IsBlank(current) ? compute() : current;
}

std::unique_ptr<cliparse::Command> newRunCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("run <spec-file|->", "执行严格、版本化的 verification ActionSpec");
  cmd->SetArgs(cliparse::ExactArgs(1));
  // TX_TRY returns early if reading the request or building the engine fails; otherwise whatever
  // result the engine produces, failing or not, goes to WriteResult.
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    TX_TRY(std::string request, rt.ReadRequest(ctx, args[0]));
    TX_TRY(localaction::Engine engine, rt.Engine());
    return WriteResult(ctx, *rt.stdoutStream, engine.ExecuteJSON(ctx, request));
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cliparse::Command> NewRootCommandWithRuntime(CommandRuntime& rt) {
  auto root = std::make_unique<cliparse::Command>("tarvinex", "枢霁生态的本机确定性动作层");
  // Usage and parse errors go to the runtime's stderr stream, keeping stdout for results.
  root->SetOutput(rt.stderrStream);
  root->SetArgs(cliparse::NoArgs());
  auto& f = root->PersistentFlags();
  f.StringFlag("artifact-dir", &rt.artifactDir, defaultUnlessSet(rt.artifactDir, DefaultArtifactDir), "本机工件暂存目录");
  // Flags without a computed default keep whatever the runtime held, possibly empty, until given
  // on the command line.
  f.StringFlag("execution-policy", &rt.policyPath, rt.policyPath, "本机 ExecutionPolicy JSON（workspace/runbook 必需）");
  f.StringFlag("workspace-state-dir", &rt.stateDir, defaultUnlessSet(rt.stateDir, DefaultWorkspaceStateDir),
               "workspace replay、审计与隔离输出目录");
  f.StringFlag("runbook-state-dir", &rt.runbookStateDir, defaultUnlessSet(rt.runbookStateDir, DefaultRunbookStateDir),
               "固定 runbook 幂等、回退点与审计目录");
  f.StringFlag("capability-store-dir", &rt.capabilityStoreDir,
               defaultUnlessSet(rt.capabilityStoreDir, DefaultCapabilityStoreDir), "项目能力包 registry 与不可变内容目录");
  f.StringFlag("platform-state-dir", &rt.platformStateDir,
               defaultUnlessSet(rt.platformStateDir, DefaultPlatformStateDir), "平台登录状态目录");
  f.StringFlag("signing-key", &rt.signingKeyFile, rt.signingKeyFile, "本机签名密钥文件（grant 与本机套餐调用使用）");
  f.StringFlag("account-base-url", &rt.accountBaseURL, rt.accountBaseURL, "枢霁账号服务地址");
  f.StringFlag("media-base-url", &rt.mediaBaseURL, rt.mediaBaseURL, "枢霁媒体服务地址");

  root->AddCommand(NewVersionCommand(rt));
  root->AddCommand(NewCapabilitiesCommand(rt));
  root->AddCommand(NewEnvCommand(rt));
  root->AddCommand(newRunCommand(rt));
  root->AddCommand(NewEvidenceCommand(rt));
  root->AddCommand(NewCapabilityCommand(rt));
  root->AddCommand(NewCredentialCommand(rt));
  root->AddCommand(NewProviderCommand(rt));
  root->AddCommand(NewGrantCommand(rt));
  root->AddCommand(NewRunbookCommand(rt));
  root->AddCommand(NewAuthCommand(rt));
  root->AddCommand(NewMediaCommand(rt));
  root->AddCommand(NewVoiceCommand(rt));
  root->AddCommand(NewMCPCommand(rt));
  root->AddCommand(NewWorkspaceCommand(rt));
  return root;
}

}  // namespace tarvinex::cli
