/*
 * Declares plain records that bind to JSON through each type's kJsonName and JsonFields tuple,
 * plus the constants the readers compare against. An Invocation nests a SignedGrant, whose payload
 * string is read on its own with DecodeGrant, and a json::Raw input, which is read with the
 * tool-specific reader. The strings in JsonFields are the JSON keys, so renaming or dropping one
 * changes which documents decode.
 */
#pragma once
// The documents of a runbook call: the registry of runbooks, the invocation, the signed runbook
// grant and its payload, the two tool inputs, and the strict readers that turn bytes into checked
// records. Signatures, trust, time windows, revocation and roots are the guard's (guard.h).

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "json/bind.h"
#include "json/time.h"

namespace tarvinex::runbook {

// These are the only tool names DecodeInvocation accepts and Engine::Capability reports as
// available. They also fill applyTool and rollbackTool in the registered Definition.
inline constexpr std::string_view kToolApply = "runbook.apply";
inline constexpr std::string_view kToolRollback = "runbook.rollback";
inline constexpr std::string_view kScopeChange = "runbook.change";
inline constexpr std::string_view kScopeRollback = "runbook.rollback";
// Identity of the single runbook that RegisteredDefinitions builds.
inline constexpr std::string_view kRunbookID = "local.file.replace";
inline constexpr std::string_view kRunbookVersion = "1.0.0";

// Each apiVersion and kind pair must match exactly in its reader. Any other value fails the
// envelope check.
inline constexpr std::string_view kInvocationAPIVersion = "tarvinex.runbook/v1";
inline constexpr std::string_view kInvocationKind = "RunbookInvocation";
inline constexpr std::string_view kEnvelopeAPIVersion = "tarvinex.runbook-grant-envelope/v1";
inline constexpr std::string_view kEnvelopeKind = "SignedRunbookGrant";
inline constexpr std::string_view kGrantAPIVersion = "tarvinex.runbook-grant/v1";
inline constexpr std::string_view kGrantKind = "RunbookGrant";

// The largest target, replacement content and backup, in bytes.
inline constexpr int64_t kMaxContentBytes = 4194304;

// One step of a runbook: a stage id paired with a versioned action name, for example {"backup",
// "file.backup@v1"}.
struct StageDefinition {
  std::string id;
  std::string action;
  static constexpr std::string_view kJsonName = "StageDefinition";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &StageDefinition::id), json::Field("action", &StageDefinition::action));
  }
  friend bool operator==(const StageDefinition&, const StageDefinition&) = default;
};

// The defaulted equality compares every field, including the order of stages.
struct Definition {
  std::string id;
  std::string version;
  std::string applyTool;
  std::string rollbackTool;
  std::vector<StageDefinition> stages;
  static constexpr std::string_view kJsonName = "Definition";
  static constexpr auto JsonFields() {
    using D = Definition;
    return std::make_tuple(json::Field("id", &D::id), json::Field("version", &D::version),
                           json::Field("applyTool", &D::applyTool), json::Field("rollbackTool", &D::rollbackTool),
                           json::Field("stages", &D::stages));
  }
  friend bool operator==(const Definition&, const Definition&) = default;
};

// A fresh copy of the registry (one runbook); callers may change it freely.
std::vector<Definition> RegisteredDefinitions();

// The documents.cpp helper accepts a reference only when id passes ValidGovernanceID and version
// passes ValidVersion.
struct Reference {
  std::string id;
  std::string version;
  static constexpr std::string_view kJsonName = "Reference";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Reference::id), json::Field("version", &Reference::version));
  }
  friend bool operator==(const Reference&, const Reference&) = default;
};

// DecodeInvocation requires apiVersion and kind to equal the envelope constants, keyId to be a
// governance ID, and payload and signature to be non-empty.
struct SignedGrant {
  std::string apiVersion;
  std::string kind;
  std::string keyId;
  std::string payload;
  std::string signature;
  static constexpr std::string_view kJsonName = "SignedGrant";
  static constexpr auto JsonFields() {
    using S = SignedGrant;
    return std::make_tuple(json::Field("apiVersion", &S::apiVersion), json::Field("kind", &S::kind),
                           json::Field("keyId", &S::keyId), json::Field("payload", &S::payload),
                           json::Field("signature", &S::signature));
  }
};

// requestDigest must pass base::ValidSHA256, and confirmedAt must be non-zero and within the
// grant's notBefore to expiresAt window.
struct Confirmation {
  std::string id;
  std::string requestDigest;
  base::Time confirmedAt;
  static constexpr std::string_view kJsonName = "Confirmation";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Confirmation::id), json::Field("requestDigest", &Confirmation::requestDigest),
                           json::Field("confirmedAt", &Confirmation::confirmedAt));
  }
};

