/*
 * Every record binds JSON member names to its fields through its JsonFields tuple. An Invocation
 * carries a SignedExecutionGrant, whose payload DecodeGrant reads into an ExecutionGrant, and a
 * raw input that DecodeInput turns into the ToolInput alternative selected by the invocation's
 * tool. The envelope and version constants are compared exactly by the readers, and the limit
 * constants bound every tool input's Limits, where 0 stands for the default. Each reader returns
 * at the first rule that fails, so the order of checks decides which message a caller sees.
 */
#pragma once
// The documents of governed workspace work: the local execution policy, the signed execution
// grant envelope and the grant inside it, the workspace invocation and the four tool inputs, with
// the strict readers that turn bytes into checked records. The readers check form and value rules
// only; signatures, trust, time windows, revocation and roots are the guard's (guard.h).

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "capabilitypack/ref.h"
#include "json/bind.h"
#include "json/time.h"

namespace tarvinex::workspace {

// The exact names accepted by IsWorkspaceTool and dispatched by DecodeInput. A grant's tools and
// an invocation's tool must each be one of these four.
inline constexpr std::string_view kToolProcess = "workspace.process.run";
inline constexpr std::string_view kToolScript = "workspace.script.run";
inline constexpr std::string_view kToolAdapter = "workspace.adapter.call";
inline constexpr std::string_view kToolProvider = "workspace.provider.call";

// Each reader compares apiVersion and kind with these byte for byte, and for a grant it also
// compares profile.
inline constexpr std::string_view kPolicyAPIVersion = "tarvinex.execution-policy/v1";
inline constexpr std::string_view kPolicyKind = "ExecutionPolicy";
inline constexpr std::string_view kEnvelopeAPIVersion = "tarvinex.execution-grant-envelope/v1";
inline constexpr std::string_view kEnvelopeKind = "SignedExecutionGrant";
inline constexpr std::string_view kGrantAPIVersion = "tarvinex.execution-grant/v1";
inline constexpr std::string_view kGrantKind = "ExecutionGrant";
inline constexpr std::string_view kGrantProfile = "workspace";
inline constexpr std::string_view kInvocationAPIVersion = "tarvinex.workspace/v1";
inline constexpr std::string_view kInvocationKind = "WorkspaceInvocation";

// Defaults and bounds of a tool input's limits.
inline constexpr int64_t kDefaultTimeoutMillis = 30000;
// 1 << 20 = 1048576 bytes.
inline constexpr int64_t kDefaultMaxOutputBytes = 1 << 20;
// One hour in milliseconds.
inline constexpr int64_t kMaxTimeoutMillis = 3600000;
// 64 << 20 = 67108864 bytes, which fits in int before the value widens to int64_t.
inline constexpr int64_t kMaxOutputBytes = 64 << 20;

// A letter or digit, then up to 255 letters, digits, ".", "_", ":", "@", "/" or "-".
bool ValidGovernanceID(std::string_view id);
// One of the four workspace tools.
bool IsWorkspaceTool(std::string_view tool);
// An upper-case name of at most 64 characters that names no secret (TOKEN, SECRET, PASSWORD,
// CREDENTIAL anywhere, or a _KEY ending).
bool ValidEnvironmentKey(std::string_view key);
// 8 to 128 bytes and a governance identifier.
bool ValidIdempotencyKey(std::string_view key);
// Non-blank, at most 512 bytes, no NUL.
bool ValidCredentialHandle(std::string_view handle);
// A governance-identifier id, a pack version and a digest text.
bool ValidPinnedRef(const capabilitypack::Ref& ref);

// A signing key listed by the policy. DecodePolicy requires at least one anchor but checks none of
// these fields.
struct TrustAnchor {
  std::string keyId;
  std::string algorithm;
  std::string publicKey;
  static constexpr std::string_view kJsonName = "TrustAnchor";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("keyId", &TrustAnchor::keyId), json::Field("algorithm", &TrustAnchor::algorithm),
                           json::Field("publicKey", &TrustAnchor::publicKey));
  }
  friend bool operator==(const TrustAnchor&, const TrustAnchor&) = default;
};

