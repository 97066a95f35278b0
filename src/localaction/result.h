/*
 * Declares the result document's data types with their JSON field lists, the Result wrapper, its
 * factory and contract functions, and the codec that embeds a Result in other JSON documents. Each
 * struct's JsonFields sets the order in which members are written. The golden bytes in the tests
 * show empty OptField members left out and empty Field vectors written as []. ResultView is the
 * plain data a caller fills, and Result holds one privately so that NewResult, a friend, is the
 * only shown way to set it. The string constants below are the only values the contract accepts
 * for outcome, profile and interface.
 */
#pragma once
// The result document every local engine run ends in. A Result exists only through NewResult
// (defaults on a private copy, then the contract) or DecodeResult; writing one checks the contract
// again, so a result that leaves the program has always passed every rule.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/time.h"
#include "json/value.h"

namespace tarvinex::localaction {

using json::Field;
using json::OptField;

// Closed vocabularies.
inline constexpr std::string_view kOutcomePassed = "passed";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeBlocked = "blocked";
// invalid and blocked are the rejected outcomes. Both need diagnostics, and only they let a
// workspace result omit process and provider status.
inline constexpr std::string_view kOutcomeInvalid = "invalid";
// An empty profile becomes verification in NewResult, and an empty interface becomes cli.
inline constexpr std::string_view kProfileVerification = "verification";
inline constexpr std::string_view kProfileWorkspace = "workspace";
inline constexpr std::string_view kInterfaceCLI = "cli";
inline constexpr std::string_view kInterfaceMCP = "mcp";

// name and version must not be blank; build is optional and never checked.
struct Tool {
  std::string name;
  std::string version;
  std::string build;
  static constexpr std::string_view kJsonName = "Tool";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("name", &Tool::name), Field("version", &Tool::version), OptField("build", &Tool::build));
  }
};

// No contract rule reads these limits, so they are recorded as given.
struct ResourceLimits {
  int64_t timeoutMillis = 0;
  int64_t maxOutputBytes = 0;
  static constexpr std::string_view kJsonName = "ResourceLimits";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("timeoutMillis", &ResourceLimits::timeoutMillis),
                           Field("maxOutputBytes", &ResourceLimits::maxOutputBytes));
  }
};

struct Provenance {
  // Accepted values depend on profile: verification defaults to registered-spec and may use
  // registered-runbook; workspace needs execution-grant or workspace-request.
  std::string source;
  // Must be a valid SHA-256 for every result; NewResult fills it from the spec when it is empty.
  std::string specDigest;
  // Must be a valid SHA-256 for execution-grant and registered-runbook sources, and empty for
  // workspace-request.
  std::string grantRef;
  std::string invocationDigest;
  // Required only for registered-runbook provenance.
  std::string contentDigest;
  // cwd, scopes, resourceLimits, sandbox and metadata are written when set but not checked by the
  // contract.
  std::string cwd;
  std::vector<std::string> scopes;
  std::optional<ResourceLimits> resourceLimits;
  std::string sandbox;
  std::map<std::string, std::string> metadata;
  static constexpr std::string_view kJsonName = "Provenance";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("source", &Provenance::source), Field("specDigest", &Provenance::specDigest),
                           OptField("grantRef", &Provenance::grantRef),
                           OptField("invocationDigest", &Provenance::invocationDigest),
                           OptField("contentDigest", &Provenance::contentDigest), OptField("cwd", &Provenance::cwd),
                           OptField("scopes", &Provenance::scopes),
                           OptField("resourceLimits", &Provenance::resourceLimits),
                           OptField("sandbox", &Provenance::sandbox), OptField("metadata", &Provenance::metadata));
  }
};

// All five members must be non-empty; the check is for empty, not blank, so a single space passes.
// The marshalled bytes of this struct are the default specDigest.
struct SpecRef {
  std::string apiVersion;
  std::string id;
  std::string version;
  // Must start with "runbook." when provenance is registered-runbook.
  std::string actionId;
  std::string actionVersion;
  static constexpr std::string_view kJsonName = "SpecRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("apiVersion", &SpecRef::apiVersion), Field("id", &SpecRef::id),
                           Field("version", &SpecRef::version), Field("actionId", &SpecRef::actionId),
                           Field("actionVersion", &SpecRef::actionVersion));
  }
};

