#pragma once
// Stand-ins for a governed engine that this program was built without: every call answers a
// blocked result document (a tool error, never a protocol error or a crash) and every capability
// row says the tool is unavailable.

#include <functional>
#include <string>

#include "base/time.h"
#include "localaction/result.h"
#include "mcpserver/engines.h"

namespace tarvinex::mcp {

// Rows: domain "workspace", profile "workspace", reason "workspace_policy_or_sandbox_unavailable";
// calls: blocked "workspace_engine_unavailable". capabilityPacks is left for the caller to set.
mcpserver::WorkspaceEngine UnavailableWorkspaceEngine(localaction::Tool tool, std::string interface,
                                                      std::function<base::Time()> clock = {});
// Rows: domain "runbook", profile "verification", reason "runbook_policy_or_state_unavailable";
// calls: blocked "runbook_engine_unavailable"; no registered runbooks.
mcpserver::RunbookEngine UnavailableRunbookEngine(localaction::Tool tool, std::string interface,
                                                  std::function<base::Time()> clock = {});

}  // namespace tarvinex::mcp
