// capabilities: what this build can do on this machine, as one document.

#include "cli/commands.h"

namespace tarvinex::cli {
namespace {

// Each field pair gives the JSON key and the member it reads, so renaming a key here changes the
// output document without touching the struct.
struct toolIdentity {
  std::string name;
  std::string version;
  std::string build;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &toolIdentity::name), json::Field("version", &toolIdentity::version),
                           json::Field("build", &toolIdentity::build));
  }
};

// The report that the capabilities command writes to standard output. The capabilities vector is
// filled in a fixed order: the verification engine's own entries first, then four workspace tools,
// then the runbook apply and rollback tools.
struct capabilityReport {
  toolIdentity tool;
  std::string profile;
  std::string interface;
  std::vector<localaction::Capability> capabilities;
  std::vector<capabilitypack::CatalogItem> capabilityPacks;
  std::vector<runbook::Definition> runbooks;
  static constexpr auto JsonFields() {
    using R = capabilityReport;
    return std::make_tuple(json::Field("tool", &R::tool), json::Field("profile", &R::profile),
                           json::Field("interface", &R::interface), json::Field("capabilities", &R::capabilities),
                           json::Field("capabilityPacks", &R::capabilityPacks), json::Field("runbooks", &R::runbooks));
  }
};

}  // namespace

// Builds the subcommand. The handler gets four engines from rt and the pack catalog, and a failure
// at any step stops it before the report is encoded. Encoding is the last step, so standard output
// gets either one whole document or nothing.
std::unique_ptr<cliparse::Command> NewCapabilitiesCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("capabilities", "输出机器可读能力清单");
  cmd->SetArgs(cliparse::NoArgs());
  // rt is captured by reference, so the runtime must outlive the returned command.
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    TX_TRY(localaction::Engine verification, rt.Engine());
    TX_TRY(workspace::Engine workspaceEngine, rt.WorkspaceEngine("cli"));
    TX_TRY(runbook::Engine runbookEngine, rt.RunbookEngine("cli"));
    TX_TRY(capabilitypack::Manager packs, rt.CapabilityManager());
    capabilityReport report;
    report.capabilities = verification.Capabilities();
    // The order of this list fixes the order of these tool entries in the output array.
    for (std::string_view tool : {workspace::kToolProcess, workspace::kToolScript, workspace::kToolAdapter,
                                  workspace::kToolProvider}) {
      report.capabilities.push_back(workspaceEngine.Capability(tool));
    }
    for (std::string_view tool : {runbook::kToolApply, runbook::kToolRollback}) {
      report.capabilities.push_back(runbookEngine.Capability(tool));
    }
    // The catalog read can fail on its own, and when it does the handler ends here with the
    // engines' results discarded.
    TX_TRY(report.capabilityPacks, packs.Catalog());
    const auto identity = verification.Version();
    report.tool = {identity.name, identity.version, identity.build};
    report.runbooks = runbook::RegisteredDefinitions();
    report.profile = std::string(localaction::kProfileVerification);
    report.interface = std::string(localaction::kInterfaceCLI);
    // The exit code is 0 only after the document has been written.
    TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, report));
    return 0;
  });
  return cmd;
}

}  // namespace tarvinex::cli