// kind and id must be non-empty; the other members are optional and unchecked.
struct Target {
  std::string kind;
  std::string id;
  std::string workspaceDigest;
  std::string buildDigest;
  std::string url;
  static constexpr std::string_view kJsonName = "Target";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("kind", &Target::kind), Field("id", &Target::id),
                           OptField("workspaceDigest", &Target::workspaceDigest),
                           OptField("buildDigest", &Target::buildDigest), OptField("url", &Target::url));
  }
};

// expected and actual may hold any JSON and are never compared; the contract reads only result and
// undecidable.
struct Assertion {
  std::string id;
  json::Value expected;
  json::Value actual;
  bool result = false;
  bool undecidable = false;
  static constexpr std::string_view kJsonName = "Assertion";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Assertion::id), Field("expected", &Assertion::expected),
                           Field("actual", &Assertion::actual), Field("result", &Assertion::result),
                           Field("undecidable", &Assertion::undecidable));
  }
};

struct ArtifactProducer {
  std::string tool;
  std::string version;
  std::string action;
  static constexpr std::string_view kJsonName = "ArtifactProducer";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("tool", &ArtifactProducer::tool), Field("version", &ArtifactProducer::version),
                           Field("action", &ArtifactProducer::action));
  }
};

struct Artifact {
  std::string artifactId;
  std::string kind;
  std::string sha256;
  // Negative sizes are rejected; zero is accepted.
  int64_t size = 0;
  std::string mime;
  ArtifactProducer producer;
  // Declared with Field rather than OptField yet never checked, so an empty value is still
  // accepted.
  std::string storageRef;
  std::map<std::string, std::string> metadata;
  // Where the file lives on this machine; memory only, never written or read as JSON.
  std::string LocalPath;
  static constexpr std::string_view kJsonName = "Artifact";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("artifactId", &Artifact::artifactId), Field("kind", &Artifact::kind),
                           Field("sha256", &Artifact::sha256), Field("size", &Artifact::size),
                           Field("mime", &Artifact::mime), Field("producer", &Artifact::producer),
                           Field("storageRef", &Artifact::storageRef), OptField("metadata", &Artifact::metadata));
  }
};

// code must be non-empty and message non-blank, both at the top level and inside stages; retryable
// is not checked.
struct Diagnostic {
  std::string code;
  std::string message;
  bool retryable = false;
  static constexpr std::string_view kJsonName = "Diagnostic";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("code", &Diagnostic::code), Field("message", &Diagnostic::message),
                           OptField("retryable", &Diagnostic::retryable));
  }
};

// No contract rule reads capabilities; the list is written only when non-empty.
struct Capability {
  std::string id;
  std::string version;
  std::string domain;
  std::string profile;
  std::vector<std::string> interfaces;
  bool available = false;
  std::string reason;
  static constexpr std::string_view kJsonName = "Capability";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &Capability::id), Field("version", &Capability::version),
                           Field("domain", &Capability::domain), Field("profile", &Capability::profile),
                           Field("interfaces", &Capability::interfaces), Field("available", &Capability::available),
                           OptField("reason", &Capability::reason));
  }
};

struct ProcessStatus {
  // Optional, so "no exit code" differs from 0. A failed workspace outcome is backed by a nonzero
  // code or a non-empty signal, not by an absent code alone.
  std::optional<int64_t> exitCode;
  std::string signal;
  // Always written but never read by the contract; a timeout alone does not justify a failed
  // outcome.
  bool timedOut = false;
  std::string stdoutText;
  std::string stderrText;
  bool outputTruncated = false;
  static constexpr std::string_view kJsonName = "ProcessStatus";
  static constexpr auto JsonFields() {
    return std::make_tuple(OptField("exitCode", &ProcessStatus::exitCode), OptField("signal", &ProcessStatus::signal),
                           Field("timedOut", &ProcessStatus::timedOut), OptField("stdout", &ProcessStatus::stdoutText),
                           OptField("stderr", &ProcessStatus::stderrText),
                           OptField("outputTruncated", &ProcessStatus::outputTruncated));
  }
};

