#pragma once
// The runbook engine: one runbook call from its raw JSON request to a result document. It checks
// the call with the guard, reserves the idempotency key (or replays the key's stored result), runs
// the tool's stages, writes the audit record and completes the key. Every refusal is a result with
// one diagnostic; ExecuteJSON never fails.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "localaction/result.h"
#include "runbook/documents.h"

namespace tarvinex::runbook {

using Clock = std::function<base::Time()>;
using RunIDSource = std::function<std::string()>;

// "runbook-" and 32 hex digits of 16 random bytes; the Unix time in nanoseconds when the random
// source fails.
std::string RandomRunID();

class Engine {
 public:
  // The capability row of `toolId`: available only for the two runbook tools, when the policy
  // loads and the state directory is absolute. Write-root ceilings are not consulted.
  localaction::Capability Capability(std::string_view toolId) const;

  // Runs one call of `tool` ("runbook.apply" or "runbook.rollback") from the raw request. A broken
  // invariant of the result contract (never a consequence of the request) gives the zero Result,
  // which cannot be written.
  localaction::Result ExecuteJSON(const base::Context& ctx, std::string_view raw, std::string_view tool) const;

 private:
  friend base::Expected<Engine> NewEngine(localaction::Tool tool, std::string interface, std::string policyPath,
                                          std::string stateDir, Clock clock, RunIDSource runIds);
  Engine() = default;

  localaction::Tool tool_;
  std::string interface_;
  std::string policyPath_;
  std::string stateDir_;
  Clock clock_;
  RunIDSource runIds_;
};

// Tool name and version must be non-blank; the interface exactly "cli" or "mcp". An empty clock is
// the system clock, an empty run-id source RandomRunID. Nothing is read or created.
base::Expected<Engine> NewEngine(localaction::Tool tool, std::string interface, std::string policyPath,
                                 std::string stateDir, Clock clock = {}, RunIDSource runIds = {});

}  // namespace tarvinex::runbook
