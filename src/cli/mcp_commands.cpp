// The mcp group: `mcp serve` puts the agent server on standard input and output.

#include "base/text.h"
#include "cli/commands.h"
#include "mcp/server.h"
#include "platform/error.h"
#include "runbook/documents.h"
#include "runbook/engine.h"
#include "workspace/engine.h"

namespace tarvinex::cli {
namespace {

// The interface name passed to every engine built for serving.
constexpr std::string_view kInterface = "mcp";

// Moves the engine into one shared const instance that all three callbacks capture, so it stays
// alive after this function returns and every tool call reaches the same engine.
mcpserver::WorkspaceEngine workspaceTools(workspace::Engine engine) {
  auto shared = std::make_shared<const workspace::Engine>(std::move(engine));
  mcpserver::WorkspaceEngine tools;
  tools.executeJSON = [shared](const base::Context& ctx, std::string_view arguments, const std::string& tool) {
    return shared->ExecuteJSON(ctx, arguments, tool);
  };
  tools.capability = [shared](const std::string& tool) { return shared->Capability(tool); };
  tools.capabilityPacks = [shared] { return shared->CapabilityPacks(); };
  return tools;
}

// Same sharing as the workspace engine. The definitions callback does not use the engine: on each
// call it copies the registry's definitions, stage by stage, into the server's own types.
mcpserver::RunbookEngine runbookTools(runbook::Engine engine) {
  auto shared = std::make_shared<const runbook::Engine>(std::move(engine));
  mcpserver::RunbookEngine tools;
  tools.executeJSON = [shared](const base::Context& ctx, std::string_view arguments, const std::string& tool) {
    return shared->ExecuteJSON(ctx, arguments, tool);
  };
  tools.capability = [shared](const std::string& tool) { return shared->Capability(tool); };
  tools.registeredDefinitions = [] {
    std::vector<mcpserver::RunbookDefinition> out;
    for (const runbook::Definition& d : runbook::RegisteredDefinitions()) {
      mcpserver::RunbookDefinition def{.id = d.id, .version = d.version, .applyTool = d.applyTool,
                                       .rollbackTool = d.rollbackTool, .stages = {}};
      for (const runbook::StageDefinition& st : d.stages) def.stages.push_back({.id = st.id, .action = st.action});
      out.push_back(std::move(def));
    }
    return out;
  };
  return tools;
}

// The media tools are offered whenever the client can be built; the sign-in is consulted only when
// one of them runs. Without it the other tools are still served.
std::shared_ptr<const mcp::MediaProvider> mediaProvider(CommandRuntime& rt) {
  // When the client cannot be built (the unusable-address case), one line goes to standard error
  // and the provider is null. The remaining tools are served anyway.
  auto parts = rt.MediaClient({"media.generate"});
  if (!parts) {
    *rt.stderrStream << "媒体工具未启用：" << platform::Classify(parts.error()).message << "\n";
    return nullptr;
  }
  return mcp::ClientMediaProvider(std::move(parts->client));
}

std::unique_ptr<cliparse::Command> newServeCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("serve", "运行 MCP server");
  cmd->SetArgs(cliparse::NoArgs());
  // The flag value is kept in a shared string because the handler runs after this function returns
  // and must still read what the parser wrote.
  auto transport = std::make_shared<std::string>();
  cmd->Flags().StringFlag("transport", transport.get(), "stdio", "MCP transport（仅 stdio）");
  cmd->SetHandler([&rt, transport](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    // Before anything is built or read: no trimming, case matters.
    if (*transport != "stdio") {
      return base::Fail(base::Errorf("unsupported MCP transport {}: only stdio is enabled", base::Quote(*transport)));
    }
    // Engines are built in this order: verification, workspace, runbook. The first one that fails
    // returns its error and nothing is served. The media provider is built last and never stops
    // serving.
    TX_TRY(localaction::Engine verification, rt.VerificationEngine(std::string(kInterface)));
    const localaction::Tool tool = ToolIdentity();
    TX_TRY(workspace::Engine workspaceEngine, rt.WorkspaceEngine(std::string(kInterface)));
    mcpserver::WorkspaceEngine workspace = workspaceTools(std::move(workspaceEngine));
    TX_TRY(runbook::Engine runbookEngine, rt.RunbookEngine(std::string(kInterface)));
    mcpserver::RunbookEngine runbook = runbookTools(std::move(runbookEngine));
    std::shared_ptr<const mcp::MediaProvider> media = mediaProvider(rt);
    // Every engine is moved into the server, which now owns them; `artifactDir` comes from the
    // runtime's global flag.
    TX_TRY(mcp::Server server, mcp::NewServer({.tool = tool,
                                               .verification = std::move(verification),
                                               .workspace = std::move(workspace),
                                               .runbook = std::move(runbook),
                                               .artifactDir = rt.artifactDir,
                                               .media = std::move(media)}));
    // Blocks while requests are read from standard input. A serve error becomes the command's
    // error; otherwise the exit code is 0, which includes input that ends at once.
    TX_TRY_STATUS(server.Serve(ctx, *rt.stdinStream, *rt.stdoutStream));
    return 0;
  });
  return cmd;
}

}  // namespace

// Handlers hold `rt` by reference, so the runtime must outlive the command tree.
std::unique_ptr<cliparse::Command> NewMCPCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("mcp", "提供 MCP 工具协议入口");
  group->AddCommand(newServeCommand(rt));
  return group;
}

}  // namespace tarvinex::cli
