// "browser.baseline": create takes the element screenshot and commits it with its manifest;
// invalidate records, without a browser, that a baseline must no longer be compared with.
#include "localaction/browser_baseline.h"

#include "base/digest.h"
#include "base/file.h"
#include "imaging/png.h"
#include "localaction/browser_actions.h"

namespace tarvinex::localaction {
namespace {

// Field-by-field equality of the capture settings a baseline records: viewport width and height,
// locale, timezone, animations, lazy loading, fonts and randomness. BaselineCompatible uses it to
// compare the stored manifest's environment with the one a visual diff asks for, so a difference
// in any one of these makes the baseline incompatible.
bool sameEnvironment(const BrowserEnvironmentSpec& a, const BrowserEnvironmentSpec& b) {
  return a.viewport.width == b.viewport.width && a.viewport.height == b.viewport.height && a.locale == b.locale &&
         a.timezone == b.timezone && a.animations == b.animations && a.lazyLoad == b.lazyLoad && a.fonts == b.fonts &&
         a.randomness == b.randomness;
}

// A result that speaks about the baseline itself: the spec's target named by id "@" version.
Target baselineTarget(const Target& target, const BrowserBaselineRef& ref) {
  Target t = target;
  t.id = ref.id + "@" + ref.version;
  return t;
}

// Both operations name this producer on every artifact. The action part joins the spec's action id
// and version, for example "browser.baseline@v1".
ArtifactProducer producerFor(const ActionCall& call) {
  return ArtifactProducer{.tool = call.engine.tool.name,
                          .version = call.engine.tool.version,
                          .action = call.spec.action.id + "@" + call.spec.action.version};
}

// Runs the browser once for a single element screenshot, checks the response, builds the manifest
// around the image and commits both through PersistBaseline. It then reports the manifest digest,
// which callers must pass as manifestSha256 to later invalidate or diff this baseline.
ActionResult createBaseline(const ActionCall& call, const BrowserBaselineInputs& in) {
  // A missing environment becomes the default spec, and that default is what the manifest stores.
  // A later diff must therefore ask for the same default to be compatible.
  const BrowserEnvironmentSpec environment = in.environment.value_or(BrowserEnvironmentSpec{});
  // The capture id is also the key the response must use. It is the artifactId of the reported
  // image.
  const BrowserCapture capture{.id = "baseline-image", .kind = "screenshot", .selector = in.selector};
  auto run = RunQualityBrowser(call, environment, in.steps, {}, {capture});
  if (!run) return std::move(run).error();
  const BrowserRuntimeResponse& got = run->response;
  auto it = got.Artifacts.find(capture.id);
  // The response must hold exactly one artifact, stored under the capture id, that passes
  // ValidScreenshotArtifact, with nothing extracted and no checks. An extra artifact, even a valid
  // screenshot, blocks the create before anything touches the store.
  if (got.Artifacts.size() != 1 || it == got.Artifacts.end() || !ValidScreenshotArtifact(it->second) ||
      !got.Extracted.empty() || !got.Checks.empty()) {
    return BlockedAction(call.target, "browser_response_mismatch",
                         "browser runtime returned incomplete or unregistered baseline evidence");
  }
  const std::string& image = it->second.Bytes;
  // The width and height read here go into the manifest. LoadBrowserBaseline later compares them
  // with the stored image, so they must come from these exact bytes.
  auto dims = imaging::PNGDimensions(image);
  if (!dims) return BlockedAction(call.target, "browser_artifact_invalid", "browser baseline is not a valid PNG");
  // This fails for an id or version outside their patterns or for an empty artifact directory. It
  // runs only after the browser run, so a bad store location still costs one run.
  auto paths = BrowserBaselinePathsFor(call.engine.artifactDir, in.baseline);
  if (!paths) return BlockedAction(call.target, "artifact_directory_unavailable", "baseline store is unavailable");

  const std::string prefix = BaselineStoragePrefix(in.baseline);
  const BrowserRuntimeDescriptor& d = run->descriptor;
  // The runtime fields come from the descriptor after the run. Creating the same id and version
  // after a browser update therefore encodes different bytes and ends as baseline_conflict rather
  // than replacing the stored baseline.
  const BrowserBaselineManifest manifest{
      .apiVersion = "tarvinex.browser-baseline/v1",
      .kind = "BrowserBaseline",
      .baseline = {.id = in.baseline.id, .version = in.baseline.version},
      .targetUrl = call.spec.target.url,
      .pageVersion = in.pageVersion,
      .selector = in.selector,
      .environment = environment,
      .tool = call.engine.tool,
      .runtime = {.driver = d.Driver, .driverVersion = d.DriverVersion, .browserVersion = d.BrowserVersion},
      .algorithms = {.manifest = std::string(kBaselineManifestAlgorithm),
                     .capture = std::string(kBaselineCaptureAlgorithm),
                     .visualDiff = std::string(kVisualDiffAlgorithm)},
      .image = {.sha256 = base::DigestBytes(image),
                .size = static_cast<int64_t>(image.size()),
                .mime = "image/png",
                .storageRef = prefix + "/baseline.png",
                .width = dims->width,
                .height = dims->height},
  };
  auto manifestBytes = json::Marshal(manifest);
  if (!manifestBytes) {
    return BlockedAction(call.target, "baseline_manifest_failed", "baseline manifest could not be encoded");
  }
  // Identical manifest and image bytes already on disk count as success, so repeating a create
  // passes. Different content under the name is reported as invalid, not blocked, because retrying
  // cannot change it.
  if (auto persisted = PersistBaseline(*paths, *manifestBytes, image); !persisted) {
    if (base::IsExist(persisted.error())) {
      return InvalidAction(call.target, "baseline_conflict",
                           "baseline id and version already name different immutable content");
    }
    return BlockedAction(call.target, "baseline_store_failed", "baseline could not be committed");
  }

  // This is the digest of exactly the bytes that were committed. The assertion repeats it as both
  // expected and actual so the caller can pin the baseline by it.
  const std::string manifestDigest = base::DigestBytes(*manifestBytes);
  ActionResult r;
  r.target = baselineTarget(call.target, in.baseline);
  r.outcome = kOutcomePassed;
  r.assertions.push_back(Assertion{.id = "baseline.created",
                                   .expected = json::Value::String(manifestDigest),
                                   .actual = json::Value::String(manifestDigest),
                                   .result = true});
  r.artifacts.push_back(Artifact{.artifactId = "baseline-manifest",
                                 .kind = "browser-baseline-manifest",
                                 .sha256 = manifestDigest,
                                 .size = static_cast<int64_t>(manifestBytes->size()),
                                 .mime = "application/json",
                                 .producer = producerFor(call),
                                 .storageRef = prefix + "/baseline.json",
                                 .LocalPath = paths->manifest});
  // The image artifact reuses the digest, size and storage ref already placed in the manifest, so
  // the result and the stored manifest cannot disagree.
  r.artifacts.push_back(Artifact{.artifactId = "baseline-image",
                                 .kind = "browser-baseline-image",
                                 .sha256 = manifest.image.sha256,
                                 .size = manifest.image.size,
                                 .mime = "image/png",
                                 .producer = producerFor(call),
                                 .storageRef = manifest.image.storageRef,
                                 .LocalPath = paths->image});
  r.environment = BrowserResultEnvironment(d, environment);
  return r;
}

// No browser runs here. The load passes rejectInvalidated as false so that an already invalidated
// baseline still loads, and writing the identical record again passes.
ActionResult invalidateBaseline(const ActionCall& call, const BrowserBaselineInputs& in) {
  // The load reconciles against the reference's manifestSha256. A digest that names no stored
  // manifest comes back as baseline_corrupt, and an absent baseline as baseline_unavailable.
  auto loaded = LoadBrowserBaseline(call.engine.artifactDir, in.baseline, false);
  if (!loaded) return BaselineBlockedAction(loaded.error(), call.target);
  // Only the target URL is compared; page version, selector and environment do not matter for
  // invalidation.
  if (loaded->manifest.targetUrl != call.spec.target.url) {
    return BlockedAction(call.target, "baseline_incompatible", "baseline target does not match this spec" "ification");
  }
  // The record holds the full reference, including its manifestSha256, and the digest of the
  // manifest bytes just loaded. The loader checks both against each other, so a record cannot
  // attach to a different manifest.
  const BrowserBaselineInvalidation record{.apiVersion = "tarvinex.browser-baseline-invalidation/v1",
                                           .kind = "BrowserBaselineInvalidation",
                                           .baseline = in.baseline,
                                           .reasonCode = in.reasonCode,
                                           .baselineManifestSha256 = base::DigestBytes(loaded->manifestBytes)};
  auto bytes = json::Marshal(record);
  if (!bytes) {
    return BlockedAction(call.target, "baseline_invalidation_failed", "baseline invalidation could not be encoded");
  }
  // The same bytes pass again. A record with another reason for the same baseline encodes
  // differently, hits base::IsExist and is reported as an invalid conflict.
  if (auto written = WriteImmutable(loaded->paths.invalidation, *bytes); !written) {
    if (base::IsExist(written.error())) {
      return InvalidAction(call.target, "baseline_invalidation_conflict",
                           "baseline was already invalidated with different immutable content");
    }
    return BlockedAction(call.target, "baseline_invalidation_failed", "baseline invalidation could not be committed");
  }
  ActionResult r;
  r.target = baselineTarget(call.target, in.baseline);
  r.outcome = kOutcomePassed;
  r.assertions.push_back(Assertion{.id = "baseline.invalidated",
                                   .expected = json::Value::String(in.reasonCode),
                                   .actual = json::Value::String(in.reasonCode),
                                   .result = true});
  // The digest is taken from the encoded bytes here because nothing is reread from disk;
  // WriteImmutable stores exactly these bytes.
  r.artifacts.push_back(Artifact{.artifactId = "baseline-invalidation",
                                 .kind = "browser-baseline-invalidation",
                                 .sha256 = base::DigestBytes(*bytes),
                                 .size = static_cast<int64_t>(bytes->size()),
                                 .mime = "application/json",
                                 .producer = producerFor(call),
                                 .storageRef = BaselineStoragePrefix(in.baseline) + "/invalidation.json",
                                 .LocalPath = loaded->paths.invalidation});
  return r;
}

}  // namespace

// All four conditions must hold. Any bytes pass the empty check, so PNG validity is decided later
// by the caller.
bool ValidScreenshotArtifact(const BrowserRuntimeArtifact& artifact) {
  return !artifact.Bytes.empty() && artifact.Kind == "screenshot" && artifact.MIME == "image/png" &&
         artifact.Extension == ".png";
}

// The algorithm ids are compared with the constants compiled into this program, and the tool build
// is compared too. The runtime is the one reported after the current run, so a browser update
// since creation makes the baseline incompatible.
bool BaselineCompatible(std::string_view targetURL, const Tool& tool, const BrowserBaselineManifest& manifest,
                        const BrowserVisualDiffInputs& inputs, const BrowserRuntimeDescriptor& runtime) {
  const BaselineAlgorithms current{.manifest = std::string(kBaselineManifestAlgorithm),
                                   .capture = std::string(kBaselineCaptureAlgorithm),
                                   .visualDiff = std::string(kVisualDiffAlgorithm)};
  return manifest.targetUrl == targetURL && manifest.pageVersion == inputs.pageVersion &&
         manifest.selector == inputs.selector && sameEnvironment(manifest.environment, inputs.environment) &&
         manifest.tool.name == tool.name && manifest.tool.version == tool.version && manifest.tool.build == tool.build &&
         manifest.algorithms == current &&
         manifest.runtime == BaselineRuntime{.driver = runtime.Driver,
                                             .driverVersion = runtime.DriverVersion,
                                             .browserVersion = runtime.BrowserVersion};
}

// Inputs that fail to decode return the decode error's result. Any operation value other than
// "invalidate" reaches createBaseline.
ActionResult RunBrowserBaseline(const ActionCall& call) {
  auto inputs = DecodeInputs<BrowserBaselineInputs>(call);
  if (!inputs) return std::move(inputs).error();
  if (inputs->operation == "invalidate") return invalidateBaseline(call, *inputs);
  return createBaseline(call, *inputs);
}

}  // namespace tarvinex::localaction
