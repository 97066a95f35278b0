#pragma once
// What the agent server needs of the governed engines, as callables: the server names no engine
// type, so each front end hands in the engines it built (or stand-ins that refuse every call).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capabilitypack/store.h"
#include "localaction/result.h"

namespace tarvinex::mcpserver {

// One stage of a registered runbook, as the capability document shows it.
struct RunbookStage {
  std::string id;
  std::string action;
  static constexpr std::string_view kJsonName = "RunbookStage";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &RunbookStage::id), json::Field("action", &RunbookStage::action));
  }
};

struct RunbookDefinition {
  std::string id;
  std::string version;
  std::string applyTool;
  std::string rollbackTool;
  std::vector<RunbookStage> stages;
  static constexpr std::string_view kJsonName = "RunbookDefinition";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &RunbookDefinition::id), json::Field("version", &RunbookDefinition::version),
                           json::Field("applyTool", &RunbookDefinition::applyTool),
                           json::Field("rollbackTool", &RunbookDefinition::rollbackTool),
                           json::Field("stages", &RunbookDefinition::stages));
  }
};

// Raw invocation bytes (exactly as the client sent them) and the tool name in; a result document
// out in every case.
using ExecuteFunc =
    std::function<localaction::Result(const base::Context& ctx, std::string_view arguments, const std::string& tool)>;
using CapabilityFunc = std::function<localaction::Capability(const std::string& tool)>;

struct WorkspaceEngine {
  ExecuteFunc executeJSON;        // required
  CapabilityFunc capability;      // required
  // The installed packs' catalogue; absent: no pack manager, an empty list.
  std::function<base::Expected<std::vector<capabilitypack::CatalogItem>>()> capabilityPacks;

  bool Present() const { return executeJSON && capability; }
};

struct RunbookEngine {
  ExecuteFunc executeJSON;    // required
  CapabilityFunc capability;  // required
  // A fresh copy of the registered runbooks; absent: none.
  std::function<std::vector<RunbookDefinition>()> registeredDefinitions;

  bool Present() const { return executeJSON && capability; }
};

}  // namespace tarvinex::mcpserver
