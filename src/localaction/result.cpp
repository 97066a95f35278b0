/*
 * Checks a result document against its contract and builds, writes and reads Result values only
 * after that check passes. NewResult fills defaults into its own copy of a view and then calls
 * ValidateResultView. DecodeResult parses JSON strictly into a view and hands it to NewResult, and
 * Result::MarshalJSON runs the same check again before writing. ValidateResultView walks the
 * document from the top down and returns the first broken rule, so the order of its checks decides
 * which message a caller sees. Rules that depend on the profile or outcome live in the
 * unnamed-namespace helpers it calls.
 */
#include "localaction/result.h"

#include "base/digest.h"
#include "base/text.h"

namespace tarvinex::localaction {

TX_JSON_DEFINE(ResultView);

namespace {

using base::IsBlank;

// Every rule failure is built here, so all contract errors share the code result_contract and
// differ only in their message.
base::Status Violation(std::string message) { return base::Fail(base::Error(std::move(message)).WithCode("result_contract")); }

// Exact, case-sensitive match by linear search; "Succeeded" is not "succeeded".
bool IsOneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set) {
    if (v == s) return true;
  }
  return false;
}

// Both times must be set, and equal times pass because only end < start is rejected. For example,
// start 10s and end 10s passes, while end 9.999999999s fails.
bool Window(const base::Time& start, const base::Time& end) { return !start.IsZero() && !end.IsZero() && !(end < start); }

// Optional digest fields: empty means absent, and any other value must be a well-formed SHA-256.
bool EmptyOrDigest(const std::string& s) { return s.empty() || base::ValidSHA256(s); }

// Only two provenance sources are accepted for the workspace profile. An execution grant needs
// valid grant and invocation digests. A workspace request carries no grant, so it passes only with
// a rejected outcome (invalid or blocked), an empty grantRef and a valid invocation digest.
base::Status ValidateWorkspace(const ResultView& v) {
  const auto& p = v.provenance;
  const bool rejected = v.outcome == kOutcomeInvalid || v.outcome == kOutcomeBlocked;
  if (p.source == "execution-grant") {
    if (!base::ValidSHA256(p.grantRef) || !base::ValidSHA256(p.invocationDigest)) {
      return Violation("workspace provenance requires grant and invocation digests");
    }
  } else if (p.source == "workspace-request") {
    if (!rejected || !p.grantRef.empty() || !base::ValidSHA256(p.invocationDigest)) {
      return Violation("unauthenticated workspace request provenance is only valid before execution");
    }
  } else {
    return Violation("workspace provenance requires an execution grant or rejected request");
  }
  // A rejected run may carry no status at all. Any other outcome needs process or provider status,
  // and the next check forbids having both.
  if (!v.process && !v.provider && !rejected) return Violation("completed workspace result requires process or provider status");
  if (v.process && v.provider) return Violation("workspace result cannot contain process and provider status together");
  return {};
}

// Runs only for the verification profile. Stages may appear only with registered-runbook
// provenance, and other verification sources need nothing more here. A runbook needs three valid
// digests and an actionId starting with "runbook."; a missing prefix reports the same digests
// message.
base::Status ValidateVerification(const ResultView& v) {
  const auto& p = v.provenance;
  const bool runbook = p.source == "registered-runbook";
  if (!v.stages.empty() && !runbook) return Violation("runbook stages require registered-runbook provenance");
  if (!runbook) return {};
  if (!base::ValidSHA256(p.grantRef) || !base::ValidSHA256(p.invocationDigest) || !base::ValidSHA256(p.contentDigest) ||
      !v.spec.actionId.starts_with("runbook.")) {
    return Violation("registered runbook provenance requires grant, invocation and content digests");
  }
  // Only passed and failed runbook results must list stages; blocked and invalid ones may have
  // none.
  if ((v.outcome == kOutcomePassed || v.outcome == kOutcomeFailed) && v.stages.empty()) {
    return Violation("completed registered runbook result requires stage results");
  }
  if (v.process) return Violation("registered runbook result cannot contain workspace process status");
  return {};
}