// DecodePolicy requires the fixed version and kind, a valid machineId and at least one trust
// anchor. The root, backend and revocation lists are taken as decoded.
struct ExecutionPolicy {
  std::string apiVersion;
  std::string kind;
  std::string machineId;
  std::vector<TrustAnchor> trustAnchors;
  std::vector<std::string> readRootCeilings;
  std::vector<std::string> writeRootCeilings;
  std::vector<std::string> sandboxBackends;
  std::vector<std::string> revokedGrantIds;
  std::vector<std::string> revokedRevocationIds;
  static constexpr std::string_view kJsonName = "ExecutionPolicy";
  static constexpr auto JsonFields() {
    using P = ExecutionPolicy;
    return std::make_tuple(json::Field("apiVersion", &P::apiVersion), json::Field("kind", &P::kind),
                           json::Field("machineId", &P::machineId), json::Field("trustAnchors", &P::trustAnchors),
                           json::Field("readRootCeilings", &P::readRootCeilings),
                           json::Field("writeRootCeilings", &P::writeRootCeilings),
                           json::Field("sandboxBackends", &P::sandboxBackends),
                           json::Field("revokedGrantIds", &P::revokedGrantIds),
                           json::Field("revokedRevocationIds", &P::revokedRevocationIds));
  }
};
TX_JSON_DECLARE(ExecutionPolicy);

// DecodeInvocation requires the fixed version and kind, a governance-identifier keyId and a
// non-empty payload and signature. Decoding the payload is left to DecodeGrant.
struct SignedExecutionGrant {
  std::string apiVersion;
  std::string kind;
  std::string keyId;
  std::string payload;
  std::string signature;
  static constexpr std::string_view kJsonName = "SignedExecutionGrant";
  static constexpr auto JsonFields() {
    using S = SignedExecutionGrant;
    return std::make_tuple(json::Field("apiVersion", &S::apiVersion), json::Field("kind", &S::kind),
                           json::Field("keyId", &S::keyId), json::Field("payload", &S::payload),
                           json::Field("signature", &S::signature));
  }
};
TX_JSON_DECLARE(SignedExecutionGrant);

// An executable a grant names, where sha256 is bound as an optional member.
struct ExecutableGrant {
  std::string path;
  std::string sha256;
  static constexpr std::string_view kJsonName = "ExecutableGrant";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &ExecutableGrant::path), json::OptField("sha256", &ExecutableGrant::sha256));
  }
};

struct ProcessGrant {
  std::vector<ExecutableGrant> executables;
  static constexpr std::string_view kJsonName = "ProcessGrant";
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("executables", &ProcessGrant::executables)); }
};

// DecodeGrant reads these roots without checking any path.
struct FileGrant {
  std::vector<std::string> readRoots;
  std::vector<std::string> writeRoots;
  static constexpr std::string_view kJsonName = "FileGrant";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("readRoots", &FileGrant::readRoots), json::Field("writeRoots", &FileGrant::writeRoots));
  }
};

struct NetworkGrant {
  // Absent (written as null) when the grant names no authority; null reads as an empty list.
  std::optional<std::vector<std::string>> connect;
  static constexpr std::string_view kJsonName = "NetworkGrant";
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("connect", &NetworkGrant::connect)); }
  // Callers get a list either way and need not test the optional.
  const std::vector<std::string>& Connect() const;
};

// DecodeGrant reads these ceilings without checking their range.
struct GrantLimits {
  int64_t maxTimeoutMillis = 0;
  int64_t maxOutputBytes = 0;
  static constexpr std::string_view kJsonName = "GrantLimits";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("maxTimeoutMillis", &GrantLimits::maxTimeoutMillis),
                           json::Field("maxOutputBytes", &GrantLimits::maxOutputBytes));
  }
};

// A side effect approved in advance. checkConfirmations allows only operation start with scope
// media.generate, a unique id, a valid idempotency key and an expiry inside the grant window.
struct SideEffectConfirmation {
  std::string confirmationId;
  capabilitypack::Ref capability;
  std::string tool;
  std::string operation;
  std::string scope;
  std::string idempotencyKey;
  base::Time expiresAt;
  static constexpr std::string_view kJsonName = "SideEffectConfirmation";
  static constexpr auto JsonFields() {
    using C = SideEffectConfirmation;
    return std::make_tuple(json::Field("confirmationId", &C::confirmationId), json::Field("capability", &C::capability),
                           json::Field("tool", &C::tool), json::Field("operation", &C::operation),
                           json::Field("scope", &C::scope), json::Field("idempotencyKey", &C::idempotencyKey),
                           json::Field("expiresAt", &C::expiresAt));
  }
};

