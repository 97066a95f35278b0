/*
 * Turns policy, invocation, grant and tool-input bytes into checked records: each public reader
 * decodes JSON strictly, then applies value rules and returns the first failure as an error. The
 * small predicates for identifiers, environment keys, idempotency keys, credential handles and
 * pinned references are shared by those readers and by the per-tool validators in the anonymous
 * namespace. DecodeInvocation checks only the invocation and the form of its signed envelope,
 * leaving the grant payload and the raw input undecoded. A caller then reads the payload with
 * DecodeGrant and the input bytes, with the invocation's tool, with DecodeInput.
 */
#include "workspace/documents.h"

#include <set>

#include "base/digest.h"
#include "base/text.h"
#include "capabilitypack/authority.h"
#include "capabilitypack/version.h"

namespace tarvinex::workspace {

// These pair with the TX_JSON_DECLARE lines in the header for the same four top-level records.
TX_JSON_DEFINE(ExecutionPolicy);
TX_JSON_DEFINE(SignedExecutionGrant);
TX_JSON_DEFINE(ExecutionGrant);
TX_JSON_DEFINE(Invocation);

namespace {

// Plain ASCII ranges, so the result does not depend on the C locale.
bool isAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Stops at the first rejected key, and values are not checked. std::map iterates in key order, so
// when several keys are bad the alphabetically first is reported.
base::Status validateEnv(const std::map<std::string, std::string>& env) {
  for (const auto& [key, value] : env) {
    if (!ValidEnvironmentKey(key)) return base::Fail(base::Errorf("environment key {} is not allowed", base::Quote(key)));
  }
  return {};
}

// Works on the effective values, so 0 means the default and passes, and any other value must lie
// between 1 and its bound. Example: timeoutMillis -1 stays -1 and fails, while timeoutMillis 0
// becomes 30000 and passes.
base::Status validateLimits(const Limits& limits) {
  const int64_t timeout = limits.EffectiveTimeoutMillis();
  const int64_t output = limits.EffectiveMaxOutputBytes();
  if (timeout < 1 || timeout > kMaxTimeoutMillis || output < 1 || output > kMaxOutputBytes) {
    return base::Fail("resource limits are outside v1 bounds");
  }
  return {};
}

// cwd must be absolute (leading '/') but the executable path may be relative. The digest is
// optional, yet when present it must be valid SHA-256 text. The order of checks is paths, digest,
// environment, limits.
base::Status validateProcessInput(const ProcessInput& in) {
  if (!in.cwd.starts_with('/') || base::IsBlank(in.executable.path)) {
    return base::Fail("process cwd and executable path are required");
  }
  if (!in.executable.sha256.empty() && !base::ValidSHA256(in.executable.sha256)) {
    return base::Fail("process executable sha256 is invalid");
  }
  TX_TRY_STATUS(validateEnv(in.env));
  return validateLimits(in.limits);
}

// Unlike a process executable, the script digest is mandatory. The interpreter digest is optional
// in the same way as an executable's.
base::Status validateScriptInput(const ScriptInput& in) {
  if (!in.cwd.starts_with('/') || base::IsBlank(in.script.path) || !base::ValidSHA256(in.script.sha256) ||
      base::IsBlank(in.interpreter.path)) {
    return base::Fail("script cwd, path, digest and interpreter are required");
  }
  if (!in.interpreter.sha256.empty() && !base::ValidSHA256(in.interpreter.sha256)) {
    return base::Fail("script interpreter sha256 is invalid");
  }
  TX_TRY_STATUS(validateEnv(in.env));
  return validateLimits(in.limits);
}

// A manifest counts as given when either its path or its digest is set, so a digest without a path
// takes the manifest branch and then fails. The != between the two flags enforces exactly one of
// manifest or capability. cwd need only be non-blank and may be relative.
base::Status validateAdapterInput(const AdapterInput& in) {
  const bool manifestGiven = !base::IsBlank(in.manifest.path) || !in.manifest.sha256.empty();
  const bool capabilityGiven = in.capability.has_value();
  bool ok = !base::IsBlank(in.cwd) && manifestGiven != capabilityGiven && !base::IsBlank(in.arguments.bytes);
  if (ok && manifestGiven) ok = base::ValidSHA256(in.manifest.sha256) && !base::IsBlank(in.manifest.path);
  if (ok && capabilityGiven) ok = ValidPinnedRef(*in.capability);
  if (!ok) return base::Fail("adapter cwd, exactly one manifest/capability reference, digest and arguments are required");
  return validateLimits(in.limits);
}

base::Status validateProviderInput(const ProviderInput& in) {
  const std::string& op = in.operation;
  bool ok = ValidPinnedRef(in.capability) && (op == "discover" || op == "start" || op == "poll" || op == "cancel") &&
            !base::IsBlank(in.arguments.bytes);
  // discover must name no tool, while start, poll and cancel need a governance-identifier tool.
  if (ok) ok = op == "discover" ? in.tool.empty() : ValidGovernanceID(in.tool);
  if (!ok) return base::Fail("provider capability, operation, tool and arguments are invalid");
  const bool needsJob = op == "poll" || op == "cancel";
  // poll and cancel need a non-blank jobRef. discover and start need it empty, so a jobRef of
  // spaces counts as present and fails there.
  if (needsJob ? base::IsBlank(in.jobRef) : !in.jobRef.empty()) {
    return base::Fail("provider job reference is invalid for the selected operation");
  }
  for (const auto& [id, handle] : in.credentialHandles) {
    if (!ValidGovernanceID(id) || !ValidCredentialHandle(handle)) {
      return base::Fail("provider credential handle mapping is invalid");
    }
  }
  // confirmationId and idempotencyKey must come as a pair. When present, both must be valid and
  // the operation must be start. Example: a confirmation on poll fails even with a valid 8-byte
  // key.
  if (in.confirmationId.empty() != in.idempotencyKey.empty() ||
      (!in.confirmationId.empty() &&
       (!ValidGovernanceID(in.confirmationId) || !ValidIdempotencyKey(in.idempotencyKey) || op != "start"))) {
    return base::Fail("provider side-effect confirmation and idempotency key are invalid");
  }
  return validateLimits(in.limits);
}

// Decodes into T, runs the matching validator and moves the result into the ToolInput variant.
// Decode errors pass through without a prefix.
template <class T>
base::Expected<ToolInput> readInput(std::string_view raw, base::Status (*validate)(const T&)) {
  T in;
  TX_TRY_STATUS(json::DecodeStrict(raw, in));
  TX_TRY_STATUS(validate(in));
  return ToolInput(std::move(in));
}

// Each confirmation needs a unique id, a pinned capability, operation start, scope media.generate,
// a valid idempotency key and an expiry in the grant's half-open window (notBefore, expiresAt].
// Because && short-circuits, an id is recorded in seen only if it is itself a valid identifier.
base::Status checkConfirmations(const ExecutionGrant& g) {
  std::set<std::string> seen;
  for (const auto& c : g.confirmations) {
    bool ok = ValidGovernanceID(c.confirmationId) && seen.insert(c.confirmationId).second &&
              ValidPinnedRef(c.capability) && ValidGovernanceID(c.tool) && c.operation == "start" &&
              c.scope == "media.generate" && ValidIdempotencyKey(c.idempotencyKey) && !c.expiresAt.IsZero() &&
              c.expiresAt <= g.expiresAt && c.expiresAt > g.notBefore;
    if (!ok) return base::Fail("execution grant side-effect confirmation is invalid");
  }
  return {};
}

}  // namespace

// Length is tested before id[0] is read, so an empty id never indexes out of range. The loop skips
// the first character, which was already checked as alphanumeric.
bool ValidGovernanceID(std::string_view id) {
  if (id.empty() || id.size() > 256 || !isAlnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!isAlnum(c) && c != '.' && c != '_' && c != ':' && c != '@' && c != '/' && c != '-') return false;
  }
  return true;
}

