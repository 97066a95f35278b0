#pragma once
// What a run does in its page: the safe-location check, the stabilisation, the request's steps,
// extractions, recording frames and captures, and the classification of their failures into the
// codes the engine knows.

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/url.h"
#include "browser/tab.h"
#include "localaction/browser_runtime.h"

namespace tarvinex::browser {

using RecordingFrames = std::map<std::string, std::vector<std::string>>;

// A runtime error unchanged; execution_canceled once the context ended or for a cancellation or
// deadline error; target_unreachable for a network error text; else `fallback`. All retryable
// but the one passed through. The error's own text goes no further.
base::Error ClassifyError(const base::Context& ctx, const base::Error& err, const std::string& fallback);

// Scheme and host (with port, as written) equal without regard to case.
bool SameOrigin(const base::URL& a, const base::URL& b);

// The current location is on the target's origin, without user information, query or fragment;
// else unsafe_navigation.
base::Status EnsureSafeLocation(const base::Context& ctx, Tab& tab, const std::string& target);
// The verification style, then the probe: false is browser_environment_unfixed.
base::Status StabilizeDocument(const base::Context& ctx, Tab& tab, const localaction::BrowserEnvironmentSpec& env);

// Runtime errors only.
base::Status RunStep(const base::Context& ctx, Tab& tab, const std::string& target,
                     const localaction::BrowserStep& step);
base::Expected<std::string> Extract(const base::Context& ctx, Tab& tab, const localaction::BrowserExtraction& e);
// One element screenshot appended per recording capture.
base::Status CaptureRecordingFrames(const base::Context& ctx, Tab& tab,
                                    const std::vector<localaction::BrowserCapture>& captures, RecordingFrames& frames);
base::Expected<localaction::BrowserRuntimeArtifact> CaptureArtifact(const base::Context& ctx, Tab& tab,
                                                                    const localaction::BrowserCapture& capture,
                                                                    const std::vector<std::string>& frames);

}  // namespace tarvinex::browser
