#pragma once
// The visual baseline store: immutable, digest-pinned element screenshots under
// <artifact directory>/.baselines/<id>/<version>, each beside a manifest of everything that
// produced it, and the record of its invalidation. A baseline is written once: its directory comes
// into being whole by one rename, its invalidation record by one exclusive link, and nothing is
// ever overwritten or removed.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/bind.h"
#include "localaction/browser_inputs.h"
#include "localaction/browser_runtime.h"
#include "localaction/registry.h"
#include "localaction/result.h"

namespace tarvinex::localaction {

inline constexpr std::string_view kBaselineManifestAlgorithm = "baseline-manifest-v1";
// The method of taking an element screenshot as PNG; the browser runtime's own constant of the
// same value is checked against it in the browser tests.
inline constexpr std::string_view kBaselineCaptureAlgorithm = "element-clip-png-scale1-v1";
inline constexpr std::string_view kVisualDiffAlgorithm = "visual-pixel-rgba-v1";

struct BrowserBaselineIdentity {
  std::string id;
  std::string version;
  static constexpr std::string_view kJsonName = "BrowserBaselineIdentity";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserBaselineIdentity::id),
                           json::Field("version", &BrowserBaselineIdentity::version));
  }
};

struct BaselineRuntime {
  std::string driver;
  std::string driverVersion;
  std::string browserVersion;
  static constexpr std::string_view kJsonName = "baselineRuntime";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("driver", &BaselineRuntime::driver),
                           json::Field("driverVersion", &BaselineRuntime::driverVersion),
                           json::Field("browserVersion", &BaselineRuntime::browserVersion));
  }
  bool operator==(const BaselineRuntime&) const = default;
};

struct BaselineAlgorithms {
  std::string manifest;
  std::string capture;
  std::string visualDiff;
  static constexpr std::string_view kJsonName = "baselineAlgorithms";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("manifest", &BaselineAlgorithms::manifest),
                           json::Field("capture", &BaselineAlgorithms::capture),
                           json::Field("visualDiff", &BaselineAlgorithms::visualDiff));
  }
  bool operator==(const BaselineAlgorithms&) const = default;
};

struct BaselineImage {
  std::string sha256;
  int64_t size = 0;
  std::string mime;
  std::string storageRef;
  int64_t width = 0;
  int64_t height = 0;
  static constexpr std::string_view kJsonName = "baselineImage";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("sha256", &BaselineImage::sha256), json::Field("size", &BaselineImage::size),
                           json::Field("mime", &BaselineImage::mime),
                           json::Field("storageRef", &BaselineImage::storageRef),
                           json::Field("width", &BaselineImage::width), json::Field("height", &BaselineImage::height));
  }
};

// "baseline.json": compact, stored-document escaping, no trailing newline; its digest pins the
// baseline, so the same content always encodes to the same bytes.
struct BrowserBaselineManifest {
  std::string apiVersion;
  std::string kind;
  BrowserBaselineIdentity baseline;
  std::string targetUrl;
  std::string pageVersion;
  std::string selector;
  BrowserEnvironmentSpec environment;
  Tool tool;
  BaselineRuntime runtime;
  BaselineAlgorithms algorithms;
  BaselineImage image;
  static constexpr std::string_view kJsonName = "browserBaselineManifest";
  static constexpr auto JsonFields() {
    using M = BrowserBaselineManifest;
    return std::make_tuple(json::Field("apiVersion", &M::apiVersion), json::Field("kind", &M::kind),
                           json::Field("baseline", &M::baseline), json::Field("targetUrl", &M::targetUrl),
                           json::Field("pageVersion", &M::pageVersion), json::Field("selector", &M::selector),
                           json::Field("environment", &M::environment), json::Field("tool", &M::tool),
                           json::Field("runtime", &M::runtime), json::Field("algorithms", &M::algorithms),
                           json::Field("image", &M::image));
  }
};

// "invalidation.json".
struct BrowserBaselineInvalidation {
  std::string apiVersion;
  std::string kind;
  BrowserBaselineRef baseline;
  std::string reasonCode;
  std::string baselineManifestSha256;
  static constexpr std::string_view kJsonName = "browserBaselineInvalidation";
  static constexpr auto JsonFields() {
    using I = BrowserBaselineInvalidation;
    return std::make_tuple(json::Field("apiVersion", &I::apiVersion), json::Field("kind", &I::kind),
                           json::Field("baseline", &I::baseline), json::Field("reasonCode", &I::reasonCode),
                           json::Field("baselineManifestSha256", &I::baselineManifestSha256));
  }
};

struct BrowserBaselinePaths {
  std::string dir;
  std::string manifest;
  std::string image;
  std::string invalidation;
};

// The baseline's place in the store under artifactDir (made absolute); "invalid baseline store"
// for an id or version outside their patterns or an empty artifact directory.
base::Expected<BrowserBaselinePaths> BrowserBaselinePathsFor(std::string_view artifactDir, const BrowserBaselineRef& ref);

// "baseline://<id>/<version>".
std::string BaselineStoragePrefix(const BrowserBaselineRef& ref);

// Why a load failed: "baseline_unavailable", "baseline_corrupt" or "baseline_invalidated"; the
// error's text is the code.
struct BaselineLoadFailure : base::ErrorDetail {
  explicit BaselineLoadFailure(std::string code) : Code(std::move(code)) {}
  std::string Code;
};

struct LoadedBaseline {
  std::string manifestBytes;
  std::string imageBytes;
  BrowserBaselineManifest manifest;
  BrowserBaselinePaths paths;
};

// The baseline of the exact reference (manifestSha256 included), reconciled: manifest identity and
// digest, the image's digest, size and dimensions, and a valid invalidation record if there is
// one. A valid record fails the load with "baseline_invalidated" only when rejectInvalidated.
base::Expected<LoadedBaseline> LoadBrowserBaseline(std::string_view artifactDir, const BrowserBaselineRef& ref,
                                                   bool rejectInvalidated);

// The blocked answer to a load failure (any other error reads as "baseline_unavailable").
ActionResult BaselineBlockedAction(const base::Error& err, const Target& target);

// Commits a baseline directory holding both files, or finds one with exactly these bytes. An
// error for which base::IsExist holds means the name holds other content.
base::Status PersistBaseline(const BrowserBaselinePaths& paths, std::string_view manifestBytes,
                             std::string_view imageBytes);

// Creates the file with these bytes, or finds it with exactly them; base::IsExist for other bytes
// or for a file another writer linked first. No partial file ever stands at the name.
base::Status WriteImmutable(const std::string& path, std::string_view bytes);

// Whether a stored baseline may be compared with this run: target, page version, selector,
// environment, tool identity, algorithm ids and the runtime after the run must all be the same.
bool BaselineCompatible(std::string_view targetURL, const Tool& tool, const BrowserBaselineManifest& manifest,
                        const BrowserVisualDiffInputs& inputs, const BrowserRuntimeDescriptor& runtime);

// Changed pixels per million of the total, rounded to the nearest with halves up; 0 for no total.
int64_t ChangedRatioPpm(int64_t changed, int64_t total);

// Non-empty bytes of kind "screenshot", "image/png" and ".png".
bool ValidScreenshotArtifact(const BrowserRuntimeArtifact& artifact);

// Handlers of "browser.baseline" (create and invalidate) and "browser.visual-diff".
ActionResult RunBrowserBaseline(const ActionCall& call);
ActionResult RunBrowserVisualDiff(const ActionCall& call);

}  // namespace tarvinex::localaction
