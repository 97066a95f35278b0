#include "localaction/engine.h"

#include <algorithm>

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"

namespace tarvinex::localaction {
namespace {

const SpecRef kInvalidSpecRef{.apiVersion = std::string(kSpecAPIVersion),
                              .id = "invalid",
                              .version = "0.0.0",
                              .actionId = "invalid",
                              .actionVersion = "v0"};

struct Row {
  const char* id;
  const char* domain;
  bool browser;
};

// Sorted by id.
constexpr Row kRows[] = {
    {"artifacts.upload", "evidence", false}, {"browser.baseline", "browser", true},
    {"browser.browse", "browser", true},     {"browser.capture", "browser", true},
    {"browser.check", "browser", true},      {"browser.extract", "browser", true},
    {"browser.visual-diff", "browser", true}, {"env.probe", "runtime", false},
    {"files.collect", "execution", false},   {"files.manifest", "execution", false},
    {"workspace.snapshot", "execution", false},
};

SpecRef specReference(const Spec& spec) {
  return SpecRef{.apiVersion = spec.apiVersion,
                 .id = spec.metadata.id,
                 .version = spec.metadata.version,
                 .actionId = spec.action.id,
                 .actionVersion = spec.action.version};
}

const char* ArchName() {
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

std::string RandomRunID() {
  auto bytes = base::RandomBytes(16);
  if (!bytes) return fmt::format("local-{}", base::Time::Now().UnixNano());
  return "local-" + base::HexEncode(*bytes);
}

std::map<std::string, std::string> BaseEnvironment() {
  auto zone = base::LocalZone(base::Time::Now());
  int offset = zone.offsetSeconds;
  int rem = offset % 3600;
  if (rem < 0) rem = -rem;
  return {
      {"os", "linux"},
      {"arch", ArchName()},
#if defined(__clang__)
      {"compiler", "clang " __clang_version__},
#else
      {"compiler", "g++ " __VERSION__},
#endif
      {"timezone", fmt::format("{}({:+03d}:{:02d})", zone.abbreviation, offset / 3600, rem / 60)},
  };
}

Target TargetForSpec(const Spec& spec) {
  Target t;
  if (!spec.target.workspace.empty()) {
    t.kind = "workspace";
  } else if (!spec.target.url.empty()) {
    t.kind = "url";
  } else {
    t.kind = "local";
  }
  t.id = spec.metadata.id;
  t.url = spec.target.url;
  return t;
}

ActionResult InvalidAction(const Target& target, std::string code, std::string message) {
  ActionResult r;
  r.target = target;
  r.outcome = kOutcomeInvalid;
  r.diagnostics.push_back(Diagnostic{.code = std::move(code), .message = std::move(message), .retryable = false});
  return r;
}

ActionResult BlockedAction(const Target& target, std::string code, std::string message) {
  ActionResult r;
  r.target = target;
  r.outcome = kOutcomeBlocked;
  r.diagnostics.push_back(Diagnostic{.code = std::move(code), .message = std::move(message), .retryable = true});
  return r;
}

ActionResult WorkspaceRefusal(const Target& target, const base::Error& err) {
  if (err.Kind() == "invalid") return InvalidAction(target, "invalid_target", err.Message());
  return BlockedAction(target, "workspace_unavailable", "workspace is unavailable");
}

base::Expected<Engine> NewEngine(EngineOptions opts) {
  if (base::IsBlank(opts.tool.name) || base::IsBlank(opts.tool.version)) {
    return base::Fail("tool name and version are required");
  }
  if (opts.interface.empty()) opts.interface = kInterfaceCLI;
  if (opts.interface != kInterfaceCLI && opts.interface != kInterfaceMCP) {
    return base::Fail(base::Errorf("unsupported interface {}", base::Quote(opts.interface)));
  }
  Engine e;
  e.tool_ = std::move(opts.tool);
  e.interface_ = std::move(opts.interface);
  e.artifactDir_ = std::move(opts.artifactDir);
  e.browser_ = std::move(opts.browserRuntime);
  e.clock_ = opts.clock ? std::move(opts.clock) : [] { return base::Time::Now(); };
  e.runIdSource_ = opts.runIdSource ? std::move(opts.runIdSource) : [] { return RandomRunID(); };
  // The client never follows redirects, whichever one is given.
  e.http_ = opts.httpClient ? *opts.httpClient : httpclient::Client(httpclient::ClientOptions{.timeout = std::chrono::seconds(30)});
  return e;
}

base::Time Engine::now() const { return clock_(); }

Capability Engine::browserCapability(const std::string& id) const {
  Capability c{.id = id, .version = "v1", .domain = "browser", .profile = std::string(kProfileVerification),
               .interfaces = {interface_}, .available = false, .reason = {}};
  if (!browser_) {
    c.reason = "supported browser runtime is unavailable";
  } else if (base::IsBlank(artifactDir_)) {
    c.reason = "browser scratch and artifact directory is unavailable";
  } else {
    auto d = browser_->Descriptor();
    c.available = d.Available;
    c.reason = d.Reason;
  }
  return c;
}

std::vector<Capability> Engine::Capabilities() const {
  std::vector<Capability> rows;
  for (const auto& r : kRows) {
    if (r.browser) {
      rows.push_back(browserCapability(r.id));
    } else {
      rows.push_back(Capability{.id = r.id, .version = "v1", .domain = r.domain,
                                .profile = std::string(kProfileVerification), .interfaces = {interface_},
                                .available = true, .reason = {}});
    }
  }
  return rows;
}

Result Engine::ExecuteJSON(const base::Context& ctx, std::string_view request) const {
  base::Time startedAt = now();
  auto spec = DecodeSpec(request);
  if (!spec) {
    return invalidResult(startedAt, "invalid_spec", spec.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = base::DigestBytes(request)});
  }
  return execute(ctx, startedAt, base::DigestBytes(request), *spec);
}

Result Engine::Execute(const base::Context& ctx, const Spec& spec) const {
  base::Time startedAt = now();
  auto encoded = EncodeSpec(spec);
  if (!encoded) {
    return invalidResult(startedAt, "invalid_spec", encoded.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = "invalid"});
  }
  auto decoded = DecodeSpec(*encoded);
  if (!decoded) {
    return invalidResult(startedAt, "invalid_spec", decoded.error().Message(), kInvalidSpecRef,
                         Target{.kind = "request", .id = "invalid"});
  }
  return execute(ctx, startedAt, base::DigestBytes(*encoded), *decoded);
}

ActionResult Engine::runBrowserUnavailable(const Spec& spec) const {
  return BlockedAction(TargetForSpec(spec), "browser_missing", "a supported browser runtime is unavailable");
}

Result Engine::execute(const base::Context& ctx, base::Time startedAt, const std::string& specDigest,
                       const Spec& spec) const {
  std::string runId = runIdSource_();
  if (!base::ValidRegisteredID(runId)) runId = RandomRunID();
  auto environment = BaseEnvironment();

  const std::string& id = spec.action.id;
  ActionResult ar;
  if (id == "env.probe") {
    ar = runEnvProbe(ctx, spec);
  } else if (id == "files.manifest" || id == "files.collect") {
    ar = runFiles(ctx, runId, spec, id == "files.collect");
  } else if (id == "workspace.snapshot") {
    ar = runWorkspaceSnapshot(ctx, runId, spec);
  } else if (IsBrowserActionID(id)) {
    ar = runBrowserUnavailable(spec);
  } else {
    ar = InvalidAction(TargetForSpec(spec), "unregistered_action", "action is not registered");
  }
  for (auto& [k, v] : ar.environment) environment[k] = v;

  ResultView view;
  view.runId = runId;
  view.tool = tool_;
  view.interface = interface_;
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
  view.endedAt = now();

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
  view.tool = tool_;
  view.interface = interface_;
  view.profile = kProfileVerification;
  view.provenance.source = "request";
  view.provenance.specDigest = base::ValidSHA256(target.id) ? target.id : base::DigestBytes(target.id);
  view.spec = ref;
  view.target = target;
  view.startedAt = startedAt;
  view.endedAt = now();
  view.outcome = kOutcomeInvalid;
  view.diagnostics = {Diagnostic{.code = code, .message = message, .retryable = false}};
  view.environment = BaseEnvironment();
  auto r = NewResult(std::move(view));
  if (r) return *r;
  return Result();
}

}  // namespace tarvinex::localaction