// DecodeGrant requires the fixed version, kind and profile, six valid identities, at least one
// known tool and one scope, pinned capabilities, valid network authorities, unique valid
// credential handles and notBefore before expiresAt. capabilities, credentialHandles and
// confirmations are bound as optional members.
struct ExecutionGrant {
  std::string apiVersion;
  std::string kind;
  std::string grantId;
  std::string issuer;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::string profile;
  std::vector<std::string> tools;
  std::vector<capabilitypack::Ref> capabilities;
  std::vector<std::string> scopes;
  ProcessGrant process;
  FileGrant files;
  NetworkGrant network;
  std::vector<std::string> devices;
  std::vector<std::string> data;
  std::vector<std::string> credentialHandles;
  std::vector<SideEffectConfirmation> confirmations;
  GrantLimits limits;
  base::Time notBefore;
  base::Time expiresAt;
  std::string revocationId;
  static constexpr std::string_view kJsonName = "ExecutionGrant";
  static constexpr auto JsonFields() {
    using G = ExecutionGrant;
    return std::make_tuple(
        json::Field("apiVersion", &G::apiVersion), json::Field("kind", &G::kind), json::Field("grantId", &G::grantId),
        json::Field("issuer", &G::issuer), json::Field("actorId", &G::actorId), json::Field("projectId", &G::projectId),
        json::Field("machineId", &G::machineId), json::Field("profile", &G::profile), json::Field("tools", &G::tools),
        json::OptField("capabilities", &G::capabilities), json::Field("scopes", &G::scopes),
        json::Field("process", &G::process), json::Field("files", &G::files), json::Field("network", &G::network),
        json::Field("devices", &G::devices), json::Field("data", &G::data),
        json::OptField("credentialHandles", &G::credentialHandles), json::OptField("confirmations", &G::confirmations),
        json::Field("limits", &G::limits), json::Field("notBefore", &G::notBefore),
        json::Field("expiresAt", &G::expiresAt), json::Field("revocationId", &G::revocationId));
  }
};
TX_JSON_DECLARE(ExecutionGrant);

// input stays raw JSON so that it can be decoded once tool is known.
struct Invocation {
  std::string apiVersion;
  std::string kind;
  std::string invocationId;
  base::Time requestedAt;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::string tool;
  SignedExecutionGrant grant;
  json::Raw input;
  static constexpr std::string_view kJsonName = "Invocation";
  static constexpr auto JsonFields() {
    using I = Invocation;
    return std::make_tuple(json::Field("apiVersion", &I::apiVersion), json::Field("kind", &I::kind),
                           json::Field("invocationId", &I::invocationId), json::Field("requestedAt", &I::requestedAt),
                           json::Field("actorId", &I::actorId), json::Field("projectId", &I::projectId),
                           json::Field("machineId", &I::machineId), json::Field("tool", &I::tool),
                           json::Field("grant", &I::grant), json::Field("input", &I::input));
  }
};
TX_JSON_DECLARE(Invocation);

// Used for process executables and script interpreters, where the validators treat an empty sha256
// as absent.
struct ExecutableRef {
  std::string path;
  std::string sha256;
  static constexpr std::string_view kJsonName = "ExecutableRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &ExecutableRef::path), json::Field("sha256", &ExecutableRef::sha256));
  }
};

// validateScriptInput requires both the path and a valid digest.
struct ScriptRef {
  std::string path;
  std::string sha256;
  static constexpr std::string_view kJsonName = "ScriptRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &ScriptRef::path), json::Field("sha256", &ScriptRef::sha256));
  }
};

// When either member is set, validateAdapterInput requires a non-blank path and a valid digest.
struct AdapterManifestRef {
  std::string path;
  std::string sha256;
  static constexpr std::string_view kJsonName = "AdapterManifestRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &AdapterManifestRef::path),
                           json::Field("sha256", &AdapterManifestRef::sha256));
  }
};

