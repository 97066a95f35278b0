#pragma once
// The runbook guard: whether one runbook call may run under its signed runbook grant and the local
// execution policy. A pure check over the raw request, the policy file and the file system (for
// the canonical roots); it writes nothing and holds no lock.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "runbook/documents.h"

namespace tarvinex::runbook {

struct VerifiedInvocation {
  Invocation invocation;
  Grant grant;
  std::string grantDigest;       // of the payload's JSON bytes
  std::string invocationDigest;  // of the raw request bytes as received
  std::string requestDigest;     // of the logical request (ConfirmationDigest)
  std::vector<std::string> writeRoots;  // canonical: resolved, sorted, no duplicates
  FileReplaceInput replace;      // apply only
  RollbackInput rollback;        // rollback only
  std::string content;           // apply only: the decoded replacement
};

// The digest text of the logical request: who, where, which tool and runbook, the idempotency key
// and the typed input written out again; neither the invocation id nor its time, so the same
// request sent twice has the same digest. `input` is the typed input's own JSON.
base::Expected<std::string> ConfirmationDigest(const Invocation& inv, std::string_view inputJSON);
// The typed input's JSON as the logical request holds it.
base::Expected<std::string> InputJSON(const FileReplaceInput& in);
base::Expected<std::string> InputJSON(const RollbackInput& in);

// Verifies raw request bytes for the entry-point `tool` against the policy at `policyPath` at the
// instant `now`; the first failure is the error.
base::Expected<VerifiedInvocation> VerifyInvocation(std::string_view raw, std::string_view policyPath,
                                                    std::string_view tool, base::Time now);

// Whether a guard failure is reported as blocked (policy, time, revocation) rather than invalid.
bool BlockedGuardError(const base::Error& err);
// The code of a guard failure: runbook_authorization_blocked, invalid_runbook_input or
// invalid_runbook_request.
std::string GuardErrorCode(const base::Error& err);
// The message shown for a guard failure: the error's text, unless it speaks of roots, paths,
// content, payloads or signatures, which are not echoed back.
std::string SafeDiagnostic(const base::Error& err);

}  // namespace tarvinex::runbook
