/*
 * Turns the raw bytes of one workspace invocation into exactly one result document. NewEngine
 * fills a shared Engine::State with the tool identity, clock, run-id source, sandbox runner,
 * optional pack manager and provider runtime. ExecuteJSON builds a short-lived call over that
 * state. The call verifies the invocation, then either resolves a capability pack and hands the
 * request to the provider runtime, or prepares a plan and runs it in the sandbox. Rejections found
 * before the invocation id is reserved leave the id unspent; results that reach a finish path are
 * written as audit records keyed by the invocation digest.
 */
#include "workspace/engine.h"

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/path.h"
#include "base/random.h"
#include "base/text.h"
#include "workspace/engine_internal.h"

namespace tarvinex::workspace {
namespace {

namespace la = localaction;

// The apiVersion put in the spec section of every result that common builds.
constexpr std::string_view kSpecAPIVersion = "tarvinex.workspace/v1";
// Stands in for a diagnostic message that is empty or blank.
constexpr std::string_view kRejectedMessage = "workspace request was rejected";

// Sixteen random bytes give 32 hex digits after the prefix; if the random source fails, the
// current Unix time in nanoseconds is used instead.
std::string randomRunID() {
  if (auto bytes = base::RandomBytes(16)) return "workspace-" + base::HexEncode(*bytes);
  return "workspace-" + std::to_string(base::Time::Now().UnixNano());
}

// A run result's own content, filled step by step.
struct runOutcome {
  // Stays empty until run sets it; block overwrites it with blocked.
  std::string outcome;
  std::vector<la::Diagnostic> diagnostics;
  std::optional<la::ProcessStatus> process;
  std::vector<la::Artifact> artifacts;

  // Can be called more than once: the outcome stays blocked and each call appends a diagnostic, so
  // a timeout followed by a failed artifact collection reports both.
  void block(std::string code, std::string message) {
    outcome = std::string(la::kOutcomeBlocked);
    diagnostics.push_back({std::move(code), std::move(message)});
  }
};

// Fixed labels, not read from the host; runResult later adds the sandbox name.
std::map<std::string, std::string> buildEnvironment() { return {{"os", "linux"}, {"arch", "amd64"}}; }

// The runner is named in the policy and available. The name is looked at first: the probe costs
// as much as a run, and a policy without the backend needs none.
bool backendAllowed(SandboxRunner* runner, const ExecutionPolicy& policy) {
  if (runner == nullptr) return false;
  const auto& backends = policy.sandboxBackends;
  // The && short-circuits, so Available is probed only when the runner's name is listed in the
  // policy.
  return std::find(backends.begin(), backends.end(), runner->Name()) != backends.end() && runner->Available();
}

// The steps of one call, over the engine's state.
class call {
 public:
  // Keeps a reference and two string_views, so the engine state, raw and tool must outlive the
  // call; the start time is taken once, here.
  call(const Engine::State& e, std::string_view raw, std::string_view tool)
      : e_(e), raw_(raw), tool_(tool), started_(e.now()) {}

  // Checks run in order of cost: verify, then plan, then sandbox, then reserve. Any failure before
  // reserve returns a result without spending the invocation id.
  la::Result Execute(const base::Context& ctx) {
    auto verified = VerifyInvocation(raw_, e_.policyPath, tool_, started_);
    if (!verified) {
      // A guard error that counts as blocked is reported as an authorization block; every other
      // verification failure is reported as an invalid request.
      const bool blocked = BlockedGuardError(verified.error());
      // With no verified invocation, common fills only the defaults: source workspace-request and
      // zero resource limits.
      return errorResult(nullptr, blocked ? la::kOutcomeBlocked : la::kOutcomeInvalid,
                         blocked ? "workspace_authorization_blocked" : "invalid_workspace_request",
                         verified.error().Message());
    }
    const VerifiedInvocation& v = *verified;
    // Provider calls skip plan preparation and the sandbox check entirely.
    if (tool_ == kToolProvider) return executeProvider(ctx, v);
    auto plan = PreparePlan(e_, v);
    if (!plan) {
      // Only a pack error of the blocked kind keeps its own code and message; every other plan
      // failure is reported as invalid_workspace_scope.
      const auto* pack = plan.error().Find<capabilitypack::PackError>();
      if (pack != nullptr && pack->Kind == capabilitypack::kKindBlocked) {
        return errorResult(&v, la::kOutcomeBlocked, pack->Code, pack->Message);
      }
      return errorResult(&v, la::kOutcomeInvalid, "invalid_workspace_scope", plan.error().Message());
    }
    // Checked before reserve, so a missing backend never spends the invocation id.
    if (!sandboxAllowed(v.policy)) {
      return errorResult(&v, la::kOutcomeBlocked, "sandbox_unavailable",
                         "an allowed workspace sandbox backend is unavailable");
    }
    auto reserved = reserve(v);
    if (!reserved) return std::move(reserved.error());
    // The reserved output directory is where the sandboxed process writes and where
    // CollectArtifacts later reads.
    plan->request.outputDir = reserved->outputDir;
    return finishAndAudit(v, *plan, run(ctx, v, *plan));
  }

