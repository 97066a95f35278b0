/*
 * Checks one raw runbook call against local policy and a signed grant, then turns refusals into
 * diagnostics. VerifyInvocation decodes the call, loads the policy and verifies the grant's
 * Ed25519 signature with a listed trust-anchor key. It then checks identity, time windows,
 * revocation, scope and write roots, decodes the tool's input, and requires the grant's
 * confirmation digest to equal a digest of the re-encoded logical request. BlockedGuardError,
 * GuardErrorCode and SafeDiagnostic classify errors only by substrings of their messages, so the
 * wording of every Fail message here is part of that mapping.
 */
#include "runbook/guard.h"

#include <algorithm>
#include <chrono>

#include "base/digest.h"
#include "base/text.h"
#include "workspace/guard.h"

namespace tarvinex::runbook {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// The request the grant's confirmation covers: the invocation without its grant and requestedAt,
// with the input as already-encoded JSON.
struct logicalRequest {
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::string tool;
  Reference runbook;
  std::string idempotencyKey;
  json::Raw input;
  static constexpr std::string_view kJsonName = "logicalRequest";
  static constexpr auto JsonFields() {
    using L = logicalRequest;
    return std::make_tuple(json::Field("actorId", &L::actorId), json::Field("projectId", &L::projectId),
                           json::Field("machineId", &L::machineId), json::Field("tool", &L::tool),
                           json::Field("runbook", &L::runbook), json::Field("idempotencyKey", &L::idempotencyKey),
                           json::Field("input", &L::input));
  }
};

// One compact, HTML-escaping encoding for every digested input and request; changing it changes
// every confirmation digest.
constexpr json::WriteOptions kStored{.escapeHTML = true, .indent = false};

// The trusted-key refusals in this guard's words.
base::Expected<std::array<uint8_t, 32>> trustedKey(std::string_view keyId, const workspace::ExecutionPolicy& policy) {
  // An unlisted key id is refused before TrustedPublicKey runs. Any other lookup failure is
  // classified by whether its message mentions "algorithm".
  const bool listed = std::any_of(policy.trustAnchors.begin(), policy.trustAnchors.end(),
                                  [&](const workspace::TrustAnchor& a) { return a.keyId == keyId; });
  if (!listed) return base::Fail("runbook grant key is not trusted");
  auto key = workspace::TrustedPublicKey(keyId, policy);
  if (key) return key;
  if (key.error().Message().find("algorithm") != std::string::npos) {
    return base::Fail("runbook trust anchor algorithm is unsupported");
  }
  return base::Fail("runbook trust anchor key is invalid");
}

}  // namespace

// Inputs are re-encoded from decoded structs, so the digest follows the decoded values rather than
// the caller's spelling; replacement content is kept apart from the encoded input.
base::Expected<std::string> InputJSON(const FileReplaceInput& in) { return json::Marshal(in, kStored); }
base::Expected<std::string> InputJSON(const RollbackInput& in) { return json::Marshal(in, kStored); }

base::Expected<std::string> ConfirmationDigest(const Invocation& inv, std::string_view inputJSON) {
  logicalRequest req{.actorId = inv.actorId,
                     .projectId = inv.projectId,
                     .machineId = inv.machineId,
                     .tool = inv.tool,
                     .runbook = inv.runbook,
                     .idempotencyKey = inv.idempotencyKey,
                     .input = {std::string(inputJSON)}};
  auto bytes = json::Marshal(req, kStored);
  if (!bytes) return base::Fail("runbook logical request cannot be encoded");
  return base::DigestBytes(*bytes);
}

