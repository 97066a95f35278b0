#include "grant/policy.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "workspace/guard.h"

namespace tarvinex::grant {
namespace {

bool listed(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

}  // namespace

base::Expected<EnsuredPolicy> EnsurePolicy(std::string_view path, std::string_view machineId,
                                           const std::vector<std::string>& readRootCeilings) {
  auto loaded = workspace::LoadPolicy(path);
  if (loaded) return EnsuredPolicy{.created = false, .policy = std::move(*loaded)};
  const std::string p(path);
  struct stat st {};
  if (base::HasNul(p)) return base::Fail("execution policy is unavailable");
  if (::stat(p.c_str(), &st) == 0) return base::Fail(loaded.error());
  if (errno != ENOENT) return base::Fail("execution policy is unavailable");
  if (!workspace::ValidGovernanceID(machineId)) {
    return base::Fail("a machine identifier is required to create an execution policy");
  }
  for (const auto& root : readRootCeilings) {
    if (root.empty() || root[0] != '/') return base::Fail("read root ceilings must be absolute paths");
  }
  EnsuredPolicy out{.created = true,
                    .policy = {.apiVersion = std::string(workspace::kPolicyAPIVersion),
                               .kind = std::string(workspace::kPolicyKind),
                               .machineId = std::string(machineId),
                               .trustAnchors = {},
                               .readRootCeilings = readRootCeilings,
                               .writeRootCeilings = {},
                               .sandboxBackends = {},
                               .revokedGrantIds = {},
                               .revokedRevocationIds = {}}};
  return out;
}

base::Expected<bool> AddTrustAnchor(workspace::ExecutionPolicy& policy, const workspace::TrustAnchor& anchor) {
  for (const auto& a : policy.trustAnchors) {
    if (a.keyId != anchor.keyId) continue;
    if (a.publicKey == anchor.publicKey && a.algorithm == anchor.algorithm) return false;
    return base::Fail("a different key is already trusted under this key identifier");
  }
  policy.trustAnchors.push_back(anchor);
  return true;
}

base::Expected<bool> Revoke(workspace::ExecutionPolicy& policy, std::string_view grantId, std::string_view revocationId) {
  if (base::IsBlank(grantId) && base::IsBlank(revocationId)) {
    return base::Fail("revoking requires a grant identifier or a revocation identifier");
  }
  if (!grantId.empty() && !workspace::ValidGovernanceID(grantId)) return base::Fail("grant identifier is invalid");
  if (!revocationId.empty() && !workspace::ValidGovernanceID(revocationId)) {
    return base::Fail("revocation identifier is invalid");
  }
  bool changed = false;
  if (!grantId.empty() && !listed(policy.revokedGrantIds, grantId)) {
    policy.revokedGrantIds.emplace_back(grantId);
    changed = true;
  }
  if (!revocationId.empty() && !listed(policy.revokedRevocationIds, revocationId)) {
    policy.revokedRevocationIds.emplace_back(revocationId);
    changed = true;
  }
  return changed;
}

base::Status WritePolicy(std::string_view path, const workspace::ExecutionPolicy& policy) {
  if (path.empty() || path[0] != '/') return base::Fail("execution policy path must be absolute");
  TX_TRY(std::string bytes, json::Marshal(policy, json::WriteOptions{.indent = true}));
  bytes.push_back('\n');
  TX_TRY_STATUS(workspace::DecodePolicy(bytes));
  if (auto s = base::MakeDirs(base::Dir(path), 0700); !s) {
    return base::Fail(base::Error("execution policy directory could not be created", s.error()));
  }
  auto file = base::PendingFile::Create(path, base::WriteOptions{.mode = 0600, .tempPrefix = ".execution-policy-"});
  if (!file) return base::Fail(base::Error("execution policy could not be staged", file.error()));
  if (auto s = file->Write(bytes); !s) return base::Fail(base::Error("execution policy could not be written", s.error()));
  // O_TMPFILE honours the umask; the policy is private whatever the caller's umask.
  if (::fchmod(file->Fd(), 0600) != 0) {
    return base::Fail(base::Error("execution policy could not be written", base::PathError("chmod", path, errno)));
  }
  if (auto s = file->Replace(); !s) return base::Fail(base::Error("execution policy could not be replaced", s.error()));
  return {};
}

base::Expected<base::FileLock> LockPolicy(const base::Context& ctx, std::string_view path, bool makeDirectory) {
  if (makeDirectory) {
    if (auto s = base::MakeDirs(base::Dir(path), 0700); !s) {
      return base::Fail(base::Error("execution policy directory could not be created", s.error()));
    }
  }
  return base::FileLock::Acquire(ctx, std::string(path) + ".lock");
}

}  // namespace tarvinex::grant
