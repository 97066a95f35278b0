#pragma once
// The two stage sequences of the registered runbook: apply replaces one file and keeps a rollback
// point (restoring it at once when the change does not verify); rollback restores a file from a
// point once. Each gives the parts of the executed result that the stages decide.

#include <string>
#include <vector>

#include "base/context.h"
#include "localaction/result.h"
#include "runbook/engine.h"
#include "runbook/guard.h"
#include "runbook/state.h"

namespace tarvinex::runbook {

struct StageOutcome {
  std::string outcome;
  std::vector<localaction::Assertion> assertions;
  std::vector<localaction::Artifact> artifacts;
  std::vector<localaction::Diagnostic> diagnostics;
  std::vector<localaction::StageResult> stages;
  std::string targetId;
};

struct StageEnv {
  const base::Context& ctx;
  const VerifiedInvocation& call;
  const StateStore& state;
  const Clock& clock;
  const localaction::Tool& tool;
};

StageOutcome RunApply(const StageEnv& env);
StageOutcome RunRollback(const StageEnv& env);

// The clock's reading, never before `floor`: a clock stepped back must not make a time window
// run backwards.
base::Time NotBefore(const Clock& clock, base::Time floor);

}  // namespace tarvinex::runbook
