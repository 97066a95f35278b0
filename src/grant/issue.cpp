/*
 * Turns grant requests into signed execution grants. DecodeRequest only parses strictly and checks
 * the envelope. Issue then obtains the private key, validates the request's members and builds the
 * grant. It round-trips the grant through JSON, so the grant reader's decoding and the guard's
 * per-tool rules judge exactly the bytes that get signed. The envelope carries those bytes and
 * their signature, both base64url encoded, beside the decoded grant.
 */
#include "grant/issue.h"

#include <chrono>

#include "base/digest.h"
#include "base/random.h"
#include "base/text.h"
#include "capabilitypack/authority.h"
#include "capabilitypack/version.h"
#include "workspace/guard.h"

namespace tarvinex::grant {

// Binds Request to the field list in its JsonFields; capabilities, authorities, executables,
// credentialHandles and confirmations are optional there.
TX_JSON_DEFINE(Request);

namespace {

// Checks run in a fixed order and the first failure is returned, so a request missing several
// members reports only the earliest.
base::Status validateRequest(const Request& r) {
  using workspace::ValidGovernanceID;
  if (!ValidGovernanceID(r.actorId)) return base::Fail("grant request requires actorId");
  if (!ValidGovernanceID(r.projectId)) return base::Fail("grant request requires projectId");
  if (!ValidGovernanceID(r.machineId)) return base::Fail("grant request requires machineId");
  if (!ValidGovernanceID(r.grantId)) return base::Fail("grant request requires grantId");
  if (!ValidGovernanceID(r.revocationId)) return base::Fail("grant request requires revocationId");
  if (r.tools.empty()) return base::Fail("grant request requires at least one tool");
  if (r.scopes.empty()) return base::Fail("grant request requires at least one scope");
  if (r.readRoots.empty()) return base::Fail("grant request requires at least one read root");
  // Inclusive range of 1 to 43200 seconds; 0, any negative value or 43201 is refused.
  if (r.ttlSeconds < 1 || r.ttlSeconds > kMaxTTLSeconds) {
    return base::Fail(base::Errorf("grant request requires a validity window between 1 second and {}",
                                   base::FormatDuration(std::chrono::seconds(kMaxTTLSeconds))));
  }
  // Both limits must be above zero; a zero in either one fails.
  if (r.limits.maxTimeoutMillis <= 0 || r.limits.maxOutputBytes <= 0) {
    return base::Fail("grant request requires positive resource limits");
  }
  for (const auto& root : r.readRoots) {
    // The empty check comes first, so root[0] is never read on an empty string; only a leading
    // slash is required of the path.
    if (root.empty() || root[0] != '/') return base::Fail("grant request read roots must be absolute paths");
  }
  for (const auto& tool : r.tools) {
    // Only the provider tool needs authorities and capability references, and here both lists need
    // only be non-empty. Their entries are checked below for every request, whatever its tools.
    if (tool != workspace::kToolProvider) continue;
    if (r.authorities.empty()) return base::Fail("grant request requires an exact HTTPS authority for the provider tool");
    if (r.capabilities.empty()) {
      return base::Fail("grant request requires an exact capability-pack reference for the provider tool");
    }
  }
  for (const auto& a : r.authorities) {
    if (!capabilitypack::ValidTargetAuthority(a)) return base::Fail("grant request authority must be an exact HTTPS authority");
  }
  for (const auto& ref : r.capabilities) {
    if (!ValidGovernanceID(ref.id) || !capabilitypack::ValidVersion(ref.version) || !base::ValidSHA256(ref.digest)) {
      return base::Fail("grant request capability reference must pin id, version and digest");
    }
  }
  for (const auto& h : r.credentialHandles) {
    if (!workspace::ValidCredentialHandle(h)) return base::Fail("grant request credential handle is invalid");
  }
  return {};
}

}  // namespace

base::Expected<Request> DecodeRequest(std::string_view bytes) {
  Request r;
  if (auto s = json::DecodeStrict(bytes, r); !s) return base::Fail(base::Wrap(s.error(), "invalid grant request: "));
  if (r.apiVersion != kRequestAPIVersion || r.kind != kRequestKind) {
    return base::Fail("unsupported grant request envelope");
  }
  return r;
}

base::Expected<std::string> NewIdentifier(std::string_view prefix) {
  // 16 bytes give 32 hex digits after the prefix; a failing random source yields an error, never a
  // shorter identifier.
  auto bytes = base::RandomBytes(16);
  if (!bytes) return base::Fail("identifier could not be generated");
  return std::string(prefix) + base::HexEncode(*bytes);
}

base::Expected<Issued> Issue(const Request& request, const SigningKey& key, base::Time now) {
  // The key is resolved before validation, so a key failure is reported even for an invalid
  // request.
  TX_TRY(PrivateKey priv, key.Private());
  TX_TRY_STATUS(validateRequest(request));
  using namespace std::chrono_literals;
  // writeRoots, devices and data always start empty, and network stays empty unless authorities
  // were given. With ttlSeconds 3600 the grant spans 3630 seconds, from now minus 30 s to now plus
  // 3600 s.
  workspace::ExecutionGrant g{
      .apiVersion = std::string(workspace::kGrantAPIVersion),
      .kind = std::string(workspace::kGrantKind),
      .grantId = request.grantId,
      .issuer = key.keyId,
      .actorId = request.actorId,
      .projectId = request.projectId,
      .machineId = request.machineId,
      .profile = std::string(workspace::kGrantProfile),
      .tools = request.tools,
      .capabilities = request.capabilities,
      .scopes = request.scopes,
      .process = {.executables = request.executables},
      .files = {.readRoots = request.readRoots, .writeRoots = {}},
      .network = {},
      .devices = {},
      .data = {},
      .credentialHandles = request.credentialHandles,
      .confirmations = request.confirmations,
      .limits = request.limits,
      .notBefore = now.Add(-30s),
      .expiresAt = now.Add(std::chrono::seconds(request.ttlSeconds)),
      .revocationId = request.revocationId,
  };
  if (!request.authorities.empty()) g.network.connect = request.authorities;
  // These marshalled bytes are the exact payload that is later signed and encoded.
  TX_TRY(std::string payload, json::Marshal(g));
  // Decoding the payload back means the returned grant and the per-tool checks see what any reader
  // of the payload will see.
  TX_TRY(workspace::ExecutionGrant checked, workspace::DecodeGrant(payload));
  // Each tool is validated against the decoded grant; the first failure returns before anything is
  // signed.
  for (const auto& tool : checked.tools) TX_TRY_STATUS(workspace::ValidateGrantForTool(tool, checked));
  // The signature covers the raw payload bytes, not their base64url form.
  Issued out{.envelope = {.apiVersion = std::string(workspace::kEnvelopeAPIVersion),
                          .kind = std::string(workspace::kEnvelopeKind),
                          .keyId = key.keyId,
                          .payload = base::Base64URLEncode(payload),
                          .signature = base::Base64URLEncode(priv.Sign(payload))},
             .grant = std::move(checked)};
  return out;
}

}  // namespace tarvinex::grant