 private:
  bool sandboxAllowed(const ExecutionPolicy& policy) const { return backendAllowed(e_.runner.get(), policy); }

  runOutcome run(const base::Context& ctx, const VerifiedInvocation& v, const ExecutionPlan& plan) const {
    runOutcome r;
    // The timeout bounds only the Run call; cancel releases it as soon as Run returns.
    auto [runCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(v.timeoutMillis));
    auto sandboxed = e_.runner->Run(runCtx, plan.request);
    cancel();
    if (!sandboxed) {
      r.block("process_start_failed", "sandboxed process could not start");
      // An empty process status keeps the process section present even when nothing started.
      r.process = la::ProcessStatus{};
      return r;
    }
    const SandboxResult& s = *sandboxed;
    la::ProcessStatus ps;
    // The exit code is copied only when present; a missing code is later counted as a failure.
    if (s.exitCode) ps.exitCode = *s.exitCode;
    ps.signal = s.signal;
    ps.timedOut = s.timedOut;
    ps.stdoutText = s.stdoutText;
    ps.stderrText = s.stderrText;
    ps.outputTruncated = s.outputTruncated;
    r.process = std::move(ps);
    // The order sets precedence: output limit, then timeout, then non-zero exit or signal. A
    // process killed at the deadline, with a signal and no exit code, gets process_timeout rather
    // than failed.
    if (s.outputLimitExceeded) {
      r.block("output_limit_exceeded", "process output exceeded the authorized limit");
    } else if (s.timedOut) {
      r.block("process_timeout", "process exceeded the authorized timeout");
    } else if (!s.signal.empty() || !s.exitCode || *s.exitCode != 0) {
      r.outcome = std::string(la::kOutcomeFailed);
    } else {
      r.outcome = std::string(la::kOutcomePassed);
    }
    // The schema is checked only for a passed run with a registered schema; a bad result.json
    // turns that pass into blocked.
    if (r.outcome == la::kOutcomePassed && !plan.resultSchema.empty() &&
        !ValidateCapabilityResult(plan.request.outputDir, plan.resultSchema)) {
      r.block("capability_result_invalid",
              "capability result.json is missing, unsafe or does not match its registered schema");
    }
    // Artifacts are collected whatever the outcome, labelled with the tool name plus "@v1"; a
    // collection failure blocks even a failed run.
    auto artifacts = CollectArtifacts(plan.request.outputDir, e_.tool, v.invocation.tool + "@v1");
    if (artifacts) {
      r.artifacts = std::move(*artifacts);
    } else {
      r.block("artifact_collection_failed", "workspace outputs could not be safely collected");
    }
    return r;
  }

