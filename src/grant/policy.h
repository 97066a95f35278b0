#pragma once
// Upkeep of the local execution policy: a fresh policy for a machine, trust anchors, revocations,
// and the atomic write. Every writer holds the policy lock from its load to its rename, so two
// writers never drop each other's change; readers need no lock, since a rename keeps the file
// whole for them.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_lock.h"
#include "workspace/documents.h"

namespace tarvinex::grant {

struct EnsuredPolicy {
  bool created = false;  // made in memory, not written yet
  workspace::ExecutionPolicy policy;
};

// The policy at `path` when it loads; a fresh one for `machineId` and the read-root ceilings when
// nothing is there; the load error when something is there that does not load.
base::Expected<EnsuredPolicy> EnsurePolicy(std::string_view path, std::string_view machineId,
                                           const std::vector<std::string>& readRootCeilings);

// Appends the anchor unless one with its key id is listed; the changed flag. The same key id with
// another algorithm or key is refused.
base::Expected<bool> AddTrustAnchor(workspace::ExecutionPolicy& policy, const workspace::TrustAnchor& anchor);

// Records a grant id and/or a revocation id (either may be empty, not both); the changed flag.
// On an error the policy is unchanged.
base::Expected<bool> Revoke(workspace::ExecutionPolicy& policy, std::string_view grantId, std::string_view revocationId);

// Writes the policy as indented JSON that the policy reader accepts, flushed and renamed over
// `path`, then the directory flushed.
base::Status WritePolicy(std::string_view path, const workspace::ExecutionPolicy& policy);

// The policy writers' lock: an exclusive lock on `path` + ".lock" (mode 0600), waited for under
// ctx. With `makeDirectory` the policy's directory is made first (0700); without it a missing
// directory fails with the file layer's not-found error.
base::Expected<base::FileLock> LockPolicy(const base::Context& ctx, std::string_view path, bool makeDirectory);

}  // namespace tarvinex::grant
