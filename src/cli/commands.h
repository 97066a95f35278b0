#pragma once
// Constructors of the command groups; each keeps the runtime for its handlers.

#include <memory>

#include "cli/runtime.h"

namespace tarvinex::cli {

std::unique_ptr<cliparse::Command> newVersionCommand(commandRuntime& rt);
std::unique_ptr<cliparse::Command> newEnvCommand(commandRuntime& rt);
std::unique_ptr<cliparse::Command> newEvidenceCommand(commandRuntime& rt);

}  // namespace tarvinex::cli