base::Expected<VerifiedInvocation> VerifyInvocation(std::string_view raw, std::string_view policyPath,
                                                    std::string_view tool, base::Time now) {
  // Checks run cheapest first: the tool and runbook version, then the policy, before any
  // cryptography.
  TX_TRY(Invocation inv, DecodeInvocation(raw));
  if (inv.tool != tool) return base::Fail("runbook tool does not match the selected entry point");
  if (inv.runbook.id != kRunbookID || inv.runbook.version != kRunbookVersion) {
    return base::Fail("runbook is not registered at the requested version");
  }
  TX_TRY(workspace::ExecutionPolicy policy, workspace::LoadPolicy(policyPath));
  if (inv.machineId != policy.machineId) return base::Fail("runbook invocation machine does not match local policy");
  // The signature is verified over the decoded payload bytes before DecodeGrant parses them, so no
  // unverified payload is decoded.
  auto payload = base::Base64URLDecode(inv.grant.payload);
  if (!payload) return base::Fail("runbook grant payload is not base64url");
  auto signature = base::Base64URLDecode(inv.grant.signature);
  if (!signature) return base::Fail("runbook grant signature is not base64url");
  TX_TRY(auto key, trustedKey(inv.grant.keyId, policy));
  if (!workspace::VerifyEd25519(key, *payload, *signature)) return base::Fail("runbook grant signature is invalid");
  TX_TRY(Grant grant, DecodeGrant(*payload));
  if (grant.actorId != inv.actorId || grant.projectId != inv.projectId || grant.machineId != inv.machineId ||
      !contains(grant.tools, inv.tool) ||
      std::find(grant.runbooks.begin(), grant.runbooks.end(), inv.runbook) == grant.runbooks.end()) {
    return base::Fail("runbook grant identity, tool or version does not match invocation");
  }
  // The window runs from 300 s before now to 30 s after, both ends inclusive: at now = T,
  // requestedAt from T − 300 s through T + 30 s passes.
  if (inv.requestedAt > now.Add(30s) || now.Sub(inv.requestedAt) > std::chrono::nanoseconds(300s)) {
    return base::Fail("runbook invocation requestedAt is outside the replay window");
  }
  // notBefore is inclusive and expiresAt exclusive; a confirmation dated after now is refused as
  // well.
  if (now < grant.notBefore || now >= grant.expiresAt) return base::Fail("runbook grant is not currently valid");
  if (grant.confirmation.confirmedAt > now) return base::Fail("runbook confirmation is not currently valid");
  if (contains(policy.revokedGrantIds, grant.grantId) || contains(policy.revokedRevocationIds, grant.revocationId)) {
    return base::Fail("runbook grant is revoked");
  }
  // The grant must carry exactly one scope, and it must be the scope of this tool; a grant for
  // both tools is refused.
  const std::string_view scope = inv.tool == kToolRollback ? kScopeRollback : kScopeChange;
  if (grant.scopes.size() != 1 || grant.scopes[0] != scope) {
    return base::Fail(base::Errorf("runbook tool requires the independent {} scope", scope));
  }
  // Ceilings and grant roots are canonicalized first; an empty or failing list refuses, and each
  // grant root must lie within some ceiling.
  auto ceilings = workspace::CanonicalRoots(policy.writeRootCeilings);
  if (!ceilings || ceilings->empty()) return base::Fail("runbook write ceiling is unavailable");
  auto roots = workspace::CanonicalRoots(grant.writeRoots);
  if (!roots || roots->empty()) return base::Fail("runbook grant write root is unavailable");
  for (const auto& root : *roots) {
    if (!workspace::WithinAny(root, *ceilings)) return base::Fail("runbook grant write root exceeds local policy");
  }
  VerifiedInvocation v;
  std::string inputJSON;
  if (inv.tool == kToolApply) {
    auto in = DecodeFileReplaceInput(inv.input.bytes);
    if (!in) return base::Fail(base::Wrap(in.error(), "invalid runbook input: "));
    TX_TRY(inputJSON, InputJSON(in->input));
    v.replace = std::move(in->input);
    v.content = std::move(in->content);
  } else {
    auto in = DecodeRollbackInput(inv.input.bytes);
    if (!in) return base::Fail(base::Wrap(in.error(), "invalid runbook input: "));
    TX_TRY(inputJSON, InputJSON(*in));
    v.rollback = std::move(*in);
  }
  // The digest is rebuilt from the invocation and the re-encoded input, then compared with the one
  // inside the signed grant.
  TX_TRY(v.requestDigest, ConfirmationDigest(inv, inputJSON));
  if (v.requestDigest != grant.confirmation.requestDigest) {
    return base::Fail("runbook confirmation does not match the exact request");
  }
  v.invocation = std::move(inv);
  v.grant = std::move(grant);
  // The grant digest covers the decoded payload; the invocation digest covers the raw request
  // bytes exactly as received.
  v.grantDigest = base::DigestBytes(*payload);
  v.invocationDigest = base::DigestBytes(raw);
  v.writeRoots = std::move(*roots);
  return v;
}

bool BlockedGuardError(const base::Error& err) {
  const std::string& text = err.Message();
  // Plain substring matches: "policy" also catches the machine mismatch and "write root exceeds
  // local policy", so those count as authorization blocks too.
  for (std::string_view word : {"policy", "not currently valid", "revoked", "replay window", "write ceiling"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string GuardErrorCode(const base::Error& err) {
  if (BlockedGuardError(err)) return "runbook_authorization_blocked";
  // Only input decode errors carry this prefix, added by VerifyInvocation's Wrap.
  if (err.Message().find("invalid runbook input") != std::string::npos) return "invalid_runbook_input";
  return "invalid_runbook_request";
}

std::string SafeDiagnostic(const base::Error& err) {
  const std::string lower = base::ToLowerASCII(err.Message());
  // Matching is case-insensitive. "runbook grant signature is invalid" and any root or path error
  // come back as the generic text, while other messages are returned unchanged.
  for (std::string_view word : {"root", "path", "content", "payload", "signature"}) {
    if (lower.find(word) != std::string::npos) return "runbook request was rejected before execution";
  }
  return err.Message();
}

}  // namespace tarvinex::runbook
