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

constexpr std::string_view kSpecAPIVersion = "tarvinex.workspace/v1";
constexpr std::string_view kRejectedMessage = "workspace request was rejected";

std::string randomRunID() {
  if (auto bytes = base::RandomBytes(16)) return "workspace-" + base::HexEncode(*bytes);
  return "workspace-" + std::to_string(base::Time::Now().UnixNano());
}

// A run result's own content, filled step by step.
struct runOutcome {
  std::string outcome;
  std::vector<la::Diagnostic> diagnostics;
  std::optional<la::ProcessStatus> process;
  std::vector<la::Artifact> artifacts;

  void block(std::string code, std::string message) {
    outcome = std::string(la::kOutcomeBlocked);
    diagnostics.push_back({std::move(code), std::move(message)});
  }
};

std::map<std::string, std::string> buildEnvironment() { return {{"os", "linux"}, {"arch", "amd64"}}; }

// The steps of one call, over the engine's state.
class call {
 public:
  call(const Engine::State& e, std::string_view raw, std::string_view tool)
      : e_(e), raw_(raw), tool_(tool), started_(e.now()) {}

  la::Result Execute(const base::Context& ctx) {
    auto verified = VerifyInvocation(raw_, e_.policyPath, tool_, started_);
    if (!verified) {
      const bool blocked = BlockedGuardError(verified.error());
      return errorResult(nullptr, blocked ? la::kOutcomeBlocked : la::kOutcomeInvalid,
                         blocked ? "workspace_authorization_blocked" : "invalid_workspace_request",
                         verified.error().Message());
    }
    const VerifiedInvocation& v = *verified;
    if (tool_ == kToolProvider) {
      return errorResult(&v, la::kOutcomeBlocked, "provider_runtime_unavailable", "provider runtime is unavailable");
    }
    auto plan = PreparePlan(e_, v);
    if (!plan) {
      const auto* pack = plan.error().Find<capabilitypack::PackError>();
      if (pack != nullptr && pack->Kind == capabilitypack::kKindBlocked) {
        return errorResult(&v, la::kOutcomeBlocked, pack->Code, pack->Message);
      }
      return errorResult(&v, la::kOutcomeInvalid, "invalid_workspace_scope", plan.error().Message());
    }
    if (!sandboxAllowed(v.policy)) {
      return errorResult(&v, la::kOutcomeBlocked, "sandbox_unavailable",
                         "an allowed workspace sandbox backend is unavailable");
    }
    auto reserved = ReserveInvocation(e_.stateDir, v.invocation.invocationId, e_.now());
    if (!reserved) {
      if (reserved.error().HasCode(kAlreadyReserved)) {
        return errorResult(&v, la::kOutcomeBlocked, "invocation_replayed", "workspace invocation has already been reserved");
      }
      return errorResult(&v, la::kOutcomeBlocked, "state_unavailable", "workspace replay/audit state is unavailable");
    }
    plan->request.outputDir = reserved->outputDir;
    return finishAndAudit(v, *plan, run(ctx, v, *plan));
  }

 private:
  bool sandboxAllowed(const ExecutionPolicy& policy) const {
    if (!e_.runner || !e_.runner->Available()) return false;
    const std::string name = e_.runner->Name();
    return std::find(policy.sandboxBackends.begin(), policy.sandboxBackends.end(), name) != policy.sandboxBackends.end();
  }

