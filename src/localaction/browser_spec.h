#pragma once
// The rules every browser spec passes before anything runs: the target, the one environment policy
// ("v1"), fixed item kinds and bounds. Anything outside them is refused, never adjusted. Each
// error's text is the user-visible message of the "invalid_spec" diagnostic; the first failing rule
// decides it.

#include <string_view>

#include "base/error.h"
#include "localaction/spec.h"

namespace tarvinex::localaction {

// "browser.browse" and "browser.extract" by their ids; any other id by the rules of "browser.capture".
base::Status ValidateBrowserSpec(const Spec& spec);
// "browser.check": the web-quality-v1 suite.
base::Status ValidateBrowserCheckSpec(const Spec& spec);
// "browser.baseline": create and invalidate.
base::Status ValidateBrowserBaselineSpec(const Spec& spec);
// "browser.visual-diff".
base::Status ValidateBrowserVisualDiffSpec(const Spec& spec);

// One of the five reasons a baseline invalidation may give.
bool ValidInvalidationReason(std::string_view reason);

// The validator of the spec's action when it is one of the six browser actions; success for any
// other action.
base::Status ValidateBrowserAction(const Spec& spec);

}  // namespace tarvinex::localaction
