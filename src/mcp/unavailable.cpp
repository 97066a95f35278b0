#include "mcp/unavailable.h"

#include "base/digest.h"
#include "localaction/engine.h"

namespace tarvinex::mcp {
namespace {

// Filled by positional aggregate initialisation in the factories, so the member order here decides
// which string lands where; reordering members silently swaps values. reason feeds capability
// rows; source, code and message feed refusals.
struct standIn {
  localaction::Tool tool;
  std::string interface;
  std::function<base::Time()> clock;
  std::string domain;
  std::string profile;
  std::string reason;
  std::string source;
  std::string code;
  std::string message;

  // Every row reports version "v1", lists only this engine's interface, and is unavailable with
  // the engine's fixed reason.
  localaction::Capability Row(const std::string& id) const {
    return {.id = id,
            .version = "v1",
            .domain = domain,
            .profile = profile,
            .interfaces = {interface},
            .available = false,
            .reason = reason};
  }

  localaction::Result Refuse(std::string_view arguments, const std::string& toolName) const {
    // The clock is optional; without one the refusal is stamped with the current time.
    const base::Time now = clock ? clock() : base::Time::Now();
    // No spec is parsed, so the digest of the raw argument bytes serves as both the spec and
    // invocation digest. Empty arguments are digested as given.
    const std::string digest = base::DigestBytes(arguments);
    localaction::ResultView v;
    v.runId = localaction::RandomRunID();
    v.tool = tool;
    v.profile = profile;
    v.interface = interface;
    v.provenance.source = source;
    v.provenance.specDigest = digest;
    v.provenance.invocationDigest = digest;
    // The tool name stands in for the spec id, the action id and the target id.
    v.spec = {.apiVersion = "tarvinex.mcp/v1", .id = toolName, .version = "v1", .actionId = toolName,
              .actionVersion = "v1"};
    v.target = {.kind = "local", .id = toolName};
    // Start and end share one instant, so a refusal reports zero duration.
    v.startedAt = now;
    v.endedAt = now;
    v.outcome = std::string(localaction::kOutcomeBlocked);
    v.environment = localaction::BaseEnvironment();
    v.diagnostics.push_back({.code = code, .message = message});
    auto r = localaction::NewResult(std::move(v));
    // The fields above satisfy the contract; only a clock set to the zero time could break it.
    return r ? std::move(*r) : localaction::Result();
  }
};

}  // namespace

mcpserver::WorkspaceEngine UnavailableWorkspaceEngine(localaction::Tool tool, std::string interface,
                                                      std::function<base::Time()> clock) {
  // Passed in member order: tool, interface, clock, domain, profile, reason, source, code,
  // message.
  auto s = std::make_shared<standIn>(standIn{std::move(tool), std::move(interface), std::move(clock), "workspace",
                                             "workspace", "workspace_policy_or_sandbox_unavailable",
                                             "workspace-request", "workspace_engine_unavailable",
                                             "the workspace engine is not available in this build"});
  // capabilityPacks stays empty; the caller may set it.
  mcpserver::WorkspaceEngine e;
  e.executeJSON = [s](const base::Context&, std::string_view args, const std::string& name) {
    return s->Refuse(args, name);
  };
  e.capability = [s](const std::string& id) { return s->Row(id); };
  return e;
}

mcpserver::RunbookEngine UnavailableRunbookEngine(localaction::Tool tool, std::string interface,
                                                  std::function<base::Time()> clock) {
  auto s = std::make_shared<standIn>(standIn{std::move(tool), std::move(interface), std::move(clock), "runbook",
                                             "verification", "runbook_policy_or_state_unavailable", "runbook-request",
                                             "runbook_engine_unavailable",
                                             "the runbook engine is not available in this build"});
  // registeredDefinitions stays empty, so no runbooks are registered.
  mcpserver::RunbookEngine e;
  e.executeJSON = [s](const base::Context&, std::string_view args, const std::string& name) {
    return s->Refuse(args, name);
  };
  e.capability = [s](const std::string& id) { return s->Row(id); };
  return e;
}

}  // namespace tarvinex::mcp
