#pragma once
// The workspace guard: whether one invocation may run under its signed grant and the local
// execution policy, and the pieces other callers use on their own (the policy file reader, the
// per-tool grant rules, the path rules, the state-directory checks, the blocked/invalid split).
// It reads the policy afresh on every call and writes nothing.

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "workspace/documents.h"

namespace tarvinex::workspace {

inline constexpr int64_t kMaxPolicyBytes = 1 << 20;

struct VerifiedInvocation {
  Invocation invocation;
  ExecutionGrant grant;
  ExecutionPolicy policy;
  std::string grantDigest;       // of the payload's JSON bytes
  std::string invocationDigest;  // of the raw invocation bytes as received
  std::vector<std::string> readRoots;  // canonical: resolved, sorted, no duplicates
  ToolInput input;
  int64_t timeoutMillis = 0;   // effective
  int64_t maxOutputBytes = 0;  // effective
};

// Verifies raw invocation bytes for the entry-point `tool` against the policy at `policyPath` at
// the instant `now`; the first failure is the error, which BlockedGuardError classifies.
base::Expected<VerifiedInvocation> VerifyInvocation(std::string_view raw, std::string_view policyPath,
                                                    std::string_view tool, base::Time now);

// True when a guard failure is reported as blocked (state, policy or time), false for invalid.
bool BlockedGuardError(const base::Error& err);

// Reads and decodes the policy file: the path's links resolved, then every check (regular file,
// not group/world writable, owner, at most 1 MiB) on the opened descriptor.
base::Expected<ExecutionPolicy> LoadPolicy(std::string_view path);

// The grant rules of one tool: tool carried, no writes/devices/data, network only for the
// provider tool, scopes within the tool's row, the two file scopes, a read root.
base::Status ValidateGrantForTool(std::string_view tool, const ExecutionGrant& grant);

// The 32-byte Ed25519 key of the first anchor with `keyId`.
base::Expected<std::array<uint8_t, 32>> TrustedPublicKey(std::string_view keyId, const ExecutionPolicy& policy);

// Plain Ed25519 verification that refuses small-order and non-canonical keys and signatures.
bool VerifyEd25519(const std::array<uint8_t, 32>& publicKey, std::string_view message, std::string_view signature);

// Absolute directories resolved through their links, sorted, without duplicates.
base::Expected<std::vector<std::string>> CanonicalRoots(const std::vector<std::string>& roots);
// `path` is one of `roots` or below one; both sides canonical, no file-system access.
bool WithinAny(std::string_view path, const std::vector<std::string>& roots);
// `path` (relative ones joined to `base`) resolved through its links, of the wanted type and
// within `roots`.
base::Expected<std::string> ResolvePath(std::string_view path, std::string_view base,
                                        const std::vector<std::string>& roots, bool wantDirectory);

// The policy file's status: no write permission for group or others.
base::Status SecurePolicyFile(const struct stat& st);
// A state directory's status: no permission bit for group or others, and owned by this user.
base::Status SecureStateDirectory(const struct stat& st);
// Creates the state directory (0700, with its parents) and checks it is a private directory of
// this user, not a link.
base::Status EnsureStateDirectory(std::string_view path);

}  // namespace tarvinex::workspace