// All four members are optional strings that the contract does not read.
struct ProviderCost {
  std::string amount;
  std::string currency;
  std::string quantity;
  std::string units;
  static constexpr std::string_view kJsonName = "ProviderCost";
  static constexpr auto JsonFields() {
    return std::make_tuple(OptField("amount", &ProviderCost::amount), OptField("currency", &ProviderCost::currency),
                           OptField("quantity", &ProviderCost::quantity), OptField("units", &ProviderCost::units));
  }
};

// Each entry needs a non-empty tool and version and two valid schema digests.
struct ProviderDiscovery {
  std::string tool;
  std::string version;
  std::string inputSchemaDigest;
  std::string outputSchemaDigest;
  static constexpr std::string_view kJsonName = "ProviderDiscovery";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("tool", &ProviderDiscovery::tool), Field("version", &ProviderDiscovery::version),
                           Field("inputSchemaDigest", &ProviderDiscovery::inputSchemaDigest),
                           Field("outputSchemaDigest", &ProviderDiscovery::outputSchemaDigest));
  }
};

struct ProviderStatus {
  std::string providerId;
  std::string providerVersion;
  std::string tool;
  std::string operation;
  // One of started, running, succeeded, failed, cancelled or blocked, and it must agree with the
  // outcome for passed and failed.
  std::string state;
  std::string jobRef;
  std::string modelVersion;
  // requestDigest must be a valid SHA-256; responseDigest and idempotencyDigest may be empty or
  // valid.
  std::string requestDigest;
  std::string responseDigest;
  std::string confirmationId;
  std::string idempotencyDigest;
  std::optional<ProviderCost> cost;
  std::vector<ProviderDiscovery> discovery;
  static constexpr std::string_view kJsonName = "ProviderStatus";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("providerId", &ProviderStatus::providerId), Field("providerVersion", &ProviderStatus::providerVersion),
        OptField("tool", &ProviderStatus::tool), Field("operation", &ProviderStatus::operation),
        Field("state", &ProviderStatus::state), OptField("jobRef", &ProviderStatus::jobRef),
        OptField("modelVersion", &ProviderStatus::modelVersion), Field("requestDigest", &ProviderStatus::requestDigest),
        OptField("responseDigest", &ProviderStatus::responseDigest),
        OptField("confirmationId", &ProviderStatus::confirmationId),
        OptField("idempotencyDigest", &ProviderStatus::idempotencyDigest), OptField("cost", &ProviderStatus::cost),
        OptField("discovery", &ProviderStatus::discovery));
  }
};

// status uses its own set (passed, failed, blocked, skipped), which includes skipped and excludes
// invalid. The time window follows the same rule as the top level, and rollbackPoint is not
// checked.
struct StageResult {
  std::string id;
  std::string action;
  std::string status;
  base::Time startedAt;
  base::Time endedAt;
  std::string inputDigest;
  std::string outputDigest;
  std::string rollbackPoint;
  std::vector<Diagnostic> diagnostics;
  static constexpr std::string_view kJsonName = "StageResult";
  static constexpr auto JsonFields() {
    return std::make_tuple(Field("id", &StageResult::id), Field("action", &StageResult::action),
                           Field("status", &StageResult::status), Field("startedAt", &StageResult::startedAt),
                           Field("endedAt", &StageResult::endedAt), Field("inputDigest", &StageResult::inputDigest),
                           OptField("outputDigest", &StageResult::outputDigest),
                           OptField("rollbackPoint", &StageResult::rollbackPoint),
                           OptField("diagnostics", &StageResult::diagnostics));
  }
};

