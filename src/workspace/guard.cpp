/*
 * Checks a signed workspace invocation before anything is planned or run. VerifyInvocation decodes
 * the invocation and loads the owner-only policy. It checks the grant's Ed25519 signature against
 * a trust anchor from that policy, then the identity, replay window, validity, revocation and tool
 * rules. After that it checks the read roots against the policy ceilings, the input limits and any
 * capability-pack references, and the first failing check's message is returned. The path helpers
 * resolve links before comparing, and BlockedGuardError sorts failure messages into blocked and
 * invalid by the words they contain.
 */
#include "workspace/guard.h"

#include <sodium.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "workspace/owned_file.h"

namespace tarvinex::workspace {
namespace {

using namespace std::chrono_literals;

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool sameRef(const capabilitypack::Ref& a, const capabilitypack::Ref& b) {
  return a.id == b.id && a.version == b.version && a.digest == b.digest;
}

bool grantHolds(const ExecutionGrant& g, const capabilitypack::Ref& ref) {
  return std::any_of(g.capabilities.begin(), g.capabilities.end(), [&](const auto& r) { return sameRef(r, ref); });
}

// The scopes each tool accepts.
bool scopeAccepted(std::string_view tool, std::string_view scope) {
  if (scope == "files.read" || scope == "files.output.create") return true;
  if (tool == kToolAdapter) return scope == "media.process" || scope == "communications.read";
  if (tool == kToolProvider) return scope == "media.process" || scope == "media.generate" || scope == "media.upload.draft";
  return false;
}

// Keeps the underlying error as the cause under a new message, so callers can still test its
// codes.
base::Unexpected<base::Error> fail(std::string message, const base::Error& cause) {
  return base::Fail(base::Error(std::move(message), cause));
}

}  // namespace

base::Expected<ExecutionPolicy> LoadPolicy(std::string_view path) {
  if (base::TrimSpace(path).empty()) return base::Fail("execution policy is required");
  // The mask 0022 rejects group- or world-writable files, and the size is capped at
  // kMaxPolicyBytes. Each owned-file error code maps to its own message, and any other read error
  // gets a generic one.
  auto bytes = ReadOwnedFile(path, 0022, kMaxPolicyBytes);
  if (!bytes) {
    const base::Error& e = bytes.error();
    if (e.HasCode(kOwnedUnavailable)) return fail("execution policy is unavailable", e);
    if (e.HasCode(kOwnedNotRegular)) return fail("execution policy must be a regular file", e);
    if (e.HasCode(kOwnedWrongMode)) return fail("execution policy must not be group/world writable", e);
    if (e.HasCode(kOwnedWrongOwner)) return fail("execution policy must be owned by the current user", e);
    if (e.HasCode(kOwnedTooLarge)) return fail("execution policy exceeds 1 MiB", e);
    return fail("execution policy cannot be read", e);
  }
  return DecodePolicy(*bytes);
}

base::Status SecurePolicyFile(const struct stat& st) {
  // Only the write bits are checked here; ownership is not.
  if ((st.st_mode & 0022) != 0) return base::Fail("execution policy must not be group/world writable");
  return {};
}

base::Status SecureStateDirectory(const struct stat& st) {
  // Any group or other bit fails, so 0700 passes while 0710 and 0750 fail.
  if ((st.st_mode & 0077) != 0) return base::Fail("workspace state directory must not be accessible by group or world");
  if (!OwnedByUs(st.st_uid)) return base::Fail("workspace state directory must be owned by the current user");
  return {};
}

base::Status EnsureStateDirectory(std::string_view path) {
  // The directory is created with mode 0700 if missing. lstat is used instead of stat, so a
  // symlink at the path fails as "unsafe" rather than being followed.
  TX_TRY_STATUS(base::MakeDirs(path, 0700));
  std::string p(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("workspace state directory is unsafe");
  return SecureStateDirectory(st);
}

// The order of these checks decides which message a bad grant gets. Any write root, device or data
// source is refused for every tool. The provider tool is the only one that needs network
// authorities and a capability reference; all other tools must carry no network authority.
base::Status ValidateGrantForTool(std::string_view tool, const ExecutionGrant& grant) {
  if (!IsWorkspaceTool(tool)) return base::Fail(base::Errorf("unsupported workspace tool {}", base::Quote(tool)));
  if (!contains(grant.tools, tool)) return base::Fail("execution grant does not carry the requested tool");
  if (!grant.files.writeRoots.empty() || !grant.devices.empty() || !grant.data.empty()) {
    return base::Fail("v1 workspace tools do not permit persistent writes, devices, or data sources");
  }
  if (tool != kToolProvider) {
    if (!grant.network.Connect().empty()) return base::Fail("ordinary workspace tools do not permit host network access");
  } else {
    if (grant.network.Connect().empty()) return base::Fail("provider tool requires exact network authorities");
    if (grant.capabilities.empty()) return base::Fail("provider tool requires an exact capability-pack reference");
  }
  for (const auto& scope : grant.scopes) {
    if (!scopeAccepted(tool, scope)) {
      return base::Fail(base::Errorf("scope {} requires a separate high-risk tool", base::Quote(scope)));
    }
  }
  // A grant with only allowed scopes still fails unless both files scopes are present.
  if (!contains(grant.scopes, "files.read") || !contains(grant.scopes, "files.output.create")) {
    return base::Fail("v1 workspace tools require files.read and files.output.create scopes");
  }
  if (grant.files.readRoots.empty()) return base::Fail("execution grant requires a read root");
  return {};
}

// The first anchor whose keyId matches is used. Its algorithm must be Ed25519, and its key must
// decode from base64url to exactly 32 bytes.
base::Expected<std::array<uint8_t, 32>> TrustedPublicKey(std::string_view keyId, const ExecutionPolicy& policy) {
  const auto it = std::find_if(policy.trustAnchors.begin(), policy.trustAnchors.end(),
                               [&](const TrustAnchor& a) { return a.keyId == keyId; });
  if (it == policy.trustAnchors.end()) return base::Fail("execution grant key is not trusted");
  if (it->algorithm != "Ed25519") return base::Fail("execution grant trust anchor algorithm is unsupported");
  auto raw = base::Base64URLDecode(it->publicKey);
  if (!raw || raw->size() != 32) return base::Fail("execution grant trust anchor key is invalid");
  std::array<uint8_t, 32> key{};
  std::copy(raw->begin(), raw->end(), key.begin());
  return key;
}

bool VerifyEd25519(const std::array<uint8_t, 32>& publicKey, std::string_view message, std::string_view signature) {
  // A signature of the wrong length is rejected before libsodium is initialised; sodium_init
  // returns a negative value only on failure.
  if (signature.size() != crypto_sign_BYTES) return false;
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                     reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     publicKey.data()) == 0;
}

// Each root must be absolute and must resolve to a directory. The result is sorted and
// deduplicated, so "/p/./x" and "/p/x" become a single entry.
base::Expected<std::vector<std::string>> CanonicalRoots(const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  out.reserve(roots.size());
  for (const auto& root : roots) {
    if (root.empty() || root[0] != '/') return base::Fail("root must be absolute");
    auto resolved = ResolveLinks(base::Clean(root));
    if (!resolved) return base::Fail("root is unavailable");
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return base::Fail("root must be a directory");
    out.push_back(std::move(*resolved));
  }
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// A prefix counts only at a separator, so "/a/b" is within "/a" but "/ab" is not. A root of "/"
// holds every absolute path.
bool WithinAny(std::string_view path, const std::vector<std::string>& roots) {
  for (const auto& root : roots) {
    if (path == root) return true;
    if (root == "/") {
      if (path.starts_with('/')) return true;
      continue;
    }
    if (path.size() > root.size() && path.starts_with(root) && path[root.size()] == '/') return true;
  }
  return false;
}

base::Expected<std::string> ResolvePath(std::string_view path, std::string_view base,
                                        const std::vector<std::string>& roots, bool wantDirectory) {
  // A relative path is joined to `base` before cleaning. The type and root checks run on the
  // link-resolved path, so a link that points out of the roots is caught.
  std::string p = path.starts_with('/') ? std::string(path) : base::Join({base, path});
  auto resolved = ResolveLinks(base::Clean(p));
  if (!resolved) return base::Fail("requested path is unavailable");
  struct stat st {};
  const bool rightType =
      ::stat(resolved->c_str(), &st) == 0 && (wantDirectory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode));
  if (!rightType) return base::Fail("requested path has the wrong type");
  if (!WithinAny(*resolved, roots)) return base::Fail("requested path is outside granted read roots");
  return resolved;
}

// Sorts errors by the words in their message. Any message containing "policy", such as a policy
// load failure or "read root exceeds local policy", counts as blocked.
bool BlockedGuardError(const base::Error& err) {
  const std::string& text = err.Message();
  for (std::string_view word : {"policy", "not currently valid", "revoked", "outside the replay window"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

base::Expected<VerifiedInvocation> VerifyInvocation(std::string_view raw, std::string_view policyPath,
                                                    std::string_view tool, base::Time now) {
  TX_TRY(Invocation inv, DecodeInvocation(raw));
  if (inv.tool != tool) return base::Fail("workspace tool does not match the selected entry point");
  TX_TRY(ExecutionPolicy policy, LoadPolicy(policyPath));
  if (inv.machineId != policy.machineId) return base::Fail("workspace invocation machine does not match local policy");
  auto payload = base::Base64URLDecode(inv.grant.payload);
  if (!payload) return base::Fail("execution grant payload is not base64url");
  auto signature = base::Base64URLDecode(inv.grant.signature);
  if (!signature) return base::Fail("execution grant signature is not base64url");
  TX_TRY(auto key, TrustedPublicKey(inv.grant.keyId, policy));
  if (!VerifyEd25519(key, *payload, *signature)) return base::Fail("execution grant signature is invalid");
  TX_TRY(ExecutionGrant grant, DecodeGrant(*payload));
  if (grant.actorId != inv.actorId || grant.projectId != inv.projectId || grant.machineId != inv.machineId ||
      !contains(grant.tools, inv.tool)) {
    return base::Fail("execution grant identity or tool does not match invocation");
  }
  // requestedAt may be up to 30 s ahead of now and up to 300 s behind it. With now at 1000 s, 700
  // passes (exactly 300), while 699 and 1031 fail.
  if (inv.requestedAt > now.Add(30s) || now.Sub(inv.requestedAt) > std::chrono::nanoseconds(300s)) {
    return base::Fail("workspace invocation requestedAt is outside the replay window");
  }
  // notBefore is inclusive and expiresAt is exclusive, so a grant stops being valid at the exact
  // expiry instant.
  if (now < grant.notBefore || now >= grant.expiresAt) return base::Fail("execution grant is not currently valid");
  if (contains(policy.revokedGrantIds, grant.grantId) || contains(policy.revokedRevocationIds, grant.revocationId)) {
    return base::Fail("execution grant is revoked");
  }
  TX_TRY_STATUS(ValidateGrantForTool(inv.tool, grant));
  // The policy ceilings are canonicalised on every call, so a ceiling directory that has been
  // removed fails the invocation as an invalid policy root.
  auto ceilings = CanonicalRoots(policy.readRootCeilings);
  if (!ceilings) return base::Fail(base::Wrap(ceilings.error(), "invalid policy read root: "));
  auto roots = CanonicalRoots(grant.files.readRoots);
  if (!roots) return base::Fail(base::Wrap(roots.error(), "invalid grant read root: "));
  for (const auto& root : *roots) {
    if (!WithinAny(root, *ceilings)) return base::Fail("execution grant read root exceeds local policy");
  }
  auto input = DecodeInput(inv.tool, inv.input.bytes);
  if (!input) return base::Fail(base::Wrap(input.error(), "invalid workspace input: "));
  // The effective limits are compared with the grant's. A grant with a non-positive limit rejects
  // every input, and an input at exactly the grant's maximum passes.
  const Limits& limits = InputLimits(*input);
  const int64_t timeout = limits.EffectiveTimeoutMillis();
  const int64_t output = limits.EffectiveMaxOutputBytes();
  if (grant.limits.maxTimeoutMillis <= 0 || grant.limits.maxOutputBytes <= 0 ||
      timeout > grant.limits.maxTimeoutMillis || output > grant.limits.maxOutputBytes) {
    return base::Fail("workspace input resource limits exceed execution grant");
  }
  // An adapter's capability reference is optional and is checked only when present; a provider's
  // reference is always checked.
  if (const auto* adapter = std::get_if<AdapterInput>(&*input); adapter != nullptr && adapter->capability &&
                                                                  !grantHolds(grant, *adapter->capability)) {
    return base::Fail("capability-pack reference is outside the execution grant");
  }
  if (const auto* provider = std::get_if<ProviderInput>(&*input);
      provider != nullptr && !grantHolds(grant, provider->capability)) {
    return base::Fail("provider capability-pack reference is outside the execution grant");
  }
  // The grant digest covers the decoded payload, while the invocation digest covers the raw bytes
  // as received. Changing only the whitespace of the input therefore yields a new invocation
  // digest under the same grant digest.
  VerifiedInvocation v{.invocation = std::move(inv),
                       .grant = std::move(grant),
                       .policy = std::move(policy),
                       .grantDigest = base::DigestBytes(*payload),
                       .invocationDigest = base::DigestBytes(raw),
                       .readRoots = std::move(*roots),
                       .input = std::move(*input),
                       .timeoutMillis = timeout,
                       .maxOutputBytes = output};
  return v;
}

}  // namespace tarvinex::workspace