bool IsWorkspaceTool(std::string_view tool) {
  return tool == kToolProcess || tool == kToolScript || tool == kToolAdapter || tool == kToolProvider;
}

bool ValidEnvironmentKey(std::string_view key) {
  if (key.empty() || key.size() > 64) return false;
  // A leading digit is refused, though digits may follow.
  if (!((key[0] >= 'A' && key[0] <= 'Z') || key[0] == '_')) return false;
  for (char c : key) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_')) return false;
  }
  // Already upper case by the pattern.
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"}) {
    if (key.find(word) != std::string_view::npos) return false;
  }
  // Only the _KEY suffix is refused, so KEYRING, or KEY alone, passes.
  return !key.ends_with("_KEY");
}

bool ValidIdempotencyKey(std::string_view key) {
  // ValidGovernanceID brings the character rules and its 256 cap, and the 128 cap here is the
  // tighter one.
  return key.size() >= 8 && key.size() <= 128 && ValidGovernanceID(key);
}

bool ValidCredentialHandle(std::string_view handle) {
  return !base::IsBlank(handle) && handle.size() <= 512 && !base::HasNul(handle);
}

bool ValidPinnedRef(const capabilitypack::Ref& ref) {
  return ValidGovernanceID(ref.id) && capabilitypack::ValidVersion(ref.version) && base::ValidSHA256(ref.digest);
}

const std::vector<std::string>& NetworkGrant::Connect() const {
  // A function-local static outlives every call, so the returned reference stays valid when
  // connect is absent.
  static const std::vector<std::string> kNone;
  return connect ? *connect : kNone;
}

const Limits& InputLimits(const ToolInput& input) {
  // Every alternative has a limits member, so the generic lambda compiles for all four and returns
  // a reference into input.
  return std::visit([](const auto& in) -> const Limits& { return in.limits; }, input);
}

