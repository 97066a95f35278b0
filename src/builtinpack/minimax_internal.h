#pragma once
// InstallMiniMax over another set of files, for the tests that change one byte of the pack.

#include <span>

#include "builtinpack/embedded.h"
#include "builtinpack/minimax.h"

namespace tarvinex::builtinpack {

base::Expected<capabilitypack::Record> installMiniMaxFrom(const capabilitypack::Manager* manager,
                                                          std::span<const EmbeddedFile> files);

}  // namespace tarvinex::builtinpack