  la::Result executeProvider(const base::Context& ctx, const VerifiedInvocation& v) const {
    const auto* in = std::get_if<ProviderInput>(&v.input);
    // Blocked when the verified input is not a ProviderInput or the engine has no pack store or
    // provider runtime.
    if (in == nullptr || !e_.packs || !e_.providers) {
      return errorResult(&v, la::kOutcomeBlocked, "provider_runtime_unavailable", "provider runtime is unavailable");
    }
    auto pack = e_.packs->ResolveEnabled(in->capability);
    // An invalid-kind pack error becomes invalid; any other pack error, or a failure that is not a
    // pack error, becomes blocked.
    if (!pack) {
      if (const auto* pe = pack.error().Find<capabilitypack::PackError>()) {
        return errorResult(&v, pe->Kind == capabilitypack::kKindInvalid ? la::kOutcomeInvalid : la::kOutcomeBlocked,
                           pe->Code, pe->Message);
      }
      return errorResult(&v, la::kOutcomeBlocked, "capability_store_unavailable", "capability-pack state is unavailable");
    }
    if (!pack->provider) {
      return errorResult(&v, la::kOutcomeBlocked, "provider_runtime_unavailable", "provider runtime is unavailable");
    }
    // Reserved only after the pack and its provider are resolved, so an unknown capability leaves
    // the id unspent.
    auto reserved = reserve(v);
    if (!reserved) return std::move(reserved.error());
    provider::ExecutionRequest req;
    req.Capability = *pack;
    req.Operation = in->operation;
    req.Tool = in->tool;
    req.Arguments = in->arguments.bytes;
    req.JobRef = in->jobRef;
    req.CredentialHandles = in->credentialHandles;
    req.OutputDirectory = reserved->outputDir;
    req.RequestDigest = v.invocationDigest;
    req.ConfirmationID = in->confirmationId;
    req.IdempotencyKey = in->idempotencyKey;
    // The grant's scopes, network connect setting, credential handles, executables and
    // confirmations travel with the request, alongside the invocation's own values.
    req.Scopes = v.grant.scopes;
    req.NetworkConnect = v.grant.network.Connect();
    req.AllowedCredentialHandles = v.grant.credentialHandles;
    for (const auto& x : v.grant.process.executables) req.Executables.push_back({x.path, x.sha256});
    for (const auto& c : v.grant.confirmations) {
      req.Confirmations.push_back(
          {c.confirmationId, c.capability, c.tool, c.operation, c.scope, c.idempotencyKey, c.expiresAt});
    }
    auto [runCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(v.timeoutMillis));
    auto answer = e_.providers->Execute(runCtx, req);
    cancel();
    if (!answer) {
      constexpr std::string_view kRejected = "provider invocation was rejected or could not complete";
      // Only the runtime error's code and kind are kept; its message is replaced by the fixed
      // text.
      if (const auto* re = provider::FindRuntimeError(answer.error())) {
        return errorResult(&v, re->Kind == provider::kErrorInvalid ? la::kOutcomeInvalid : la::kOutcomeBlocked,
                           re->Code, std::string(kRejected));
      }
      return errorResult(&v, la::kOutcomeBlocked, "provider_runtime_blocked", std::string(kRejected));
    }
    return finishProviderAndAudit(v, *pack, *in, std::move(*answer));
  }

  la::Result finishProviderAndAudit(const VerifiedInvocation& v, const capabilitypack::Resolved& pack,
                                    const ProviderInput& in, provider::ExecutionResult answer) const {
    la::ResultView view = common(&v);
    // Sorted so identical grants give identical provenance whatever their scope order.
    std::sort(view.provenance.scopes.begin(), view.provenance.scopes.end());
    const std::string& state = answer.State;
    if (state == provider::kStateSucceeded) {
      view.outcome = std::string(la::kOutcomePassed);
    } else if (state == provider::kStateFailed) {
      view.outcome = std::string(la::kOutcomeFailed);
      view.diagnostics.push_back({answer.Code.empty() ? "provider_job_failed" : answer.Code, "provider rejected the request"});
    } else if (state == provider::kStateRunning || state == provider::kStateStarted) {
      view.outcome = std::string(la::kOutcomeBlocked);
      view.diagnostics.push_back({"provider_job_pending", "provider job has not completed"});
    } else if (state == provider::kStateCancelled) {
      view.outcome = std::string(la::kOutcomeBlocked);
      view.diagnostics.push_back({"provider_job_cancelled", "provider job was cancelled"});
    } else {
      view.outcome = std::string(la::kOutcomeBlocked);
      view.diagnostics.push_back({answer.Code.empty() ? "provider_job_blocked" : answer.Code, "provider job could not complete"});
    }
    la::ProviderStatus ps;
    ps.providerId = pack.provider->id;
    ps.providerVersion = pack.provider->version;
    ps.tool = in.tool;
    ps.operation = in.operation;
    ps.state = state;
    ps.jobRef = answer.JobRef;
    ps.modelVersion = answer.ModelVersion;
    ps.requestDigest = answer.RequestDigest;
    ps.responseDigest = answer.ResponseDigest;
    // The idempotency key itself never enters the result; only its digest does, and only when a
    // confirmation id was given.
    if (!in.confirmationId.empty()) {
      ps.confirmationId = in.confirmationId;
      ps.idempotencyDigest = base::DigestBytes(in.idempotencyKey);
    }
    ps.cost = answer.Cost;
    ps.discovery = std::move(answer.Discovery);
    view.provider = std::move(ps);
    // The pack's digest stands as the content digest for provider runs.
    view.provenance.contentDigest = pack.record.digest;
    view.provenance.metadata = {{"capabilityPack", pack.record.id + "@" + pack.record.version},
                                {"capabilityPackDigest", pack.record.digest}};
    view.artifacts = std::move(answer.Artifacts);
    view.endedAt = endTime();
    auto result = la::NewResult(std::move(view));
    // Failure here, or in the audit write below, goes through errorResult, which drops the
    // provider section and artifacts.
    if (!result) return errorResult(&v, la::kOutcomeBlocked, "provider_runtime_blocked", "provider invocation was rejected or could not complete");
    if (WriteAudit(e_.stateDir, v.invocationDigest, *result)) return std::move(*result);
    return errorResult(&v, la::kOutcomeBlocked, "audit_write_failed", "workspace audit could not be committed");
  }

