/*
 * Runs one runbook call end to end and always answers with a localaction::Result rather than an
 * error. ExecuteJSON passes the raw request to VerifyInvocation and reserves the idempotency key
 * in a StateStore. It then runs RunApply or RunRollback, writes the audit record and completes the
 * reservation, in that order. Each exit builds its own ResultView, and the common lambda fills run
 * id, tool, profile, interface, times and environment for all of them. NewEngine validates its
 * arguments and fills default clock and run-id sources, so an Engine it builds has non-empty
 * callables.
 */
#include "runbook/engine.h"

#include <fmt/format.h>

#include <algorithm>

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"
#include "localaction/engine.h"
#include "runbook/guard.h"
#include "runbook/stages.h"
#include "runbook/state.h"
#include "workspace/guard.h"

namespace tarvinex::runbook {
namespace {

using localaction::Diagnostic;
using localaction::Result;
using localaction::ResultView;

// The two environment entries of a runbook result, named as the action engine names them.
std::map<std::string, std::string> environment() {
  // std::map::at throws std::out_of_range if the base environment lacks either key.
  const auto base = localaction::BaseEnvironment();
  return {{"os", base.at("os")}, {"arch", base.at("arch")}};
}

}  // namespace

std::string RandomRunID() {
  auto bytes = base::RandomBytes(16);
  // Falls back to the current Unix time in nanoseconds when random bytes are unavailable.
  // Otherwise the id is "runbook-" followed by 32 hex characters.
  if (!bytes) return fmt::format("runbook-{}", base::Time::Now().UnixNano());
  return "runbook-" + base::HexEncode(*bytes);
}

base::Expected<Engine> NewEngine(localaction::Tool tool, std::string interface, std::string policyPath,
                                 std::string stateDir, Clock clock, RunIDSource runIds) {
  // A blank name or version rejects the engine outright.
  if (base::IsBlank(tool.name) || base::IsBlank(tool.version)) return base::Fail("tool name and version are required");
  if (interface != localaction::kInterfaceCLI && interface != localaction::kInterfaceMCP) {
    return base::Fail("runbook interface must be cli or mcp");
  }
  Engine e;
  e.tool_ = std::move(tool);
  e.interface_ = std::move(interface);
  e.policyPath_ = std::move(policyPath);
  e.stateDir_ = std::move(stateDir);
  // An empty std::function tests false here, so a missing clock or run-id source is replaced by
  // the default.
  e.clock_ = clock ? std::move(clock) : Clock([] { return base::Time::Now(); });
  e.runIds_ = runIds ? std::move(runIds) : RunIDSource(RandomRunID);
  return e;
}

// Unknown tool ids still get a row, marked unavailable with the same reason. The policy is loaded
// again on every call.
localaction::Capability Engine::Capability(std::string_view toolId) const {
  localaction::Capability row{.id = std::string(toolId),
                              .version = "v1",
                              .domain = "runbook",
                              .profile = std::string(localaction::kProfileVerification),
                              .interfaces = {interface_}};
  const bool known = toolId == kToolApply || toolId == kToolRollback;
  // A state directory counts as usable only if it starts with '/'. Nothing else about it is
  // checked here.
  row.available = known && !stateDir_.empty() && stateDir_.front() == '/' && workspace::LoadPolicy(policyPath_);
  if (!row.available) row.reason = "runbook_policy_or_state_unavailable";
  return row;
}

Result Engine::ExecuteJSON(const base::Context& ctx, std::string_view raw, std::string_view tool) const {
  // The start time is read once and serves both the guard's time checks and startedAt.
  const base::Time start = clock_();
  auto common = [&](ResultView& view) {
    // Every answer draws a fresh run id, refusals included.
    view.runId = runIds_();
    view.tool = tool_;
    view.profile = localaction::kProfileVerification;
    view.interface = interface_;
    view.startedAt = start;
    view.endedAt = NotBefore(clock_, start);
    view.environment = environment();
  };
  // A broken invariant is the engine's fault: the zero Result, which nothing can write.
  auto made = [](base::Expected<Result> r) { return r ? std::move(*r) : Result(); };

  // The guard receives the tool name the caller asked for, not the one written inside the request.
  auto verified = VerifyInvocation(raw, policyPath_, tool, start);
  if (!verified) {
    const base::Error& err = verified.error();
    // The request failed verification, so the digest of its raw bytes is the only identity
    // available. It serves as spec digest, invocation digest and target id.
    const std::string rawDigest = base::DigestBytes(raw);
    ResultView view;
    view.provenance = {.source = "runbook-request", .specDigest = rawDigest, .invocationDigest = rawDigest};
    view.spec = {.apiVersion = std::string(kInvocationAPIVersion),
                 .id = "invalid",
                 .version = "0.0.0",
                 .actionId = std::string(tool),
                 .actionVersion = "v1"};
    view.target = {.kind = "request", .id = rawDigest};
    // BlockedGuardError chooses between blocked and invalid. The message passes through
    // SafeDiagnostic rather than using err's own text.
    view.outcome = BlockedGuardError(err) ? localaction::kOutcomeBlocked : localaction::kOutcomeInvalid;
    view.diagnostics = {Diagnostic{.code = GuardErrorCode(err), .message = SafeDiagnostic(err)}};
    common(view);
    return made(localaction::NewResult(std::move(view)));
  }
  const VerifiedInvocation& call = *verified;
  const Invocation& inv = call.invocation;

  // After the guard: the request's own identity, one diagnostic; `kept` carries stages and
  // artifacts of a run whose record could not be committed, so the caller still learns the point.
  auto refused = [&](std::string_view outcome, std::string_view code, std::string_view message,
                     const StageOutcome* kept = nullptr) {
    ResultView view;
    view.provenance = {.source = "registered-runbook",
                       .specDigest = call.requestDigest,
                       .grantRef = call.grantDigest,
                       .invocationDigest = call.invocationDigest,
                       .contentDigest = call.requestDigest,
                       .scopes = call.grant.scopes};
    view.spec = {.apiVersion = std::string(kInvocationAPIVersion),
                 .id = inv.idempotencyKey,
                 .version = inv.runbook.version,
                 .actionId = std::string(tool),
                 .actionVersion = "v1"};
    view.target = {.kind = "runbook-target", .id = call.requestDigest};
    view.outcome = outcome;
    view.diagnostics = {Diagnostic{.code = std::string(code), .message = std::string(message)}};
    if (kept != nullptr) {
      view.stages = kept->stages;
      view.artifacts = kept->artifacts;
    }
    common(view);
    return made(localaction::NewResult(std::move(view)));
  };

  // A StateStore is built for each call from stateDir_ and the shared clock.
  StateStore state(stateDir_, clock_);
  // Reserve binds the key to the request digest. A conflict maps to invalid, in progress maps to
  // blocked, and any other error maps to blocked with runbook_state_unavailable.
  auto reserved = state.Reserve(inv.idempotencyKey, call.requestDigest);
  if (!reserved) {
    const base::Error& err = reserved.error();
    if (err.HasCode(kIdempotencyConflict)) {
      return refused(localaction::kOutcomeInvalid, kIdempotencyConflict, "idempotency key is already bound to different content");
    }
    if (err.HasCode(kIdempotencyInProgress)) {
      return refused(localaction::kOutcomeBlocked, kIdempotencyInProgress, "the same idempotency key is currently in progress");
    }
    return refused(localaction::kOutcomeBlocked, "runbook_state_unavailable", "runbook state is unavailable");
  }
  // A repeat of the same key with the same digest replays the stored Result as is, with its
  // original run id and times, and runs no stages.
  if (reserved->stored) return std::move(*reserved->stored);

  const StageEnv env{.ctx = ctx, .call = call, .state = state, .clock = clock_, .tool = tool_};
  // Any tool other than kToolRollback runs the apply stages.
  StageOutcome staged = inv.tool == kToolRollback ? RunRollback(env) : RunApply(env);

  ResultView view;
  std::vector<std::string> scopes = call.grant.scopes;
  // The sorted copy keeps provenance order independent of the order in the grant.
  std::sort(scopes.begin(), scopes.end());
  view.provenance = {.source = "registered-runbook",
                     .specDigest = call.requestDigest,
                     .grantRef = call.grantDigest,
                     .invocationDigest = call.invocationDigest,
                     .contentDigest = inv.tool == kToolApply ? call.replace.contentSha256 : call.requestDigest,
                     .scopes = std::move(scopes),
                     .metadata = {{"runbook", inv.runbook.id + "@" + inv.runbook.version},
                                  {"idempotencyKeyDigest", base::DigestBytes(inv.idempotencyKey)}}};
  view.spec = {.apiVersion = std::string(kInvocationAPIVersion),
               .id = inv.idempotencyKey,
               .version = inv.runbook.version,
               .actionId = inv.tool,
               .actionVersion = "v1"};
  view.target = {.kind = "runbook-target", .id = staged.targetId};
  view.outcome = staged.outcome;
  view.assertions = staged.assertions;
  view.artifacts = staged.artifacts;
  view.diagnostics = staged.diagnostics;
  view.stages = staged.stages;
  common(view);
  auto executed = localaction::NewResult(std::move(view));
  // If building the Result fails, neither the audit is written nor the reservation completed.
  if (!executed) return Result();

  // The audit is written before the reservation is completed, so a key is completed only after its
  // audit has been written.
  if (!state.WriteAudit(call.invocationDigest, *executed)) {
    // Passing &staged keeps the stages and artifacts that ran, even though the outcome reported is
    // blocked.
    return refused(localaction::kOutcomeBlocked, "audit_write_failed", "runbook audit could not be committed", &staged);
  }
  if (!state.Complete(reserved->reservation, call.requestDigest, *executed)) {
    return refused(localaction::kOutcomeBlocked, "idempotency_commit_failed",
                   "runbook idempotency result could not be committed", &staged);
  }
  return std::move(*executed);
}

}  // namespace tarvinex::runbook
