/*
 * Turns a request into exactly one result document. ExecuteJSON decodes the raw JSON, and Execute
 * encodes an in-memory Spec and then decodes it again, so both paths get the same checks. Both
 * then hand a decoded spec to execute, which runs the registered handler and merges the handler's
 * report into a ResultView. That view is validated by NewResult. Decoding failures go instead to
 * invalidResult, which builds an "invalid" document around kInvalidSpecRef. NewEngine must build
 * the Engine, since it fills every default that execute relies on.
 */
#include "localaction/engine.h"

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"

namespace tarvinex::localaction {
namespace {

// Used whenever no spec could be decoded, so even a refused request carries a complete spec
// reference.
const SpecRef kInvalidSpecRef{.apiVersion = std::string(kSpecAPIVersion),
                              .id = "invalid",
                              .version = "0.0.0",
                              .actionId = "invalid",
                              .actionVersion = "v0"};

SpecRef specReference(const Spec& spec) {
  return SpecRef{.apiVersion = spec.apiVersion,
                 .id = spec.metadata.id,
                 .version = spec.metadata.version,
                 .actionId = spec.action.id,
                 .actionVersion = spec.action.version};
}

// Chosen at compile time from the target macros; any other architecture reports "unknown".
const char* archName() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

}  // namespace

// A failing random source falls back to "local-" plus the current Unix time in nanoseconds, so a
// run id is always produced.
std::string RandomRunID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return fmt::format("local-{}", base::Time::Now().UnixNano());
  return "local-" + base::HexEncode(*bytes);
}

// The timezone entry is the zone abbreviation plus a signed hour:minute offset. For example,
// offset −16200 gives offset/3600 = −4 (printed "-04") and rem = |−16200 % 3600| = 1800, so 30
// minutes, giving "(-04:30)".
std::map<std::string, std::string> BaseEnvironment() {
  auto zone = base::LocalZone(base::Time::Now());
  int offset = zone.offsetSeconds;
  int rem = offset % 3600;
  if (rem < 0) rem = -rem;
  return {
      {"os", "linux"},
      {"arch", archName()},
#if defined(__clang__)
      {"compiler", "clang " __clang_version__},
#else
      {"compiler", "g++ " __VERSION__},
#endif
      {"timezone", fmt::format("{}({:+03d}:{:02d})", zone.abbreviation, offset / 3600, rem / 60)},
  };
}

// Blank (whitespace-only) tool names or versions are refused. An empty interface defaults to CLI,
// and any other value must match CLI or MCP exactly, so "CLI" in upper case is refused.
base::Expected<Engine> NewEngine(EngineOptions opts) {
  if (base::IsBlank(opts.tool.name) || base::IsBlank(opts.tool.version)) {
    return base::Fail("tool name and version are required");
  }
  if (opts.interface.empty()) opts.interface = kInterfaceCLI;
  if (opts.interface != kInterfaceCLI && opts.interface != kInterfaceMCP) {
    return base::Fail(base::Errorf("unsupported interface {}", base::Quote(opts.interface)));
  }
  Engine e;
  e.settings_.tool = std::move(opts.tool);
  e.settings_.interface = std::move(opts.interface);
  e.settings_.artifactDir = std::move(opts.artifactDir);
  e.settings_.browserRuntime = std::move(opts.browserRuntime);
  // The client never follows redirects, whichever one is given.
  e.settings_.http = opts.httpClient ? *opts.httpClient
                                     : httpclient::Client(httpclient::ClientOptions{.timeout = std::chrono::seconds(30)});
  // Every absent hook gets a default here, so execute can call actions_, clock_ and runIdSource_
  // without null checks.
  e.actions_ = opts.actions ? std::move(opts.actions) : DefaultActions();
  e.clock_ = opts.clock ? std::move(opts.clock) : [] { return base::Time::Now(); };
  e.runIdSource_ = opts.runIdSource ? std::move(opts.runIdSource) : [] { return RandomRunID(); };
  return e;
}

// The request digest doubles as the target id when decoding fails, so each refused request can
// still be told apart.
Result Engine::ExecuteJSON(const base::Context& ctx, std::string_view request) const {
  base::Time startedAt = now();
  auto spec = DecodeSpec(request, *actions_);
  if (!spec) {
    return invalidResult(startedAt, "invalid_spec", spec.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = base::DigestBytes(request)});
  }
  return execute(ctx, startedAt, base::DigestBytes(request), *spec);
}

