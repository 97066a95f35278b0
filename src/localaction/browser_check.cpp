/*
 * Runs the browser.check action: it decodes the inputs, sorts the checks by id, asks the browser
 * runtime to measure them, and then judges each measured value against its threshold using a fixed
 * table of rules keyed by check kind. Each check yields one assertion and one report item, both in
 * the same id order. The report is serialized to JSON, written as the run's artifact, and
 * described by its digest and size. A mismatch between the requested checks and the runtime's
 * evidence, a failed encode or a failed write returns a blocked result with no assertions.
 */
#include "localaction/browser_check.h"

#include <algorithm>
#include <array>

#include "base/digest.h"
#include "localaction/browser_actions.h"
#include "localaction/browser_inputs.h"

namespace tarvinex::localaction {
namespace {

// File name inside the run directory; the storageRef below is built from the same name, so the two
// always agree.
constexpr std::string_view kReportName = "browser-check-report.json";
// Used as both the artifact id and its kind.
constexpr std::string_view kReportKind = "browser-check-report";

// How one check kind is judged: the algorithm that measures it, the names of the two sides in an
// assertion, and whether the measured value must reach the threshold or stay under it.
struct CheckRule {
  std::string_view kind;
  std::string_view algorithm;
  std::string_view expectedKey;
  std::string_view actualKey;
  // True means the check passes when actual <= expected, as for a budget; false means it passes
  // when actual >= expected.
  bool atMost;
  // Reads the threshold out of the check; a11y.name takes no threshold from the spec and always
  // uses 1.
  int64_t (*expected)(const BrowserCheck&);
};

// Kinds are matched by exact string; a kind missing from this table has no algorithm and blocks
// the run.
constexpr std::array<CheckRule, 4> kRules = {{
    {"a11y.name", "a11y-name-cdp-v1", "minimumLength", "length", false, [](const BrowserCheck&) -> int64_t { return 1; }},
    {"a11y.hit-area", "hit-area-union-v1", "minimumAreaPx2", "areaPx2", false,
     [](const BrowserCheck& c) { return c.minimumAreaPx2; }},
    {"contrast.text", "contrast-composite-srgb-v1", "minimumMilliRatio", "milliRatio", false,
     [](const BrowserCheck& c) { return c.minimumMilliRatio; }},
    {"budget.dom-nodes", "dom-node-count-v1", "maximum", "count", true, [](const BrowserCheck& c) { return c.maximum; }},
}};

const CheckRule* ruleFor(std::string_view kind) {
  for (const auto& r : kRules) {
    if (r.kind == kind) return &r;
  }
  return nullptr;
}

// Wraps one side of an assertion as a single-member object whose number comes from its decimal
// string, e.g. key minimumAreaPx2 with 576 gives {"minimumAreaPx2":576}.
json::Value oneMember(std::string_view key, int64_t value) {
  return json::Value::Object({json::Member{std::string(key), json::Value::Number(std::to_string(value))}});
}

}  // namespace

std::string_view BrowserCheckAlgorithm(std::string_view kind) {
  const CheckRule* r = ruleFor(kind);
  return r != nullptr ? r->algorithm : std::string_view();
}

ActionResult RunBrowserCheck(const ActionCall& call) {
  auto inputs = DecodeInputs<BrowserCheckInputs>(call);
  if (!inputs) return std::move(inputs).error();
  // Sorts a copy, so the decoded inputs keep their given order; stable_sort leaves checks with
  // equal ids in spec order.
  std::vector<BrowserCheck> checks = inputs->checks;
  std::stable_sort(checks.begin(), checks.end(), [](const BrowserCheck& a, const BrowserCheck& b) { return a.id < b.id; });

  // The sorted list is what the runtime receives, so the request, the assertions and the report
  // share one order.
  auto run = RunQualityBrowser(call, inputs->environment, inputs->steps, checks, {});
  if (!run) return std::move(run).error();
  const BrowserRuntimeResponse& got = run->response;
  // With equal sizes, and every requested id found in the loop below, the map holds exactly the
  // requested ids. Any extraction or artifact is evidence this action never asked for.
  if (got.Checks.size() != checks.size() || !got.Extracted.empty() || !got.Artifacts.empty()) {
    return BlockedAction(call.target, "browser_response_mismatch",
                         "browser runtime returned incomplete or unregistered check evidence");
  }

  ActionResult r;
  r.target = call.target;
  BrowserCheckReport report{.apiVersion = std::string(kBrowserCheckReportAPIVersion), .suite = inputs->suite, .checks = {}};
  bool allPassed = true;
  for (const auto& c : checks) {
    const CheckRule* rule = ruleFor(c.kind);
    auto it = got.Checks.find(c.id);
    // Checked for each item before judging; returning here discards the assertions already built,
    // and nothing has been written yet.
    if (rule == nullptr || it == got.Checks.end() || it->second.Kind != c.kind || it->second.Algorithm != rule->algorithm) {
      return BlockedAction(call.target, "browser_response_mismatch",
                           "browser runtime returned incomplete or incompatible check evidence");
    }
    const int64_t expected = rule->expected(c);
    const int64_t actual = it->second.Actual;
    // Example: budget.dom-nodes with maximum 1500 passes at 1500 and fails at 1501; contrast.text
    // with 4500 passes at 4500 and fails at 4499.
    const bool passed = rule->atMost ? actual <= expected : actual >= expected;
    allPassed = allPassed && passed;
    r.assertions.push_back(Assertion{.id = c.id,
                                     .expected = oneMember(rule->expectedKey, expected),
                                     .actual = oneMember(rule->actualKey, actual),
                                     .result = passed});
    report.checks.push_back(BrowserCheckReportItem{.id = c.id,
                                                   .kind = c.kind,
                                                   .algorithm = std::string(rule->algorithm),
                                                   .expected = expected,
                                                   .actual = actual,
                                                   .result = passed});
  }

  // The digest and size below are taken from these same bytes, so they describe exactly what lands
  // on disk.
  auto bytes = json::Marshal(report, json::WriteOptions{.escapeHTML = true, .indent = false});
  if (!bytes) return BlockedAction(call.target, "check_report_failed", "browser check report could not be encoded");
  const std::string name(kReportName);
  // Written under the run id; a failure here, e.g. a file already holding the run directory's
  // name, blocks the action.
  auto path = call.engine.WriteArtifactBytes(call.runId, name, *bytes);
  if (!path) {
    return BlockedAction(call.target, "artifact_landing_failed", "browser check report could not be materialized");
  }
  r.artifacts.push_back(Artifact{
      .artifactId = std::string(kReportKind),
      .kind = std::string(kReportKind),
      .sha256 = base::DigestBytes(*bytes),
      .size = static_cast<int64_t>(bytes->size()),
      .mime = "application/json",
      .producer = ArtifactProducer{.tool = call.engine.tool.name,
                                   .version = call.engine.tool.version,
                                   .action = call.spec.action.id + "@" + call.spec.action.version},
      .storageRef = "local://" + call.runId + "/" + name,
      .metadata = {{"suite", inputs->suite}},
      .LocalPath = *std::move(path),
  });
  // Failed checks do not block: the report and assertions are still returned, and only the outcome
  // says failed.
  r.outcome = allPassed ? kOutcomePassed : kOutcomeFailed;
  r.environment = BrowserResultEnvironment(run->descriptor, inputs->environment);
  return r;
}

}  // namespace tarvinex::localaction