  // The invocation id reserved, or the error result that says why it could not be.
  base::BasicExpected<Reservation, la::Result> reserve(const VerifiedInvocation& v) const {
    // The reservation is keyed by invocation id and stamped with the engine clock.
    auto reserved = ReserveInvocation(e_.stateDir, v.invocation.invocationId, e_.now());
    if (reserved) return std::move(*reserved);
    // An id reserved earlier is reported as a replay; any other reservation error means the state
    // directory cannot be used.
    if (reserved.error().HasCode(kAlreadyReserved)) {
      return base::Unexpected<la::Result>(errorResult(&v, la::kOutcomeBlocked, "invocation_replayed",
                                                      "workspace invocation has already been reserved"));
    }
    return base::Unexpected<la::Result>(
        errorResult(&v, la::kOutcomeBlocked, "state_unavailable", "workspace replay/audit state is unavailable"));
  }

  // endedAt never before startedAt: a clock set back during the call must not cost the result
  // and audit of a run whose id is already spent.
  base::Time endTime() const { return std::max(e_.now(), started_); }

  la::ResultView common(const VerifiedInvocation* v) const {
    la::ResultView view;
    view.runId = e_.runId();
    view.tool = e_.tool;
    view.profile = std::string(la::kProfileWorkspace);
    view.interface = e_.interface;
    // The digest of the raw bytes fills both the spec and invocation digests until a finish path
    // overrides the content digest.
    const std::string digest = base::DigestBytes(raw_);
    view.provenance.specDigest = digest;
    view.provenance.invocationDigest = digest;
    // The spec id stays "invalid" and the target id "unknown" unless a verified invocation
    // supplies the real values.
    view.spec = {std::string(kSpecAPIVersion), "invalid", "1.0.0", std::string(tool_), "v1"};
    view.target = {"workspace", "unknown"};
    if (v != nullptr) {
      view.spec.id = v->invocation.invocationId;
      view.spec.actionId = v->invocation.tool;
      view.target.id = v->invocation.projectId;
      view.provenance.source = "execution-grant";
      view.provenance.grantRef = v->grantDigest;
      view.provenance.scopes = v->grant.scopes;
      view.provenance.resourceLimits = la::ResourceLimits{v->timeoutMillis, v->maxOutputBytes};
    } else {
      view.provenance.source = "workspace-request";
      view.provenance.resourceLimits = la::ResourceLimits{0, 0};
    }
    view.startedAt = started_;
    view.environment = buildEnvironment();
    return view;
  }

  // Empty when no runner is set.
  std::string runnerName() const { return e_.runner ? e_.runner->Name() : std::string(); }

  la::Result errorResult(const VerifiedInvocation* v, std::string_view outcome, std::string code,
                         std::string message) const {
    la::ResultView view = common(v);
    view.provenance.sandbox = runnerName();
    view.outcome = std::string(outcome);
    // A blank message would leave the diagnostic empty, so the generic rejection text replaces it.
    if (base::IsBlank(message)) message = std::string(kRejectedMessage);
    view.diagnostics.push_back({std::move(code), std::move(message)});
    view.endedAt = endTime();
    auto r = la::NewResult(std::move(view));
    // If NewResult rejects the view, a default-constructed Result is returned instead.
    return r ? std::move(*r) : la::Result();
  }

  // Builds the result for a sandboxed run from the plan's provenance and the outcome gathered by
  // run.
  la::Result runResult(const VerifiedInvocation& v, const ExecutionPlan& plan, runOutcome r) const {
    la::ResultView view = common(&v);
    std::sort(view.provenance.scopes.begin(), view.provenance.scopes.end());
    view.provenance.contentDigest = plan.contentDigest;
    view.provenance.cwd = plan.request.cwd;
    view.provenance.sandbox = runnerName();
    view.provenance.metadata = plan.metadata;
    view.environment["sandbox"] = runnerName();
    view.outcome = std::move(r.outcome);
    view.diagnostics = std::move(r.diagnostics);
    view.process = std::move(r.process);
    view.artifacts = std::move(r.artifacts);
    view.endedAt = endTime();
    auto result = la::NewResult(std::move(view));
    return result ? std::move(*result) : la::Result();
  }

