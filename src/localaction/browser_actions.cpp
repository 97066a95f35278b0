/*
 * Turns a browse, extract or capture action call into one browser-runtime request and judges the
 * runtime's answer. browserInputs decodes the inputs by action id. runGatedBrowser applies the
 * refusals that need no browser, then sends the request. RunBrowser checks that the response
 * carries exactly the registered evidence, lands each captured image through the engine and builds
 * digest-based assertions. Runtime failures are mapped onto a fixed table of codes and public
 * messages, so no error text from the runtime or the page reaches a result. The quality actions
 * share the gates and the runtime call through RunQualityBrowser.
 */
#include "localaction/browser_actions.h"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

#include "base/digest.h"
#include "base/path.h"
#include "base/text.h"
#include "localaction/browser_inputs.h"

namespace tarvinex::localaction {
namespace {

// One row of the fixed table: a runtime failure code and the only message a result may show for
// it.
struct FailureMessage {
  std::string_view code;
  std::string_view message;
};

// Searched linearly by KnownBrowserFailure and SafeBrowserFailure. A code absent here counts as
// unknown, so a new runtime code needs its own row and a larger array size.
constexpr std::array<FailureMessage, 10> kFailureMessages = {{
    {"browser_missing", "a supported browser is unavailable"},
    {"unsafe_navigation", "the browser left the registered side-effect-safe navigation boundary"},
    {"execution_canceled", "the browser action was canceled"},
    {"target_unreachable", "the registered browser target is unreachable"},
    {"unsafe_interaction", "the registered browser interaction is not side-effect safe"},
    {"browser_start_failed", "the supported browser could not be started"},
    {"browser_action_failed", "the registered browser action could not be completed"},
    {"browser_cleanup_failed", "the isolated browser profile could not be removed"},
    {"browser_check_undecidable", "the registered browser check could not be determined from the rendered page"},
    {"browser_environment_unfixed", "the registered browser environment could not be fixed"},
}};

// Shown for every code not in the table, and for errors that carry no runtime code at all.
constexpr std::string_view kUnknownFailureMessage = "registered browser action could not be completed";

// What one browser action asks for, decoded by its action id.
struct BrowserInputs {
  BrowserEnvironmentSpec environment;
  std::vector<BrowserStep> steps;
  // Stays empty for browse, and captures stays empty for browse and extract, so RunBrowser can
  // treat all three actions alike.
  std::vector<BrowserExtraction> extract;
  std::vector<BrowserCapture> captures;
};

// Any action id other than browser.browse and browser.extract is decoded as capture inputs. A
// decode failure is already a finished ActionResult and is passed back unchanged.
base::BasicExpected<BrowserInputs, ActionResult> browserInputs(const ActionCall& call) {
  const std::string& action = call.spec.action.id;
  BrowserInputs in;
  if (action == "browser.browse") {
    auto d = DecodeInputs<BrowserBrowseInputs>(call);
    if (!d) return base::Unexpected<ActionResult>(std::move(d).error());
    in.environment = std::move(d->environment);
    in.steps = std::move(d->steps);
  } else if (action == "browser.extract") {
    auto d = DecodeInputs<BrowserExtractInputs>(call);
    if (!d) return base::Unexpected<ActionResult>(std::move(d).error());
    in.environment = std::move(d->environment);
    in.steps = std::move(d->steps);
    in.extract = std::move(d->extract);
  } else {
    auto d = DecodeInputs<BrowserCaptureInputs>(call);
    if (!d) return base::Unexpected<ActionResult>(std::move(d).error());
    in.environment = std::move(d->environment);
    in.steps = std::move(d->steps);
    in.extract = std::move(d->extract);
    in.captures = std::move(d->captures);
  }
  return in;
}

// The same blocked answer with its first diagnostic marked not retryable; the tests expect a
// blocked answer to hold exactly one diagnostic.
ActionResult blockedNotRetryable(const Target& target, std::string code, std::string message) {
  ActionResult r = BlockedAction(target, std::move(code), std::move(message));
  r.diagnostics[0].retryable = false;
  return r;
}

// Gates 1 to 6 shared by every action that runs the browser.
base::BasicExpected<QualityBrowserRun, ActionResult> runGatedBrowser(const ActionCall& call,
                                                               const BrowserEnvironmentSpec& environment,
                                                               BrowserRuntimeRequest request) {
  // Checked before the runtime is even looked at, so an undecidable spec gets this non-retryable
  // code even when no browser is available.
  if (environment.randomness == "undecidable") {
    ActionResult r = blockedNotRetryable(call.target, "randomness_undecidable",
                                         "page randomness is not fixed by this spec" "ification");
    // The assertion records the reason: fixed was expected, undecidable was found, and it is
    // flagged undecidable rather than merely false.
    r.assertions.push_back(Assertion{.id = "browser.randomness",
                                     .expected = json::Value::String("fixed"),
                                     .actual = json::Value::String("undecidable"),
                                     .result = false,
                                     .undecidable = true});
    return base::Unexpected<ActionResult>(std::move(r));
  }
  const auto& runtime = call.engine.browserRuntime;
  // A missing runtime and one whose descriptor reports unavailable give the same answer.
  if (!runtime || !runtime->Descriptor().Available) {
    return base::Unexpected<ActionResult>(
        BlockedAction(call.target, "browser_missing", "a supported browser runtime is unavailable"));
  }
  // Blank includes whitespace-only paths such as a space and a tab, which the tests expect to
  // block here.
  if (base::IsBlank(call.engine.artifactDir)) {
    return base::Unexpected<ActionResult>(
        BlockedAction(call.target, "artifact_directory_unavailable", "artifact directory is not configured"));
  }
  // The URL comes from the spec's target, not from the inputs, and the environment is sent as
  // registered.
  request.URL = call.spec.target.url;
  request.Environment = environment;
  // Not made absolute: the runtime refuses a relative directory.
  request.ScratchDir = base::Join({call.engine.artifactDir, call.runId, ".browser-profile"});
  auto response = runtime->Run(call.ctx, request);
  // Any error from Run becomes a fixed blocked answer through BrowserRunFailure; its text is
  // dropped.
  if (!response) return base::Unexpected<ActionResult>(BrowserRunFailure(call.target, response.error()));
  // The descriptor is asked for again after the run, so the result records the versions that
  // actually ran.
  return QualityBrowserRun{.response = *std::move(response), .descriptor = runtime->Descriptor()};
}

// The MIME type and extension a capture kind's artifact must carry.
std::pair<std::string_view, std::string_view> artifactForm(std::string_view kind) {
  // Every kind other than screenshot, such as recording, must come back as a GIF.
  if (kind == "screenshot") return {"image/png", ".png"};
  return {"image/gif", ".gif"};
}

// Extractions are compared as raw strings but reported as digests, so page text never appears in
// an assertion.
json::Value digestValue(std::string_view bytes) { return json::Value::String(base::DigestBytes(bytes)); }

}  // namespace

// True only for the ten table codes; browser_failed itself is not among them.
bool KnownBrowserFailure(std::string_view code) {
  return std::any_of(kFailureMessages.begin(), kFailureMessages.end(),
                     [code](const FailureMessage& m) { return m.code == code; });
}

std::string_view SafeBrowserFailure(std::string_view code) {
  for (const auto& m : kFailureMessages) {
    if (m.code == code) return m.message;
  }
  return kUnknownFailureMessage;
}

ActionResult BrowserRunFailure(const Target& target, const base::Error& err) {
  // Find searches the whole wrapped chain, so a runtime error wrapped twice still yields its code.
  const auto* runtimeErr = err.Find<BrowserRuntimeError>();
  // No runtime error, or a code outside the table, gives browser_failed with the unknown message
  // and whatever retryable flag BlockedAction sets; the tests expect true there even when the
  // runtime said false.
  if (runtimeErr == nullptr || !KnownBrowserFailure(runtimeErr->Code)) {
    return BlockedAction(target, "browser_failed", std::string(kUnknownFailureMessage));
  }
  ActionResult r = BlockedAction(target, runtimeErr->Code, std::string(SafeBrowserFailure(runtimeErr->Code)));
  // Only a known code passes the runtime's own retryable flag through.
  r.diagnostics[0].retryable = runtimeErr->Retryable;
  return r;
}

std::map<std::string, std::string> BrowserResultEnvironment(const BrowserRuntimeDescriptor& descriptor,
                                                            const BrowserEnvironmentSpec& environment) {
  // Driver and versions come from the descriptor, the rest from the registered environment; a 320
  // by 240 viewport reads 320x240.
  return {
      {"browser.driver", descriptor.Driver},
      {"browser.driverVersion", descriptor.DriverVersion},
      {"browser.version", descriptor.BrowserVersion},
      {"browser.viewport", fmt::format("{}x{}", environment.viewport.width, environment.viewport.height)},
      {"browser.locale", environment.locale},
      {"browser.timezone", environment.timezone},
      {"browser.animations", environment.animations},
      {"browser.lazyLoad", environment.lazyLoad},
      {"browser.fonts", environment.fonts},
      {"browser.randomness", environment.randomness},
  };
}

base::BasicExpected<QualityBrowserRun, ActionResult> RunQualityBrowser(const ActionCall& call,
                                                                 const BrowserEnvironmentSpec& environment,
                                                                 const std::vector<BrowserStep>& steps,
                                                                 const std::vector<BrowserCheck>& checks,
                                                                 const std::vector<BrowserCapture>& captures) {
  // Extract is left empty: the quality actions send only steps, checks and captures.
  BrowserRuntimeRequest request;
  request.Steps = steps;
  request.Checks = checks;
  request.Captures = captures;
  return runGatedBrowser(call, environment, std::move(request));
}

ActionResult RunBrowser(const ActionCall& call) {
  auto inputs = browserInputs(call);
  if (!inputs) return std::move(inputs).error();
  BrowserRuntimeRequest request;
  request.Steps = inputs->steps;
  request.Extract = inputs->extract;
  request.Captures = inputs->captures;
  auto run = runGatedBrowser(call, inputs->environment, std::move(request));
  if (!run) return std::move(run).error();
  const BrowserRuntimeResponse& got = run->response;

  // A broken answer from the runtime is a broken run (blocked), not a finding about the page.
  if (got.Extracted.size() != inputs->extract.size() || got.Artifacts.size() != inputs->captures.size() ||
      !got.Checks.empty()) {
    // Extractions and artifacts must match the registered ones in count, and any check at all is
    // refused because none was sent. An extra, missing or unexpected item blocks before any id is
    // looked at.
    return BlockedAction(call.target, "browser_response_mismatch", "browser runtime returned unregistered evidence");
  }
  // With the counts equal, each registered id must be present; an id that differs only in case,
  // such as Title for title, blocks here.
  for (const auto& e : inputs->extract) {
    if (!got.Extracted.contains(e.id)) {
      return BlockedAction(call.target, "browser_extract_missing", "registered browser extraction is unavailable");
    }
  }
  for (const auto& c : inputs->captures) {
    auto it = got.Artifacts.find(c.id);
    const auto [mime, extension] = artifactForm(c.kind);
    // The artifact must exist, hold bytes, and carry the registered kind plus the MIME type and
    // extension artifactForm gives for that kind. For example, a recording labelled image/png
    // blocks even with a .gif extension.
    if (it == got.Artifacts.end() || it->second.Bytes.empty() || it->second.Kind != c.kind ||
        it->second.MIME != mime || it->second.Extension != extension) {
      return BlockedAction(call.target, "browser_artifact_missing", "registered browser artifact is unavailable");
    }
  }

  ActionResult r;
  r.target = call.target;
  bool allTrue = true;
  // With nothing to extract the result still needs an assertion. Reaching this point means the
  // steps completed, so this assertion always passes.
  if (inputs->extract.empty()) {
    r.assertions.push_back(Assertion{.id = "browser.sequence",
                                     .expected = json::Value::String("completed"),
                                     .actual = json::Value::String("completed"),
                                     .result = true});
  }
  for (const auto& e : inputs->extract) {
    // at cannot throw here, because every id was checked present above.
    const std::string& actual = got.Extracted.at(e.id);
    // Compared on the raw text, so an empty expected value equals an empty extraction.
    const bool equal = actual == e.expected;
    allTrue = allTrue && equal;
    r.assertions.push_back(
        Assertion{.id = e.id, .expected = digestValue(e.expected), .actual = digestValue(actual), .result = equal});
  }
  const BrowserRuntimeDescriptor& d = run->descriptor;
  for (const auto& c : inputs->captures) {
    const BrowserRuntimeArtifact& a = got.Artifacts.at(c.id);
    // The file name is the capture id plus the runtime's extension: id x with .png gives x.png.
    // The checks above ensure this is the extension artifactForm requires.
    const std::string name = c.id + a.Extension;
    auto path = call.engine.WriteArtifactBytes(call.runId, name, a.Bytes);
    // A capture that cannot be written blocks the whole action, and the assertions built so far
    // are discarded.
    if (!path) {
      return BlockedAction(call.target, "artifact_landing_failed", "browser artifact could not be materialized");
    }
    // The digest of the bytes as received; the tests expect it to equal the sha256 sum of the
    // landed file.
    const std::string digest = base::DigestBytes(a.Bytes);
    r.artifacts.push_back(Artifact{
        .artifactId = c.id,
        .kind = a.Kind,
        .sha256 = digest,
        .size = static_cast<int64_t>(a.Bytes.size()),
        .mime = a.MIME,
        .producer = ArtifactProducer{.tool = call.engine.tool.name,
                                     .version = call.engine.tool.version,
                                     .action = call.spec.action.id + "@" + call.spec.action.version},
        .storageRef = "local://" + call.runId + "/" + name,
        .metadata = {{"driver", d.Driver}, {"driverVersion", d.DriverVersion}, {"browserVersion", d.BrowserVersion}},
        .LocalPath = *std::move(path),
    });
    // A digest mismatch is a failed finding, not a block, so the artifact stays in the result.
    const bool equal = digest == c.expectedSha256;
    allTrue = allTrue && equal;
    r.assertions.push_back(Assertion{.id = "artifact." + c.id,
                                     .expected = json::Value::String(c.expectedSha256),
                                     .actual = json::Value::String(digest),
                                     .result = equal});
  }
  // Sorted by id so the output order does not depend on input order; artifact.x sorts before
  // browser.sequence.
  std::sort(r.assertions.begin(), r.assertions.end(),
            [](const Assertion& a, const Assertion& b) { return a.id < b.id; });
  std::sort(r.artifacts.begin(), r.artifacts.end(),
            [](const Artifact& a, const Artifact& b) { return a.artifactId < b.artifactId; });
  // Passed only when every extraction and every capture digest matched. With neither present, the
  // sequence assertion alone lets the run pass.
  r.outcome = allTrue ? kOutcomePassed : kOutcomeFailed;
  // The browser environment keys are added only on this path, never to a blocked answer.
  r.environment = BrowserResultEnvironment(d, inputs->environment);
  return r;
}

}  // namespace tarvinex::localaction