// The round trip through EncodeSpec and DecodeSpec applies the registry's checks to a Spec built
// in code. The digest is taken of the encoded form, so it matches what ExecuteJSON would compute
// for that JSON.
Result Engine::Execute(const base::Context& ctx, const Spec& spec) const {
  base::Time startedAt = now();
  auto encoded = EncodeSpec(spec, *actions_);
  if (!encoded) {
    return invalidResult(startedAt, "invalid_spec", encoded.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = "invalid"});
  }
  auto decoded = DecodeSpec(*encoded, *actions_);
  if (!decoded) {
    return invalidResult(startedAt, "invalid_spec", decoded.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = "invalid"});
  }
  return execute(ctx, startedAt, base::DigestBytes(*encoded), *decoded);
}

Result Engine::execute(const base::Context& ctx, base::Time startedAt, const std::string& specDigest,
                       const Spec& spec) const {
  // A source id that is not a valid registered id, such as one containing a space, is replaced by
  // a random one.
  std::string runId = runIdSource_();
  if (!base::ValidRegisteredID(runId)) runId = RandomRunID();
  auto environment = BaseEnvironment();

  const Target target = TargetForSpec(spec);
  ActionResult ar;
  if (const ActionEntry* action = actions_->Find(spec.action.id)) {
    ar = action->run(ActionCall{.ctx = ctx, .runId = runId, .spec = spec, .target = target, .engine = settings_,
                                .actions = *actions_});
  } else {
    // Decoding refuses every id that Find does not know; this answer is the spec's safety net.
    ar = InvalidAction(target, "unregistered_action", "action is not registered");
  }
  // Entries the action reports override base entries with the same key, for example a browser's
  // environment description.
  for (auto& [k, v] : ar.environment) environment[k] = v;

  ResultView view;
  view.runId = runId;
  view.tool = settings_.tool;
  view.interface = settings_.interface;
  view.profile = kProfileVerification;
  view.provenance.source = "registered-spec";
  view.provenance.specDigest = specDigest;
  view.spec = specReference(spec);
  view.target = ar.target;
  view.outcome = ar.outcome;
  view.assertions = std::move(ar.assertions);
  view.artifacts = std::move(ar.artifacts);
  view.diagnostics = std::move(ar.diagnostics);
  view.capabilities = std::move(ar.capabilities);
  view.environment = environment;
  view.startedAt = startedAt;
  // Read after the handler has returned, so the span covers the whole action.
  view.endedAt = now();

  // NewResult validates the assembled view; a handler that broke the result contract is caught
  // here.
  auto result = NewResult(view);
  if (result) return *result;
  // The action broke the contract: report that instead, dropping what the contract objected to.
  view.outcome = kOutcomeBlocked;
  view.assertions.clear();
  view.artifacts.clear();
  view.capabilities.clear();
  view.diagnostics = {Diagnostic{.code = "internal_contract_error", .message = result.error().Message(), .retryable = false}};
  auto blocked = NewResult(std::move(view));
  if (blocked) return *blocked;
  // Only a clock set back during the run or a handler target without kind or id gets here; the
  // zero Result then refuses to be written and the caller fails without printing a document.
  return Result();
}

Result Engine::invalidResult(base::Time startedAt, const std::string& code, const std::string& message,
                             const SpecRef& ref, const Target& target) const {
  ResultView view;
  view.runId = runIdSource_();
  view.tool = settings_.tool;
  view.interface = settings_.interface;
  view.profile = kProfileVerification;
  view.provenance.source = "request";
  // ExecuteJSON passes a target id that is already a SHA-256 digest, and that digest is reused.
  // Execute passes "invalid", so the spec digest becomes the digest of that text.
  view.provenance.specDigest = base::ValidSHA256(target.id) ? target.id : base::DigestBytes(target.id);
  view.spec = ref;
  view.target = target;
  view.startedAt = startedAt;
  view.endedAt = now();
  view.outcome = kOutcomeInvalid;
  view.diagnostics = {Diagnostic{.code = code, .message = message, .retryable = false}};
  // No action ran, so only the base environment is reported.
  view.environment = BaseEnvironment();
  auto r = NewResult(std::move(view));
  if (r) return *r;
  return Result();
}

}  // namespace tarvinex::localaction
