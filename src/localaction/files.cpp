#include "localaction/engine.h"

namespace tarvinex::localaction {

actionResult Engine::runFiles(const base::Context&, const std::string&, const Spec& spec, bool) const {
  return invalidAction(targetForSpec(spec), "unregistered_action", "action is not registered");
}

base::Expected<std::string> Engine::writeArtifactBytes(const std::string&, const std::string&, std::string_view) const {
  return base::Fail("artifact directory is not configured");
}

}  // namespace tarvinex::localaction
