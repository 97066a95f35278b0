#pragma once
// The built-in reference pack: speech synthesis through the outside provider MiniMax over its REST
// API, written out of the program into the store and installed, enabled, like any other pack.

#include "base/error.h"
#include "capabilitypack/store.h"

namespace tarvinex::builtinpack {

inline constexpr std::string_view kMiniMaxPackID = "reference.minimax-audio";
inline constexpr std::string_view kMiniMaxPackVersion = "1.0.0";

// Installs (or verifies again and enables) the built-in pack; its record, or the install's
// PackError, or a plain error when the pack cannot be written out.
base::Expected<capabilitypack::Record> InstallMiniMax(const capabilitypack::Manager* manager);

}  // namespace tarvinex::builtinpack
