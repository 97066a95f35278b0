// "browser.visual-diff": the same element screenshot as an exact, committed, compatible baseline,
// compared pixel by pixel.
#include "base/digest.h"
#include "imaging/compare.h"
#include "imaging/png.h"
#include "localaction/browser_actions.h"
#include "localaction/browser_baseline.h"

namespace tarvinex::localaction {
namespace {

// changed × 1000000 + total / 2 stays far inside int64: the canvas is at most 65535 × 65535.
static_assert(imaging::kMaxPNGSide * imaging::kMaxPNGSide < INT64_MAX / 2000000);

// Builds a JSON object whose members keep the given order, with each integer written as a decimal
// number string.
json::Value integers(std::initializer_list<std::pair<const char*, int64_t>> members) {
  std::vector<json::Member> out;
  for (const auto& [key, value] : members) out.push_back({key, json::Value::Number(std::to_string(value))});
  return json::Value::Object(std::move(out));
}

}  // namespace

// Rounds half up to parts per million. With changed 2 and total 3, (2000000 + 1) / 3 = 666667. A
// total below 1 yields 0, so an empty canvas never divides by zero.
int64_t ChangedRatioPpm(int64_t changed, int64_t total) {
  if (total < 1) return 0;
  return (changed * 1000000 + total / 2) / total;
}

// Steps run in a fixed order: decode inputs, load the baseline, run the browser for one element
// screenshot, check the response shape and baseline compatibility, compare, then write both
// artifacts. Any failing step returns a blocked or error result.
ActionResult RunBrowserVisualDiff(const ActionCall& call) {
  auto inputs = DecodeInputs<BrowserVisualDiffInputs>(call);
  if (!inputs) return std::move(inputs).error();
  const BrowserVisualDiffInputs& in = *inputs;
  // Before the browser is considered at all: a missing or invalidated baseline needs no run.
  auto baseline = LoadBrowserBaseline(call.engine.artifactDir, in.baseline, true);
  if (!baseline) return BaselineBlockedAction(baseline.error(), call.target);

  // The capture id is the key looked up in the response artifacts just below, so the two must stay
  // equal.
  const BrowserCapture capture{.id = "visual-current", .kind = "screenshot", .selector = in.selector};
  auto run = RunQualityBrowser(call, in.environment, in.steps, {}, {capture});
  if (!run) return std::move(run).error();
  const BrowserRuntimeResponse& got = run->response;
  auto it = got.Artifacts.find(capture.id);
  // The response must hold exactly this one valid screenshot and nothing extracted or checked;
  // anything else is treated as a mismatch rather than compared.
  if (got.Artifacts.size() != 1 || it == got.Artifacts.end() || !ValidScreenshotArtifact(it->second) ||
      !got.Extracted.empty() || !got.Checks.empty()) {
    return BlockedAction(call.target, "browser_response_mismatch",
                         "browser runtime returned incomplete or unregistered visual evidence");
  }
  const BrowserRuntimeDescriptor& d = run->descriptor;
  // Compatibility is judged only after the run, because it needs the runtime descriptor that the
  // run returns.
  if (!BaselineCompatible(call.spec.target.url, call.engine.tool, baseline->manifest, in, d)) {
    return BlockedAction(call.target, "baseline_incompatible",
                         "page, environment, CLI, browser or algorithm version changed; create a new baseline version");
  }
  const std::string& current = it->second.Bytes;
  auto diff = imaging::ComparePNGs(baseline->imageBytes, current, in.pixelThreshold);
  if (!diff) {
    return BlockedAction(call.target, "visual_diff_failed", "baseline and current images could not be compared");
  }
  const int64_t ratio = ChangedRatioPpm(diff->changed, diff->total);
  // Both limits must hold. For example, maxChangedPixels 0 fails on the first changed pixel
  // whatever the ratio.
  const bool passed = diff->changed <= in.maxChangedPixels && ratio <= in.maxChangedRatioPpm;

  // Artifacts are written only after the comparison. A write failure turns even a passing
  // comparison into a blocked result.
  auto currentPath = call.engine.WriteArtifactBytes(call.runId, "visual-current.png", current);
  if (!currentPath) {
    return BlockedAction(call.target, "artifact_landing_failed", "current visual artifact could not be materialized");
  }
  auto diffPath = call.engine.WriteArtifactBytes(call.runId, "visual-diff.png", diff->png);
  if (!diffPath) {
    return BlockedAction(call.target, "artifact_landing_failed", "visual diff artifact could not be materialized");
  }

  // Shared by both artifacts; the action field reads like "browser.visual-diff@v1".
  const ArtifactProducer producer{.tool = call.engine.tool.name,
                                  .version = call.engine.tool.version,
                                  .action = call.spec.action.id + "@" + call.spec.action.version};
  ActionResult r;
  r.target = call.target;
  r.outcome = passed ? kOutcomePassed : kOutcomeFailed;
  // The expected side records the limits and the threshold, and the actual side the counts they
  // were judged against, so the verdict can be rechecked from the document.
  r.assertions.push_back(Assertion{
      .id = "visual.diff",
      .expected = integers({{"maxChangedPixels", in.maxChangedPixels},
                            {"maxChangedRatioPpm", in.maxChangedRatioPpm},
                            {"pixelThreshold", in.pixelThreshold}}),
      .actual = integers({{"changedPixels", diff->changed}, {"changedRatioPpm", ratio}, {"totalPixels", diff->total}}),
      .result = passed});
  r.artifacts.push_back(Artifact{.artifactId = "visual-current",
                                 .kind = "visual-current",
                                 .sha256 = base::DigestBytes(current),
                                 .size = static_cast<int64_t>(current.size()),
                                 .mime = "image/png",
                                 .producer = producer,
                                 .storageRef = "local://" + call.runId + "/visual-current.png",
                                 .LocalPath = *std::move(currentPath)});
  // The diff artifact's metadata names the comparison algorithm and the baseline as "id@version".
  r.artifacts.push_back(Artifact{.artifactId = "visual-diff",
                                 .kind = "visual-diff",
                                 .sha256 = base::DigestBytes(diff->png),
                                 .size = static_cast<int64_t>(diff->png.size()),
                                 .mime = "image/png",
                                 .producer = producer,
                                 .storageRef = "local://" + call.runId + "/visual-diff.png",
                                 .metadata = {{"algorithm", std::string(kVisualDiffAlgorithm)},
                                              {"baseline", in.baseline.id + "@" + in.baseline.version}},
                                 .LocalPath = *std::move(diffPath)});
  // The engine merges this map over its base environment, so keys here win.
  r.environment = BrowserResultEnvironment(d, in.environment);
  return r;
}

}  // namespace tarvinex::localaction