// anyFailed and anyUndecidable come from the assertion scan in ValidateResultView. A failed
// outcome needs a failed assertion or, for a workspace result, one of two things: a process with a
// nonzero exit code or a signal, or a provider in state failed. A missing exit code with no signal
// counts as no failure.
base::Status ValidateOutcome(const ResultView& v, bool anyFailed, bool anyUndecidable) {
  const bool workspace = v.profile == kProfileWorkspace;
  if (v.outcome == kOutcomeFailed) {
    bool processFailed = workspace && v.process &&
                         ((v.process->exitCode && *v.process->exitCode != 0) || !v.process->signal.empty());
    bool providerFailed = workspace && v.provider && v.provider->state == "failed";
    if (!anyFailed && !processFailed && !providerFailed) return Violation("failed result requires a failed assertion");
  } else if (v.outcome == kOutcomePassed) {
    if (anyFailed || anyUndecidable) return Violation("passed result cannot contain failed or undecidable assertions");
  } else if (v.outcome == kOutcomeBlocked) {
    if (v.diagnostics.empty()) return Violation("blocked result requires diagnostics");
  } else if (v.outcome == kOutcomeInvalid) {
    if (v.diagnostics.empty()) return Violation("invalid result requires diagnostics");
  } else {
    // The outcome match is case-sensitive, so "Passed" ends here.
    return Violation(fmt::format("unknown outcome {}", base::Quote(v.outcome)));
  }
  return {};
}

// Called only when a provider is present, so the dereference has a value. The profile test comes
// first, so a provider on a verification result reports "incomplete" rather than a message of its
// own.
base::Status ValidateProvider(const ResultView& v) {
  const auto& pr = *v.provider;
  if (v.profile != kProfileWorkspace || IsBlank(pr.providerId) || IsBlank(pr.providerVersion) || IsBlank(pr.operation) ||
      !base::ValidSHA256(pr.requestDigest) || !EmptyOrDigest(pr.responseDigest) || !EmptyOrDigest(pr.idempotencyDigest)) {
    return Violation("provider status is incomplete");
  }
  if (!IsOneOf(pr.state, {"started", "running", "succeeded", "failed", "cancelled", "blocked"})) {
    return Violation("provider status state is invalid");
  }
  // Outcome and state must agree both ways: passed if and only if succeeded, failed if and only if
  // failed. Blocked with succeeded gives false != true and fails; blocked with running gives false
  // == false on both sides and passes.
  if ((v.outcome == kOutcomePassed) != (pr.state == "succeeded") || (v.outcome == kOutcomeFailed) != (pr.state == "failed")) {
    return Violation("provider state does not match result outcome");
  }
  for (const auto& d : pr.discovery) {
    if (d.tool.empty() || d.version.empty() || !base::ValidSHA256(d.inputSchemaDigest) || !base::ValidSHA256(d.outputSchemaDigest)) {
      return Violation("provider discovery is incomplete");
    }
  }
  return {};
}

// Every message names the stage id so that a failure among many stages can be located.
base::Status ValidateStage(const StageResult& s) {
  if (IsBlank(s.id) || IsBlank(s.action)) return Violation("runbook stage id and action are required");
  if (!IsOneOf(s.status, {"passed", "failed", "blocked", "skipped"})) {
    return Violation(fmt::format("runbook stage {} has unknown status {}", s.id, base::Quote(s.status)));
  }
  if (!Window(s.startedAt, s.endedAt)) return Violation(fmt::format("runbook stage {} has an invalid time window", s.id));
  if (!base::ValidSHA256(s.inputDigest) || !EmptyOrDigest(s.outputDigest)) {
    return Violation(fmt::format("runbook stage {} has invalid digests", s.id));
  }
  for (const auto& d : s.diagnostics) {
    if (d.code.empty() || IsBlank(d.message)) return Violation(fmt::format("runbook stage {} has an invalid diagnostic", s.id));
  }
  return {};
}

// The default specDigest is the digest of the marshalled SpecRef, so adding, renaming or
// reordering SpecRef fields changes the digest that results get by default.
std::string SpecRefDigest(const SpecRef& ref) {
  auto bytes = json::Marshal(ref);
  return base::DigestBytes(bytes ? *bytes : std::string());
}

}  // namespace

int ExitCodeForOutcome(std::string_view outcome) {
  if (outcome == kOutcomePassed) return 0;
  if (outcome == kOutcomeFailed) return 1;
  if (outcome == kOutcomeBlocked) return 2;
  return 3;
}

// A zero Result has an empty outcome and so maps to 3.
int Result::ExitCode() const { return ExitCodeForOutcome(view_.outcome); }

