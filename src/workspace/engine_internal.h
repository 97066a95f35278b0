#pragma once
// What the engine's files share: its state, the execution plan, and the steps of one call.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capabilitypack/store.h"
#include "workspace/engine.h"
#include "workspace/guard.h"

namespace tarvinex::workspace {

struct Engine::State {
  localaction::Tool tool;
  std::string interface;
  std::string policyPath;
  std::string stateDir;
  std::function<base::Time()> now;
  std::function<std::string()> runId;
  std::shared_ptr<SandboxRunner> runner;
  std::optional<capabilitypack::Manager> packs;
  std::optional<provider::Runtime> providers;
  std::vector<std::string> privatePaths;
};

// What to run, where, with which arguments, environment and standard input.
struct ExecutionPlan {
  SandboxRequest request;
  std::string contentDigest;
  std::map<std::string, std::string> metadata;
  std::string resultSchema;  // capability adapters only
};

// The plan of a verified process, script or adapter invocation; a blocked PackError in the
// error's chain is reported under its own code, every other failure as an invalid scope.
base::Expected<ExecutionPlan> PreparePlan(const Engine::State& engine, const VerifiedInvocation& verified);

// A file read once into a sealed memfd while it was digested.
struct PinnedDigest {
  std::string digest;
  std::shared_ptr<const base::UniqueFd> data;
};
// Opens `path` without following a final link or blocking, checks that the descriptor is a
// regular file (with an execute bit when `executable`), and copies it into a sealed memfd while
// digesting it.
base::Expected<PinnedDigest> PinFile(const std::string& path, bool executable);

// The reservation of an invocation id: "replay/<hex>.used" created exclusively, then
// "outputs/<hex>/"; the output directory with links resolved.
struct Reservation {
  std::string outputDir;
};
inline constexpr const char* kAlreadyReserved = "workspace_invocation_reserved";
base::Expected<Reservation> ReserveInvocation(const std::string& stateDir, const std::string& invocationId,
                                              base::Time now);

// The regular files below the output directory as artifacts, in walk order; a link, special file
// or walk error fails the whole collection.
base::Expected<std::vector<localaction::Artifact>> CollectArtifacts(const std::string& outputDir,
                                                                    const localaction::Tool& tool,
                                                                    std::string_view producerAction);
// result.json of a capability adapter: present, regular, at most 4 MiB, and valid for `schema`.
base::Status ValidateCapabilityResult(const std::string& outputDir, std::string_view schema);

// The audit record of a result: the process's output streams emptied, written atomically to
// "audit/<hex of the invocation digest>.json".
base::Status WriteAudit(const std::string& stateDir, const std::string& invocationDigest,
                        const localaction::Result& result);

}  // namespace tarvinex::workspace