  runOutcome run(const base::Context& ctx, const VerifiedInvocation& v, const ExecutionPlan& plan) const {
    runOutcome r;
    auto [runCtx, cancel] = base::Context::WithTimeout(ctx, std::chrono::milliseconds(v.timeoutMillis));
    auto sandboxed = e_.runner->Run(runCtx, plan.request);
    cancel();
    if (!sandboxed) {
      r.block("process_start_failed", "sandboxed process could not start");
      r.process = la::ProcessStatus{};
      return r;
    }
    const SandboxResult& s = *sandboxed;
    la::ProcessStatus ps;
    if (s.exitCode) ps.exitCode = *s.exitCode;
    ps.signal = s.signal;
    ps.timedOut = s.timedOut;
    ps.stdoutText = s.stdoutText;
    ps.stderrText = s.stderrText;
    ps.outputTruncated = s.outputTruncated;
    r.process = std::move(ps);
    if (s.outputLimitExceeded) {
      r.block("output_limit_exceeded", "process output exceeded the authorized limit");
    } else if (s.timedOut) {
      r.block("process_timeout", "process exceeded the authorized timeout");
    } else if (!s.signal.empty() || !s.exitCode || *s.exitCode != 0) {
      r.outcome = std::string(la::kOutcomeFailed);
    } else {
      r.outcome = std::string(la::kOutcomePassed);
    }
    if (r.outcome == la::kOutcomePassed && !plan.resultSchema.empty() &&
        !ValidateCapabilityResult(plan.request.outputDir, plan.resultSchema)) {
      r.block("capability_result_invalid",
              "capability result.json is missing, unsafe or does not match its registered schema");
    }
    auto artifacts = CollectArtifacts(plan.request.outputDir, e_.tool, v.invocation.tool + "@v1");
    if (artifacts) {
      r.artifacts = std::move(*artifacts);
    } else {
      r.block("artifact_collection_failed", "workspace outputs could not be safely collected");
    }
    return r;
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
    const std::string digest = base::DigestBytes(raw_);
    view.provenance.specDigest = digest;
    view.provenance.invocationDigest = digest;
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

  std::string runnerName() const { return e_.runner ? e_.runner->Name() : std::string(); }

  la::Result errorResult(const VerifiedInvocation* v, std::string_view outcome, std::string code,
                         std::string message) const {
    la::ResultView view = common(v);
    view.provenance.sandbox = runnerName();
    view.outcome = std::string(outcome);
    if (base::IsBlank(message)) message = std::string(kRejectedMessage);
    view.diagnostics.push_back({std::move(code), std::move(message)});
    view.endedAt = endTime();
    auto r = la::NewResult(std::move(view));
    return r ? std::move(*r) : la::Result();
  }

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

  la::Result finishAndAudit(const VerifiedInvocation& v, const ExecutionPlan& plan, runOutcome r) const {
    runOutcome kept = r;
    la::Result result = runResult(v, plan, std::move(r));
    if (WriteAudit(e_.stateDir, v.invocationDigest, result)) return result;
    kept.outcome = std::string(la::kOutcomeBlocked);
    kept.diagnostics = {{"audit_write_failed", "workspace audit could not be committed"}};
    return runResult(v, plan, std::move(kept));
  }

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
  if (options.interface != la::kInterfaceCLI && options.interface != la::kInterfaceMCP) {
    return base::Fail("workspace interface must be cli or mcp");
  }
  auto s = std::make_shared<Engine::State>();
  s->tool = std::move(options.tool);
  s->interface = std::move(options.interface);
  s->policyPath = std::move(options.policyPath);
  s->stateDir = std::move(options.stateDir);
  s->now = options.now ? std::move(options.now) : [] { return base::Time::Now(); };
  s->runId = options.runId ? std::move(options.runId) : randomRunID;
  s->runner = options.runner ? std::move(options.runner) : NewDefaultBwrapRunner();
  s->privatePaths = std::move(options.privatePaths);
  std::string packDir = options.capabilityPackDir;
  if (packDir.empty() && s->stateDir.starts_with('/')) packDir = base::Join({s->stateDir, "capability-packs"});
  if (!packDir.empty()) {
    TX_TRY(capabilitypack::Manager m, capabilitypack::NewManager(packDir, s->now));
    s->packs = std::move(m);
  }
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
  auto policy = LoadPolicy(s_->policyPath);
  bool available = policy.has_value() && s_->stateDir.starts_with('/');
  if (available && tool != kToolProvider) {
    const auto& backends = policy->sandboxBackends;
    available = s_->runner && s_->runner->Available() &&
                std::find(backends.begin(), backends.end(), s_->runner->Name()) != backends.end();
  }
  c.available = available;
  if (!available) c.reason = "workspace_policy_or_sandbox_unavailable";
  return c;
}

la::Result Engine::ExecuteJSON(const base::Context& ctx, std::string_view raw, std::string_view tool) const {
  call c(*s_, raw, tool);
  return c.Execute(ctx);
}

base::Expected<std::vector<capabilitypack::CatalogItem>> Engine::CapabilityPacks() const {
  if (!s_->packs) return std::vector<capabilitypack::CatalogItem>{};
  return s_->packs->Catalog();
}

}  // namespace tarvinex::workspace