// Checks in this order: identity, profile and interface, base provenance, profile-specific
// provenance, spec, target, time window, assertions and outcome, artifacts, provider, stages,
// diagnostics. Only the first failure is returned.
base::Status ValidateResultView(const ResultView& v) {
  if (IsBlank(v.runId)) return Violation("runId is required");
  if (IsBlank(v.tool.name) || IsBlank(v.tool.version)) return Violation("tool name and version are required");
  if (v.profile != kProfileVerification && v.profile != kProfileWorkspace) {
    return Violation(fmt::format("unknown profile {}", base::Quote(v.profile)));
  }
  if (v.interface != kInterfaceCLI && v.interface != kInterfaceMCP) {
    return Violation(fmt::format("unknown interface {}", base::Quote(v.interface)));
  }
  if (IsBlank(v.provenance.source) || !base::ValidSHA256(v.provenance.specDigest)) {
    return Violation("complete provenance is required");
  }
  // The profile was already limited to the two known values, so the else branch means
  // verification.
  if (v.profile == kProfileWorkspace) {
    TX_TRY_STATUS(ValidateWorkspace(v));
  } else {
    TX_TRY_STATUS(ValidateVerification(v));
  }
  const auto& s = v.spec;
  if (s.apiVersion.empty() || s.id.empty() || s.version.empty() || s.actionId.empty() || s.actionVersion.empty()) {
    return Violation("complete spec reference is required");
  }
  if (v.target.kind.empty() || v.target.id.empty()) return Violation("target kind and id are required");
  if (!Window(v.startedAt, v.endedAt)) return Violation("valid startedAt/endedAt window is required");
  bool anyFailed = false;
  bool anyUndecidable = false;
  // undecidable wins over result: an assertion with result true and undecidable true counts only
  // as undecidable, which a passed outcome rejects.
  for (const auto& a : v.assertions) {
    if (a.id.empty()) return Violation("assertion id is required");
    if (a.undecidable) {
      anyUndecidable = true;
    } else if (!a.result) {
      anyFailed = true;
    }
  }
  TX_TRY_STATUS(ValidateOutcome(v, anyFailed, anyUndecidable));
  for (const auto& a : v.artifacts) {
    // A size of zero is accepted; only negative sizes fail.
    if (a.artifactId.empty() || a.kind.empty() || a.mime.empty() || a.size < 0) {
      return Violation("artifact id, kind, mime and non-negative size are required");
    }
    if (!base::ValidSHA256(a.sha256)) return Violation(fmt::format("artifact {} has invalid sha256", a.artifactId));
    if (a.producer.tool.empty() || a.producer.version.empty() || a.producer.action.empty()) {
      return Violation(fmt::format("artifact {} has incomplete producer", a.artifactId));
    }
  }
  // Runs for both profiles, and ValidateProvider itself rejects a provider on a verification
  // result.
  if (v.provider) TX_TRY_STATUS(ValidateProvider(v));
  for (const auto& st : v.stages) TX_TRY_STATUS(ValidateStage(st));
  for (const auto& d : v.diagnostics) {
    if (d.code.empty() || IsBlank(d.message)) return Violation("diagnostic code and message are required");
  }
  return {};
}

// The view is taken by value, so the defaults never touch the caller's object. The source default
// applies only to verification, so workspace views must set their own source. specDigest is filled
// from the spec even when the spec is incomplete; validation still fails later on the spec rule.
base::Expected<Result> NewResult(ResultView view) {
  if (view.profile.empty()) view.profile = kProfileVerification;
  if (view.interface.empty()) view.interface = kInterfaceCLI;
  if (view.provenance.source.empty() && view.profile == kProfileVerification) view.provenance.source = "registered-spec";
  if (view.provenance.specDigest.empty()) view.provenance.specDigest = SpecRefDigest(view.spec);
  TX_TRY_STATUS(ValidateResultView(view));
  Result r;
  // view_ is private, and this friend is the only code shown that sets it after validation.
  r.view_ = std::move(view);
  return r;
}

base::Expected<std::string> Result::MarshalJSON() const {
  TX_TRY_STATUS(ValidateResultView(view_));
  return json::Marshal(view_, json::WriteOptions{.escapeHTML = true, .indent = false});
}

// The strict decode rejects unknown fields and trailing values, as the tests show; defaults and
// the contract then apply through NewResult.
base::Expected<Result> DecodeResult(std::string_view bytes) {
  ResultView view;
  TX_TRY_STATUS(json::DecodeStrict(bytes, view));
  return NewResult(std::move(view));
}

}  // namespace tarvinex::localaction