// A tool input's limits; 0 stands for the default.
struct Limits {
  int64_t timeoutMillis = 0;
  int64_t maxOutputBytes = 0;
  static constexpr std::string_view kJsonName = "Limits";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("timeoutMillis", &Limits::timeoutMillis),
                           json::Field("maxOutputBytes", &Limits::maxOutputBytes));
  }
  // With 0 replaced by its default.
  int64_t EffectiveTimeoutMillis() const { return timeoutMillis == 0 ? kDefaultTimeoutMillis : timeoutMillis; }
  int64_t EffectiveMaxOutputBytes() const { return maxOutputBytes == 0 ? kDefaultMaxOutputBytes : maxOutputBytes; }
};

// cwd must start with '/', and every env key must pass ValidEnvironmentKey. args are not checked.
struct ProcessInput {
  std::string cwd;
  ExecutableRef executable;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Limits limits;
  static constexpr std::string_view kJsonName = "ProcessInput";
  static constexpr auto JsonFields() {
    using P = ProcessInput;
    return std::make_tuple(json::Field("cwd", &P::cwd), json::Field("executable", &P::executable),
                           json::Field("args", &P::args), json::Field("env", &P::env), json::Field("limits", &P::limits));
  }
};

// Same cwd and env rules as a process. The script digest is mandatory, and the interpreter digest
// is optional.
struct ScriptInput {
  std::string cwd;
  ScriptRef script;
  ExecutableRef interpreter;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  Limits limits;
  static constexpr std::string_view kJsonName = "ScriptInput";
  static constexpr auto JsonFields() {
    using S = ScriptInput;
    return std::make_tuple(json::Field("cwd", &S::cwd), json::Field("script", &S::script),
                           json::Field("interpreter", &S::interpreter), json::Field("args", &S::args),
                           json::Field("env", &S::env), json::Field("limits", &S::limits));
  }
};

// Exactly one of manifest and capability must be set, and cwd may be relative.
struct AdapterInput {
  std::string cwd;
  AdapterManifestRef manifest;
  std::optional<capabilitypack::Ref> capability;
  json::Raw arguments;
  Limits limits;
  static constexpr std::string_view kJsonName = "AdapterInput";
  static constexpr auto JsonFields() {
    using A = AdapterInput;
    return std::make_tuple(json::Field("cwd", &A::cwd), json::Field("manifest", &A::manifest),
                           json::Field("capability", &A::capability), json::Field("arguments", &A::arguments),
                           json::Field("limits", &A::limits));
  }
};

// operation decides which of tool, jobRef and the confirmation pair must be present.
struct ProviderInput {
  capabilitypack::Ref capability;
  std::string operation;
  std::string tool;
  json::Raw arguments;
  std::string jobRef;
  // Maps a governance-identifier name to a credential handle, and both sides are checked.
  std::map<std::string, std::string> credentialHandles;
  std::string confirmationId;
  std::string idempotencyKey;
  Limits limits;
  static constexpr std::string_view kJsonName = "ProviderInput";
  static constexpr auto JsonFields() {
    using P = ProviderInput;
    return std::make_tuple(json::Field("capability", &P::capability), json::Field("operation", &P::operation),
                           json::Field("tool", &P::tool), json::Field("arguments", &P::arguments),
                           json::Field("jobRef", &P::jobRef), json::Field("credentialHandles", &P::credentialHandles),
                           json::Field("confirmationId", &P::confirmationId),
                           json::Field("idempotencyKey", &P::idempotencyKey), json::Field("limits", &P::limits));
  }
};

using ToolInput = std::variant<ProcessInput, ScriptInput, AdapterInput, ProviderInput>;
// The limits every tool input carries.
const Limits& InputLimits(const ToolInput& input);

// The strict readers; each gives a fully checked record or the first error met.
base::Expected<ExecutionPolicy> DecodePolicy(std::string_view bytes);
// The grant payload and the raw input are left undecoded for DecodeGrant and DecodeInput.
base::Expected<Invocation> DecodeInvocation(std::string_view bytes);
// The grant inside an envelope's payload (the decoded JSON bytes).
base::Expected<ExecutionGrant> DecodeGrant(std::string_view payload);
// The input of `tool` from the invocation's raw input bytes.
base::Expected<ToolInput> DecodeInput(std::string_view tool, std::string_view raw);

}  // namespace tarvinex::workspace
