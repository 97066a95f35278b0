#pragma once
// The handlers of the browser actions that hand one request to the browser runtime: browse,
// extract and capture here, and the shared gates and runtime call of the quality actions (check,
// baseline creation, visual diff).

#include "base/expected.h"
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "localaction/browser_runtime.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {

// The fixed public message of a runtime failure code; codes that are not one of the ten known
// ones read as "browser_failed".
std::string_view SafeBrowserFailure(std::string_view code);
bool KnownBrowserFailure(std::string_view code);

// The blocked answer to an error that Run returned: a BrowserRuntimeError anywhere in its chain
// with a known code gives that code, its message and its retryable flag; anything else
// "browser_failed", retryable. The error's own text never reaches the result.
ActionResult BrowserRunFailure(const Target& target, const base::Error& err);

// The ten "browser.*" environment keys of a result that ran the browser.
std::map<std::string, std::string> BrowserResultEnvironment(const BrowserRuntimeDescriptor& descriptor,
                                                            const BrowserEnvironmentSpec& environment);

// Handler of browser.browse, browser.extract and browser.capture.
ActionResult RunBrowser(const ActionCall& call);

struct QualityBrowserRun {
  BrowserRuntimeResponse response;
  BrowserRuntimeDescriptor descriptor;  // asked again after the run
};

// The gates and the runtime call of the quality actions: the response with the descriptor after
// the run, or the finished blocked answer the caller returns as it is. Sends no extractions.
base::BasicExpected<QualityBrowserRun, ActionResult> RunQualityBrowser(const ActionCall& call,
                                                                 const BrowserEnvironmentSpec& environment,
                                                                 const std::vector<BrowserStep>& steps,
                                                                 const std::vector<BrowserCheck>& checks,
                                                                 const std::vector<BrowserCapture>& captures);

}  // namespace tarvinex::localaction
