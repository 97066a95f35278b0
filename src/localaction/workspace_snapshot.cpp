#include "localaction/engine.h"

namespace tarvinex::localaction {

actionResult Engine::runWorkspaceSnapshot(const base::Context&, const std::string&, const Spec& spec) const {
  return invalidAction(targetForSpec(spec), "unregistered_action", "action is not registered");
}

}  // namespace tarvinex::localaction
