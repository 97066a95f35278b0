#pragma once
// Constructors of the command groups; each keeps the runtime for its handlers.

#include <memory>

#include "cli/runtime.h"

namespace tarvinex::cli {

std::unique_ptr<cliparse::Command> NewVersionCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewEnvCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewEvidenceCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewAuthCommand(CommandRuntime& rt);

}  // namespace tarvinex::cli
