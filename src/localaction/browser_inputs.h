/*
 * Declares one decoding record per browser action, each pairing a kJsonName with a JsonFields
 * tuple that binds JSON keys to members through json::Field or json::OptField. The records reuse
 * the environment, step, extraction, capture and check types of browser_runtime.h.
 * browser_spec.cpp first checks key presence on a lenient read and then decodes into these records
 * with json::DecodeStrict. The structs hold no behaviour: every range, kind and cross-field rule
 * is enforced by the validators in browser_spec.cpp.
 */
#pragma once
// The `inputs` documents of the six browser actions. The validator reads them at decoding time and
// the handlers decode the same bytes strictly once more when they run.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "localaction/browser_runtime.h"

namespace tarvinex::localaction {

// Input of browser.browse. Both keys must be present and non-null, but steps may be an empty list.
struct BrowserBrowseInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  static constexpr std::string_view kJsonName = "BrowserBrowseInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &BrowserBrowseInputs::environment),
                           json::Field("steps", &BrowserBrowseInputs::steps));
  }
};

// browser.extract needs at least one extraction. Step and extraction ids share one set, so no id
// may repeat across the two lists.
struct BrowserExtractInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  std::vector<BrowserExtraction> extract;
  static constexpr std::string_view kJsonName = "BrowserExtractInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &BrowserExtractInputs::environment),
                           json::Field("steps", &BrowserExtractInputs::steps),
                           json::Field("extract", &BrowserExtractInputs::extract));
  }
};

// browser.capture needs at least one capture and allows at most one of kind recording. The extract
// list may be empty, but its key must still be present and non-null.
struct BrowserCaptureInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  std::vector<BrowserExtraction> extract;
  std::vector<BrowserCapture> captures;
  static constexpr std::string_view kJsonName = "BrowserCaptureInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &BrowserCaptureInputs::environment),
                           json::Field("steps", &BrowserCaptureInputs::steps),
                           json::Field("extract", &BrowserCaptureInputs::extract),
                           json::Field("captures", &BrowserCaptureInputs::captures));
  }
};

// suite must equal web-quality-v1, and checks must hold 4 to 64 entries that together cover all
// four registered kinds.
struct BrowserCheckInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  std::string suite;
  std::vector<BrowserCheck> checks;
  static constexpr std::string_view kJsonName = "BrowserCheckInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &BrowserCheckInputs::environment),
                           json::Field("steps", &BrowserCheckInputs::steps),
                           json::Field("suite", &BrowserCheckInputs::suite),
                           json::Field("checks", &BrowserCheckInputs::checks));
  }
};

// A baseline is named by id and version; manifestSha256, the digest of its stored manifest file,
// makes the reference exact.
struct BrowserBaselineRef {
  std::string id;
  std::string version;
  // validateBaselineRef requires a valid SHA-256 value here for invalidate and for visual diff,
  // and requires it empty for create.
  std::string manifestSha256;
  static constexpr std::string_view kJsonName = "BrowserBaselineRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserBaselineRef::id),
                           json::Field("version", &BrowserBaselineRef::version),
                           json::OptField("manifestSha256", &BrowserBaselineRef::manifestSha256));
  }
};

// One record serves both create and invalidate, so most members are optional.
// ValidateBrowserBaselineSpec decides, by operation, which members must be set and which must stay
// empty.
struct BrowserBaselineInputs {
  std::string operation;
  BrowserBaselineRef baseline;
  // Optional so that invalidate can omit it: create fails when it is unset, and invalidate fails
  // when it is set.
  std::optional<BrowserEnvironmentSpec> environment;
  std::vector<BrowserStep> steps;
  std::string pageVersion;
  std::string selector;
  // Only invalidate may set it, and only to a registered invalidation reason; create requires it
  // empty.
  std::string reasonCode;
  static constexpr std::string_view kJsonName = "BrowserBaselineInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("operation", &BrowserBaselineInputs::operation),
                           json::Field("baseline", &BrowserBaselineInputs::baseline),
                           json::OptField("environment", &BrowserBaselineInputs::environment),
                           json::Field("steps", &BrowserBaselineInputs::steps),
                           json::OptField("pageVersion", &BrowserBaselineInputs::pageVersion),
                           json::OptField("selector", &BrowserBaselineInputs::selector),
                           json::OptField("reasonCode", &BrowserBaselineInputs::reasonCode));
  }
};

struct BrowserVisualDiffInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  BrowserBaselineRef baseline;
  std::string pageVersion;
  std::string selector;
  // Accepted only in 0..255 inclusive.
  int64_t pixelThreshold = 0;
  // Must be non-negative; no upper bound is checked.
  int64_t maxChangedPixels = 0;
  // Parts per million, accepted in 0..1000000, where 1000000 stands for a ratio of one.
  int64_t maxChangedRatioPpm = 0;
  static constexpr std::string_view kJsonName = "BrowserVisualDiffInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("environment", &BrowserVisualDiffInputs::environment),
                           json::Field("steps", &BrowserVisualDiffInputs::steps),
                           json::Field("baseline", &BrowserVisualDiffInputs::baseline),
                           json::Field("pageVersion", &BrowserVisualDiffInputs::pageVersion),
                           json::Field("selector", &BrowserVisualDiffInputs::selector),
                           json::Field("pixelThreshold", &BrowserVisualDiffInputs::pixelThreshold),
                           json::Field("maxChangedPixels", &BrowserVisualDiffInputs::maxChangedPixels),
                           json::Field("maxChangedRatioPpm", &BrowserVisualDiffInputs::maxChangedRatioPpm));
  }
};

}  // namespace tarvinex::localaction