base::Expected<ExecutionPolicy> DecodePolicy(std::string_view bytes) {
  ExecutionPolicy p;
  if (auto s = json::DecodeStrict(bytes, p); !s) return base::Fail(base::Wrap(s.error(), "invalid execution policy: "));
  // Version and kind are checked before identity, so a wrong envelope is reported even when other
  // fields are also bad.
  if (p.apiVersion != kPolicyAPIVersion || p.kind != kPolicyKind) {
    return base::Fail("unsupported execution policy envelope");
  }
  // Only the machine id and a non-empty anchor list are checked. Anchor contents, ceilings,
  // backends and revocation lists are accepted as decoded.
  if (!ValidGovernanceID(p.machineId) || p.trustAnchors.empty()) {
    return base::Fail("execution policy requires machineId and trust anchors");
  }
  return p;
}

base::Expected<Invocation> DecodeInvocation(std::string_view bytes) {
  Invocation inv;
  if (auto s = json::DecodeStrict(bytes, inv); !s) {
    return base::Fail(base::Wrap(s.error(), "invalid workspace invocation: "));
  }
  if (inv.apiVersion != kInvocationAPIVersion || inv.kind != kInvocationKind) {
    return base::Fail("unsupported workspace invocation envelope");
  }
  if (!ValidGovernanceID(inv.invocationId) || !ValidGovernanceID(inv.actorId) || !ValidGovernanceID(inv.projectId) ||
      !ValidGovernanceID(inv.machineId) || !IsWorkspaceTool(inv.tool)) {
    return base::Fail("workspace invocation identity is invalid");
  }
  // A requestedAt decoded from null stays at the zero time and is rejected here. An input of
  // literal null is not blank, so it passes on to DecodeInput.
  if (inv.requestedAt.IsZero() || base::IsBlank(inv.input.bytes)) {
    return base::Fail("workspace invocation requires requestedAt and input");
  }
  // Only the envelope's form is checked here; its payload is neither decoded nor verified.
  const SignedExecutionGrant& env = inv.grant;
  if (env.apiVersion != kEnvelopeAPIVersion || env.kind != kEnvelopeKind || !ValidGovernanceID(env.keyId) ||
      env.payload.empty() || env.signature.empty()) {
    return base::Fail("signed execution grant envelope is invalid");
  }
  return inv;
}

base::Expected<ExecutionGrant> DecodeGrant(std::string_view payload) {
  ExecutionGrant g;
  if (auto s = json::DecodeStrict(payload, g); !s) return base::Fail(base::Wrap(s.error(), "invalid execution grant: "));
  if (g.apiVersion != kGrantAPIVersion || g.kind != kGrantKind || g.profile != kGrantProfile) {
    return base::Fail("unsupported execution grant envelope or profile");
  }
  // The six identity fields share one check and one message.
  for (const std::string* id : {&g.grantId, &g.issuer, &g.actorId, &g.projectId, &g.machineId, &g.revocationId}) {
    if (!ValidGovernanceID(*id)) return base::Fail("execution grant identity is invalid");
  }
  // expiresAt must be strictly after notBefore. Times compare as instants, so equal moments
  // written with different offsets count as an empty window.
  if (g.tools.empty() || g.notBefore.IsZero() || g.expiresAt.IsZero() || g.expiresAt <= g.notBefore) {
    return base::Fail("execution grant tools or validity window is invalid");
  }
  for (const auto& tool : g.tools) {
    if (!IsWorkspaceTool(tool)) return base::Fail("execution grant names an unsupported tool");
  }
  if (g.scopes.empty()) return base::Fail("execution grant requires at least one scope");
  for (const auto& ref : g.capabilities) {
    if (!ValidPinnedRef(ref)) return base::Fail("execution grant capability reference is not exactly pinned");
  }
  for (const auto& authority : g.network.Connect()) {
    if (!capabilitypack::ValidTargetAuthority(authority)) return base::Fail("execution grant network authority is invalid");
  }
  // The views point into g.credentialHandles, which outlives the set. A repeated handle makes
  // insert fail.
  std::set<std::string_view> handles;
  for (const auto& h : g.credentialHandles) {
    if (!ValidCredentialHandle(h) || !handles.insert(h).second) {
      return base::Fail("execution grant credential handles are invalid");
    }
  }
  // Runs last, once notBefore and expiresAt are known to form a valid window for the expiry
  // comparisons.
  TX_TRY_STATUS(checkConfirmations(g));
  return g;
}

base::Expected<ToolInput> DecodeInput(std::string_view tool, std::string_view raw) {
  // Dispatch is on the exact tool name. Each branch instantiates readInput with its input type and
  // validator.
  if (tool == kToolProcess) return readInput<ProcessInput>(raw, validateProcessInput);
  if (tool == kToolScript) return readInput<ScriptInput>(raw, validateScriptInput);
  if (tool == kToolAdapter) return readInput<AdapterInput>(raw, validateAdapterInput);
  if (tool == kToolProvider) return readInput<ProviderInput>(raw, validateProviderInput);
  return base::Fail(base::Errorf("unsupported workspace tool {}", base::Quote(tool)));
}

}  // namespace tarvinex::workspace
