/*
 * Checks and strictly decodes the runbook documents declared in documents.h. Small ASCII helpers
 * feed ValidVersion, ValidRollbackPointID and SafeRelativePath, and the decoders use these after
 * json::DecodeStrict has bound the bytes into a record. Each decoder checks, in order, the
 * apiVersion and kind, then identities through ValidGovernanceID, then required fields, and
 * returns the first failure as a base::Fail message. RegisteredDefinitions rebuilds the registry
 * from the header constants on every call, so no state is shared. DecodeInvocation checks only the
 * grant envelope's shape, not its signature.
 */
#include "runbook/documents.h"

#include <algorithm>

#include "base/digest.h"
#include "base/text.h"
#include "workspace/documents.h"

namespace tarvinex::runbook {

// Counterparts of the TX_JSON_DECLARE lines in documents.h for the two top-level records that
// DecodeGrant and DecodeInvocation read.
TX_JSON_DEFINE(Grant);
TX_JSON_DEFINE(Invocation);

namespace {

using workspace::ValidGovernanceID;

// These are plain ASCII range tests, so their results do not depend on the locale or on whether
// char is signed, as the <cctype> functions' would.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isLowerHex(char c) { return isDigit(c) || (c >= 'a' && c <= 'f'); }

// One or more digits from `pos`; the position after them, or npos.
size_t digitsFrom(std::string_view s, size_t pos) {
  size_t i = pos;
  while (i < s.size() && isDigit(s[i])) ++i;
  // No digit at pos, including pos at or past the end, yields npos. For example,
  // digitsFrom("10.2", 0) is 2 and digitsFrom(".2", 0) is npos.
  return i == pos ? std::string_view::npos : i;
}

// Both parts must pass. The id is not matched against RegisteredDefinitions here.
bool validReference(const Reference& ref) { return ValidGovernanceID(ref.id) && ValidVersion(ref.version); }

}  // namespace

std::vector<Definition> RegisteredDefinitions() {
  // Builds the one registered runbook from the header constants. Its stages run in the order
  // survey, backup, validate, change, verify, rollback, and each is bound to a versioned action
  // name.
  return {Definition{.id = std::string(kRunbookID),
                     .version = std::string(kRunbookVersion),
                     .applyTool = std::string(kToolApply),
                     .rollbackTool = std::string(kToolRollback),
                     .stages = {{"survey", "file.inspect@v1"},
                                {"backup", "file.backup@v1"},
                                {"validate", "file.replace.validate@v1"},
                                {"change", "file.replace.atomic@v1"},
                                {"verify", "file.digest.verify@v1"},
                                {"rollback", "file.rollback.restore@v1"}}}};
}

bool ValidVersion(std::string_view v) {
  size_t i = 0;
  // Reads three numeric parts, with a dot required before the second and third. Leading zeros are
  // accepted, so "01.0.0" passes.
  for (int part = 0; part < 3; ++part) {
    if (part > 0) {
      if (i >= v.size() || v[i] != '.') return false;
      ++i;
    }
    i = digitsFrom(v, i);
    if (i == std::string_view::npos) return false;
  }
  // A bare core such as "1.0.0" ends here.
  if (i == v.size()) return true;
  // Otherwise the only allowed continuation is '-' and at least one more character: "1.0.0-rc.1"
  // passes, while "1.0.0-" and "1.0.0+b" fail.
  if (v[i] != '-' || i + 1 == v.size()) return false;
  for (char c : v.substr(i + 1)) {
    if (!isAlnum(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool ValidRollbackPointID(std::string_view id) {
  if (!id.starts_with("rb-")) return false;
  std::string_view rest = id.substr(3);
  // Thirty-two decimal digits also pass here, because digits are hex. Upper-case hex fails this
  // branch and then the digit branch too, so "rb-" followed by 32 characters including 'A' is
  // rejected.
  if (rest.size() == 32 && std::all_of(rest.begin(), rest.end(), isLowerHex)) return true;
  return !rest.empty() && rest.size() <= 20 && std::all_of(rest.begin(), rest.end(), isDigit);
}

bool SafeRelativePath(std::string_view path) {
  // An empty or absolute path is rejected before splitting.
  if (path.empty() || path.front() == '/') return false;
  if (path.find('\0') != std::string_view::npos || path.find('\\') != std::string_view::npos) return false;
  // The loop uses <= so that a trailing slash yields a final empty segment. For "a/", the second
  // pass reads seg "" at start 2 and returns false. "a//b" fails the same way.
  for (size_t start = 0; start <= path.size();) {
    size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(start, slash - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = slash + 1;
  }
  return true;
}

base::Expected<Invocation> DecodeInvocation(std::string_view bytes) {
  Invocation inv;
  // Decode errors keep their cause behind a fixed prefix.
  if (auto s = json::DecodeStrict(bytes, inv); !s) return base::Fail(base::Wrap(s.error(), "invalid runbook invocation: "));
  if (inv.apiVersion != kInvocationAPIVersion || inv.kind != kInvocationKind) {
    return base::Fail("unsupported runbook invocation envelope");
  }
  // All five identities must pass. The message does not say which one failed.
  for (const std::string* id : {&inv.invocationId, &inv.idempotencyKey, &inv.actorId, &inv.projectId, &inv.machineId}) {
    if (!ValidGovernanceID(*id)) return base::Fail("runbook invocation identity is invalid");
  }
  if (inv.tool != kToolApply && inv.tool != kToolRollback) return base::Fail("runbook invocation tool is unregistered");
  // input is kept as raw JSON and only tested for blankness here. The tool-specific shape is read
  // by DecodeFileReplaceInput or DecodeRollbackInput.
  if (inv.requestedAt.IsZero() || !validReference(inv.runbook) || base::IsBlank(inv.input.bytes)) {
    return base::Fail("runbook invocation requires requestedAt, registered runbook and input");
  }
  const SignedGrant& env = inv.grant;
  // Only the envelope's form is checked: the constants, a governance keyId, and non-empty payload
  // and signature. No signature is verified.
  if (env.apiVersion != kEnvelopeAPIVersion || env.kind != kEnvelopeKind || !ValidGovernanceID(env.keyId) ||
      env.payload.empty() || env.signature.empty()) {
    return base::Fail("signed runbook grant envelope is invalid");
  }
  return inv;
}

base::Expected<Grant> DecodeGrant(std::string_view payload) {
  Grant g;
  if (auto s = json::DecodeStrict(payload, g); !s) return base::Fail(base::Wrap(s.error(), "invalid runbook grant: "));
  // The profile must equal the literal "verification".
  if (g.apiVersion != kGrantAPIVersion || g.kind != kGrantKind || g.profile != "verification") {
    return base::Fail("unsupported runbook grant envelope or profile");
  }
  for (const std::string* id : {&g.grantId, &g.issuer, &g.actorId, &g.projectId, &g.machineId, &g.revocationId}) {
    if (!ValidGovernanceID(*id)) return base::Fail("runbook grant identity is invalid");
  }
  const Confirmation& c = g.confirmation;
  // The window must be non-empty and confirmedAt must lie inside it, ends included. With notBefore
  // 10:00 and expiresAt 11:00, a confirmedAt of 11:00 passes and 11:01 fails. Apart from runbooks,
  // the list elements are only required to exist.
  if (g.tools.empty() || g.runbooks.empty() || g.scopes.empty() || g.writeRoots.empty() || !ValidGovernanceID(c.id) ||
      !base::ValidSHA256(c.requestDigest) || c.confirmedAt.IsZero() || g.notBefore.IsZero() || g.expiresAt.IsZero() ||
      g.expiresAt <= g.notBefore || c.confirmedAt < g.notBefore || c.confirmedAt > g.expiresAt) {
    return base::Fail("runbook grant capabilities or validity window are invalid");
  }
  // Every runbook reference must be well formed, not merely the first.
  for (const auto& ref : g.runbooks) {
    if (!validReference(ref)) return base::Fail("runbook grant contains an invalid runbook reference");
  }
  return g;
}

base::Expected<DecodedReplace> DecodeFileReplaceInput(std::string_view raw) {
  DecodedReplace out;
  FileReplaceInput& in = out.input;
  // Unlike DecodeInvocation and DecodeGrant, this reader adds no message prefix to a decode
  // failure.
  TX_TRY_STATUS(json::DecodeStrict(raw, in));
  // Only the root's first character is checked. Both digests are checked for form alone, and
  // expectedSha256 is not compared with anything here.
  if (in.root.empty() || in.root.front() != '/' || !SafeRelativePath(in.path) || !base::ValidSHA256(in.expectedSha256) ||
      !base::ValidSHA256(in.contentSha256)) {
    return base::Fail("file replacement requires an absolute root, safe relative path and complete digests");
  }
  auto content = base::Base64RawDecode(in.contentBase64);
  if (!content) return base::Fail("replacement content is not raw base64");
  // The limit applies to the decoded bytes, not the base64 text. The cast makes the comparison
  // with the signed constant well defined. The digest is compared as a string, so contentSha256
  // must match DigestBytes' text exactly.
  if (static_cast<int64_t>(content->size()) > kMaxContentBytes || base::DigestBytes(*content) != in.contentSha256) {
    return base::Fail("replacement content exceeds the registered limit or digest does not match");
  }
  // out.input still holds the base64 text next to the decoded bytes.
  out.content = std::move(*content);
  return out;
}

base::Expected<RollbackInput> DecodeRollbackInput(std::string_view raw) {
  RollbackInput in;
  TX_TRY_STATUS(json::DecodeStrict(raw, in));
  // Only the ID's format is checked. Whether such a point exists is not checked here.
  if (!ValidRollbackPointID(in.rollbackPointId)) return base::Fail("rollback point id is invalid");
  return in;
}

}  // namespace tarvinex::runbook