  // A result is returned whether or not the audit write succeeds.
  la::Result finishAndAudit(const VerifiedInvocation& v, const ExecutionPlan& plan, runOutcome r) const {
    la::Result result = runResult(v, plan, std::move(r));
    if (WriteAudit(e_.stateDir, v.invocationDigest, result)) return result;
    // Only now is the evidence copied out again (the output streams can be large).
    la::ResultView done = result.View();
    // On audit failure the outcome becomes blocked and the diagnostics are replaced by the single
    // audit failure, while the process status and artifacts are kept.
    runOutcome kept{std::string(la::kOutcomeBlocked),
                    {{"audit_write_failed", "workspace audit could not be committed"}},
                    std::move(done.process),
                    std::move(done.artifacts)};
    // This second result is not audited.
    return runResult(v, plan, std::move(kept));
  }

  // Shared state owned by the Engine through s_; the call never outlives ExecuteJSON.
  const Engine::State& e_;
  std::string_view raw_;
  std::string_view tool_;
  base::Time started_;
};

}  // namespace

base::Expected<Engine> NewEngine(EngineOptions options) {
  if (base::IsBlank(options.tool.name) || base::IsBlank(options.tool.version)) {
    return base::Fail("tool name and version are required");
  }
  // Only the CLI and MCP interfaces are accepted.
  if (options.interface != la::kInterfaceCLI && options.interface != la::kInterfaceMCP) {
    return base::Fail("workspace interface must be cli or mcp");
  }
  auto s = std::make_shared<Engine::State>();
  s->tool = std::move(options.tool);
  s->interface = std::move(options.interface);
  s->policyPath = std::move(options.policyPath);
  s->stateDir = std::move(options.stateDir);
  // Each hook falls back to its default only when the option is empty.
  s->now = options.now ? std::move(options.now) : [] { return base::Time::Now(); };
  s->runId = options.runId ? std::move(options.runId) : randomRunID;
  s->runner = options.runner ? std::move(options.runner) : NewDefaultBwrapRunner();
  s->privatePaths = std::move(options.privatePaths);
  std::string packDir = options.capabilityPackDir;
  // A default pack directory is derived only from an absolute state directory; otherwise, with no
  // explicit directory, there is no pack store and the provider tool is blocked.
  if (packDir.empty() && s->stateDir.starts_with('/')) packDir = base::Join({s->stateDir, "capability-packs"});
  if (!packDir.empty()) {
    // A pack manager that fails to open fails the whole engine construction.
    TX_TRY(capabilitypack::Manager m, capabilitypack::NewManager(packDir, s->now));
    s->packs = std::move(m);
  }
  // The provider runtime is always built, sharing the tool identity and clock with the engine.
  TX_TRY(provider::Runtime runtime, provider::NewRuntime({.Transport = std::move(options.providerTransport),
                                                         .CredentialResolver = std::move(options.credentialResolver),
                                                         .HTTPClient = std::move(options.httpClient),
                                                         .Tool = s->tool,
                                                         .Now = s->now}));
  s->providers = std::move(runtime);
  Engine e;
  e.s_ = std::move(s);
  return e;
}

la::Capability Engine::Capability(std::string_view tool) const {
  la::Capability c{.id = std::string(tool),
                   .version = "v1",
                   .domain = "workspace",
                   .profile = std::string(la::kProfileWorkspace),
                   .interfaces = {s_->interface}};
  // The policy is reloaded from disk on every report, so later edits are reflected.
  auto policy = LoadPolicy(s_->policyPath);
  bool available = policy.has_value() && s_->stateDir.starts_with('/');
  // Provider calls need no sandbox, so only the other tools are checked against the runner and
  // policy.
  if (available && tool != kToolProvider) available = backendAllowed(s_->runner.get(), *policy);
  c.available = available;
  if (!available) c.reason = "workspace_policy_or_sandbox_unavailable";
  return c;
}

la::Result Engine::ExecuteJSON(const base::Context& ctx, std::string_view raw, std::string_view tool) const {
  // Each call gets its own call object on the stack, which keeps raw and tool alive for its whole
  // run.
  call c(*s_, raw, tool);
  return c.Execute(ctx);
}

base::Expected<std::vector<capabilitypack::CatalogItem>> Engine::CapabilityPacks() const {
  // Without a pack store the catalogue is an empty list, not an error.
  if (!s_->packs) return std::vector<capabilitypack::CatalogItem>{};
  return s_->packs->Catalog();
}

}  // namespace tarvinex::workspace