// The whole document a caller fills in. assertions, artifacts, environment and diagnostics use
// Field, so they appear even when empty.
struct ResultView {
  std::string runId;
  Tool tool;
  std::string profile;
  std::string interface;
  Provenance provenance;
  SpecRef spec;
  Target target;
  base::Time startedAt;
  base::Time endedAt;
  std::string outcome;
  std::vector<Assertion> assertions;
  std::vector<Artifact> artifacts;
  // A std::map, so keys are written in sorted order whatever order they were inserted in.
  std::map<std::string, std::string> environment;
  std::vector<Diagnostic> diagnostics;
  std::vector<Capability> capabilities;
  // A workspace result needs exactly one of process and provider unless rejected; a registered
  // runbook result may not carry process.
  std::optional<ProcessStatus> process;
  std::optional<ProviderStatus> provider;
  std::vector<StageResult> stages;
  static constexpr std::string_view kJsonName = "ResultView";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        Field("runId", &ResultView::runId), Field("tool", &ResultView::tool), Field("profile", &ResultView::profile),
        Field("interface", &ResultView::interface), Field("provenance", &ResultView::provenance),
        Field("spec", &ResultView::spec), Field("target", &ResultView::target),
        Field("startedAt", &ResultView::startedAt), Field("endedAt", &ResultView::endedAt),
        Field("outcome", &ResultView::outcome), Field("assertions", &ResultView::assertions),
        Field("artifacts", &ResultView::artifacts), Field("environment", &ResultView::environment),
        Field("diagnostics", &ResultView::diagnostics), OptField("capabilities", &ResultView::capabilities),
        OptField("process", &ResultView::process), OptField("provider", &ResultView::provider),
        OptField("stages", &ResultView::stages));
  }
};
TX_JSON_DECLARE(ResultView);

// Holds a validated view by value; copying a Result copies the whole document.
class Result {
 public:
  // The zero Result: never constructed, not a valid result; writing it fails.
  Result() = default;

  // A copy of the content; changing it never changes the result.
  ResultView View() const { return view_; }
  // The reference stays valid only while this Result lives.
  const std::string& Outcome() const { return view_.outcome; }
  // Maps the stored outcome through ExitCodeForOutcome.
  int ExitCode() const;

  // The document's bytes (compact, <, >, & escaped) after checking the contract again.
  base::Expected<std::string> MarshalJSON() const;

 private:
  // DecodeResult and the JSON codec both reach view_ only by calling this function, so they get
  // the same defaults and checks.
  friend base::Expected<Result> NewResult(ResultView view);
  ResultView view_;
};

// Fills the defaults into its own copy of view and returns either the Result or the first broken
// rule.
base::Expected<Result> NewResult(ResultView view);
// Strict JSON decoding followed by NewResult.
base::Expected<Result> DecodeResult(std::string_view bytes);

// The contract; the first failed rule's message, or success.
base::Status ValidateResultView(const ResultView& view);

// "passed" 0, "failed" 1, "blocked" 2, "invalid" and anything else 3.
int ExitCodeForOutcome(std::string_view outcome);

}  // namespace tarvinex::localaction

namespace tarvinex::json {

// A Result is written as its own escaped bytes, also inside documents that do not escape.
template <>
struct Codec<localaction::Result> {
  // Decodes with the outer document's decode state and then goes through NewResult, so an embedded
  // result gets the same defaults and contract as a top-level one.
  static base::Status Decode(const Value& v, localaction::Result& out, DecodeState& st) {
    localaction::ResultView view;
    TX_TRY_STATUS(DecodeInto(v, view, st));
    TX_TRY(out, localaction::NewResult(std::move(view)));
    return {};
  }
  // MarshalJSON always escapes, and Raw writes those bytes unchanged, so the outer writer's
  // options cannot affect them. A result that breaks the contract fails the outer write.
  static base::Status Encode(Writer& w, const localaction::Result& r) {
    TX_TRY(std::string bytes, r.MarshalJSON());
    w.Raw(bytes);
    return {};
  }
};

}  // namespace tarvinex::json