// DecodeGrant requires profile "verification", six valid governance identities, and notBefore
// strictly before expiresAt.
struct Grant {
  std::string apiVersion;
  std::string kind;
  std::string grantId;
  std::string issuer;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::string profile;
  // tools, runbooks, scopes and writeRoots must each be non-empty, but only the runbooks entries
  // are checked element by element.
  std::vector<std::string> tools;
  std::vector<Reference> runbooks;
  std::vector<std::string> scopes;
  std::vector<std::string> writeRoots;
  Confirmation confirmation;
  base::Time notBefore;
  base::Time expiresAt;
  std::string revocationId;
  static constexpr std::string_view kJsonName = "Grant";
  static constexpr auto JsonFields() {
    using G = Grant;
    return std::make_tuple(
        json::Field("apiVersion", &G::apiVersion), json::Field("kind", &G::kind), json::Field("grantId", &G::grantId),
        json::Field("issuer", &G::issuer), json::Field("actorId", &G::actorId), json::Field("projectId", &G::projectId),
        json::Field("machineId", &G::machineId), json::Field("profile", &G::profile), json::Field("tools", &G::tools),
        json::Field("runbooks", &G::runbooks), json::Field("scopes", &G::scopes),
        json::Field("writeRoots", &G::writeRoots), json::Field("confirmation", &G::confirmation),
        json::Field("notBefore", &G::notBefore), json::Field("expiresAt", &G::expiresAt),
        json::Field("revocationId", &G::revocationId));
  }
};
TX_JSON_DECLARE(Grant);

// DecodeInvocation checks these identities independently. It does not compare actorId, projectId
// or machineId with the same fields of the Grant.
struct Invocation {
  std::string apiVersion;
  std::string kind;
  std::string invocationId;
  std::string idempotencyKey;
  base::Time requestedAt;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::string tool;
  SignedGrant grant;
  Reference runbook;
  // Stays unparsed JSON until a tool-specific reader decodes it.
  json::Raw input;
  static constexpr std::string_view kJsonName = "Invocation";
  static constexpr auto JsonFields() {
    using I = Invocation;
    return std::make_tuple(json::Field("apiVersion", &I::apiVersion), json::Field("kind", &I::kind),
                           json::Field("invocationId", &I::invocationId),
                           json::Field("idempotencyKey", &I::idempotencyKey),
                           json::Field("requestedAt", &I::requestedAt), json::Field("actorId", &I::actorId),
                           json::Field("projectId", &I::projectId), json::Field("machineId", &I::machineId),
                           json::Field("tool", &I::tool), json::Field("grant", &I::grant),
                           json::Field("runbook", &I::runbook), json::Field("input", &I::input));
  }
};
TX_JSON_DECLARE(Invocation);

// root must begin with '/' and path must pass SafeRelativePath. contentSha256 must equal the
// digest of the decoded contentBase64.
struct FileReplaceInput {
  std::string root;
  std::string path;
  std::string expectedSha256;
  std::string contentBase64;
  std::string contentSha256;
  static constexpr std::string_view kJsonName = "FileReplaceInput";
  static constexpr auto JsonFields() {
    using F = FileReplaceInput;
    return std::make_tuple(json::Field("root", &F::root), json::Field("path", &F::path),
                           json::Field("expectedSha256", &F::expectedSha256),
                           json::Field("contentBase64", &F::contentBase64),
                           json::Field("contentSha256", &F::contentSha256));
  }
};

// rollbackPointId must pass ValidRollbackPointID.
struct RollbackInput {
  std::string rollbackPointId;
  static constexpr std::string_view kJsonName = "RollbackInput";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("rollbackPointId", &RollbackInput::rollbackPointId));
  }
};

// Digits "." digits "." digits, with an optional "-" suffix of letters, digits, "." and "-".
bool ValidVersion(std::string_view version);
// "rb-" and 32 lower-case hex digits, or "rb-" and 1 to 20 decimal digits.
bool ValidRollbackPointID(std::string_view id);
// Non-empty, relative, no NUL or backslash, no empty, "." or ".." segment.
bool SafeRelativePath(std::string_view path);

// The strict readers; each gives a checked record or the first error met.
base::Expected<Invocation> DecodeInvocation(std::string_view bytes);
// Takes the SignedGrant payload string rather than the envelope, so the envelope check in
// DecodeInvocation does not run here.
base::Expected<Grant> DecodeGrant(std::string_view payload);

// When produced by DecodeFileReplaceInput, content is at most kMaxContentBytes long and its digest
// equals input.contentSha256.
struct DecodedReplace {
  FileReplaceInput input;
  std::string content;  // the decoded replacement bytes
};
base::Expected<DecodedReplace> DecodeFileReplaceInput(std::string_view raw);
base::Expected<RollbackInput> DecodeRollbackInput(std::string_view raw);

}  // namespace tarvinex::runbook
