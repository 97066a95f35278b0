// browser.check at the engine seam: a fake runtime measures, the engine judges and reports.
#include "localaction/browser_check.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>

#include "base/digest.h"
#include "localaction/engine.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

namespace fs = std::filesystem;

// Answers every check of the request with the value `measure` gives, under the right kind and
// algorithm; `tamper` then breaks the response as a case asks.
class MeasuringRuntime : public BrowserRuntime {
 public:
  // The browser version counts requests made so far, so the result's environment shows whether the
  // descriptor was read before or after the run.
  BrowserRuntimeDescriptor Descriptor() override {
    return {"fake-driver", "9", "fake-browser/" + std::to_string(requests.size()), true, ""};
  }
  // Records the request before any failure, so a test can inspect what was asked even when error
  // is set.
  base::Expected<BrowserRuntimeResponse> Run(const base::Context&, const BrowserRuntimeRequest& req) override {
    requests.push_back(req);
    if (error) return base::Fail(*error);
    BrowserRuntimeResponse resp;
    for (const auto& c : req.Checks) {
      // Stamps each result with the kind and algorithm the engine expects, so an untampered
      // response always matches.
      resp.Checks[c.id] = {c.kind, std::string(BrowserCheckAlgorithm(c.kind)), measure(c)};
    }
    if (tamper) tamper(resp);
    return resp;
  }
  // The default 0 fails every minimum rule and passes only the dom-node budget.
  std::function<int64_t(const BrowserCheck&)> measure = [](const BrowserCheck&) -> int64_t { return 0; };
  // Runs after the response is built; when empty, the response is returned unchanged.
  std::function<void(BrowserRuntimeResponse&)> tamper;
  std::optional<base::Error> error;
  std::vector<BrowserRuntimeRequest> requests;
};

const std::string kEnv =
    R"({"viewport":{"width":320,"height":240},"locale":"en-US","timezone":"UTC","animations":"disabled",)"
    R"("lazyLoad":"eager","fonts":"monospace","randomness":"fixed"})";

// Given out of order on purpose.
const std::string kChecks =
    R"([{"id":"z-contrast","kind":"contrast.text","selector":"p","minimumMilliRatio":4500},)"
    R"({"id":"a-name","kind":"a11y.name","selector":"h1"},)"
    R"({"id":"m-area","kind":"a11y.hit-area","selector":"a","minimumAreaPx2":576},)"
    R"({"id":"b-dom","kind":"budget.dom-nodes","maximum":1500}])";

// Builds a full action spec around the given checks array, with no steps and the suite
// web-quality-v1 that the report and metadata echo.
std::string checkSpec(const std::string& checks) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
         R"("action":{"id":"browser.check","version":"v1"},"target":{"url":"http://127.0.0.1:9/"},)"
         R"("inputs":{"environment":)" +
         kEnv + R"(,"steps":[],"suite":"web-quality-v1","checks":)" + checks + "}}";
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class BrowserCheckAction : public ::testing::Test {
 protected:
  // Each call builds a new engine around the same runtime, so requests accumulate across calls
  // within one test. The fixed run id keeps the report path predictable, and an empty artifactDir
  // falls back to the fixture's temporary directory.
  ResultView Run(const std::string& checks = kChecks, std::string artifactDir = "") {
    if (artifactDir.empty()) artifactDir = dir_.Path().string();
    auto e = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.8.4"},
                                     .artifactDir = artifactDir,
                                     .browserRuntime = runtime_,
                                     .runIdSource = [] { return std::string("local-run"); }});
    EXPECT_TRUE(e);
    return e->ExecuteJSON(base::Context::Background(), checkSpec(checks)).View();
  }
  fs::path Report() const { return dir_.Path() / "local-run" / "browser-check-report.json"; }
  testsupport::TempDir dir_;
  std::shared_ptr<MeasuringRuntime> runtime_ = std::make_shared<MeasuringRuntime>();
};

TEST_F(BrowserCheckAction, SortedJudgedAndReported) {
  // Each value clears its threshold: 2 >= 1, 2256 >= 576, 21000 >= 4500 and 7 <= 1500.
  runtime_->measure = [](const BrowserCheck& c) -> int64_t {
    if (c.kind == "a11y.name") return 2;
    if (c.kind == "a11y.hit-area") return 2256;
    if (c.kind == "contrast.text") return 21000;
    return 7;
  };
  auto v = Run();
  EXPECT_EQ(v.outcome, "passed");
  EXPECT_TRUE(v.diagnostics.empty());

  // The ids in byte order, not the spec's order of z, a, m, b.
  const std::vector<std::string> order = {"a-name", "b-dom", "m-area", "z-contrast"};
  ASSERT_EQ(runtime_->requests.size(), 1u);
  const auto& req = runtime_->requests[0];
  std::vector<std::string> asked;
  for (const auto& c : req.Checks) asked.push_back(c.id);
  EXPECT_EQ(asked, order);
  EXPECT_TRUE(req.Extract.empty());
  EXPECT_TRUE(req.Captures.empty());

  ASSERT_EQ(v.assertions.size(), 4u);
  // Expected and actual sides in id order; the name check's threshold of 1 comes from the rule
  // table, not from the spec.
  const std::vector<std::pair<std::string, std::string>> sides = {
      {R"({"minimumLength":1})", R"({"length":2})"},
      {R"({"maximum":1500})", R"({"count":7})"},
      {R"({"minimumAreaPx2":576})", R"({"areaPx2":2256})"},
      {R"({"minimumMilliRatio":4500})", R"({"milliRatio":21000})"},
  };
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(v.assertions[i].id, order[i]);
    EXPECT_EQ(json::Compact(v.assertions[i].expected), sides[i].first) << order[i];
    EXPECT_EQ(json::Compact(v.assertions[i].actual), sides[i].second) << order[i];
    EXPECT_TRUE(v.assertions[i].result);
    EXPECT_FALSE(v.assertions[i].undecidable);
  }

  // Exact bytes: compact, without a trailing newline, checks in id order; the artifact size is
  // asserted against this string's length.
  const std::string want =
      R"({"apiVersion":"tarvinex.browser-check-report/v1","suite":"web-quality-v1","checks":[)"
      R"({"id":"a-name","kind":"a11y.name","algorithm":"a11y-name-cdp-v1","expected":1,"actual":2,"result":true},)"
      R"({"id":"b-dom","kind":"budget.dom-nodes","algorithm":"dom-node-count-v1","expected":1500,"actual":7,"result":true},)"
      R"({"id":"m-area","kind":"a11y.hit-area","algorithm":"hit-area-union-v1","expected":576,"actual":2256,"result":true},)"
      R"({"id":"z-contrast","kind":"contrast.text","algorithm":"contrast-composite-srgb-v1","expected":4500,"actual":21000,"result":true}]})";
  EXPECT_EQ(readFile(Report()), want);
  ASSERT_EQ(v.artifacts.size(), 1u);
  const Artifact& a = v.artifacts[0];
  EXPECT_EQ(a.artifactId, "browser-check-report");
  EXPECT_EQ(a.kind, "browser-check-report");
  // The recorded digest must equal the digest of the file actually written.
  EXPECT_EQ(a.sha256, testsupport::Sha256sum(Report().string()));
  EXPECT_EQ(a.size, static_cast<int64_t>(want.size()));
  EXPECT_EQ(a.mime, "application/json");
  EXPECT_EQ(a.producer.tool, "tarvinex");
  EXPECT_EQ(a.producer.version, "0.8.4");
  EXPECT_EQ(a.producer.action, "browser.check@v1");
  EXPECT_EQ(a.storageRef, "local://local-run/browser-check-report.json");
  EXPECT_EQ(a.metadata, (std::map<std::string, std::string>{{"suite", "web-quality-v1"}}));
  // The descriptor after the run: its count of requests is already 1.
  EXPECT_EQ(v.environment.at("browser.version"), "fake-browser/1");
  EXPECT_EQ(v.environment.at("browser.viewport"), "320x240");
}

// Each kind is tried exactly at its threshold and one step past it, so an off-by-one in the
// comparison direction shows up.
TEST_F(BrowserCheckAction, JudgementAtTheBoundaries) {
  struct Case {
    std::string kind;
    int64_t actual;
    bool passes;
  };
  // Thresholds of kChecks: name 1, area 576, contrast 4500, document 1500 at most.
  const std::vector<Case> cases = {
      {"a11y.name", 1, true},          {"a11y.name", 0, false},
      {"a11y.hit-area", 576, true},    {"a11y.hit-area", 575, false},
      {"contrast.text", 4500, true},   {"contrast.text", 4499, false},
      {"budget.dom-nodes", 1500, true}, {"budget.dom-nodes", 1501, false},
  };
  // Every iteration writes to the same run directory, so each one reads the report it has just
  // overwritten.
  for (const auto& c : cases) {
    // Every other check passes comfortably.
    runtime_->measure = [&c](const BrowserCheck& check) -> int64_t {
      if (check.kind == c.kind) return c.actual;
      // 1 keeps the node count under its 1500 budget, and 100000 clears every minimum.
      return check.kind == "budget.dom-nodes" ? 1 : 100000;
    };
    auto v = Run();
    const std::string where = c.kind + " " + std::to_string(c.actual);
    EXPECT_EQ(v.outcome, c.passes ? "passed" : "failed") << where;
    ASSERT_EQ(v.assertions.size(), 4u) << where;
    auto report = json::Parse(readFile(Report()));
    ASSERT_TRUE(report) << where;
    const auto& items = report->Find("checks")->items;
    ASSERT_EQ(items.size(), 4u);
    for (size_t i = 0; i < 4; ++i) {
      const bool mine = items[i].Find("kind")->text == c.kind;
      // Only the case's own kind may fail; the other three must pass, and the report must agree
      // with each assertion.
      EXPECT_EQ(v.assertions[i].result, mine ? c.passes : true) << where;
      EXPECT_EQ(items[i].Find("result")->boolean, v.assertions[i].result) << where;
      if (mine) {
        // Report numbers are compared as text with the decimal form of the measured value.
        EXPECT_EQ(items[i].Find("actual")->text, std::to_string(c.actual)) << where;
      }
    }
    ASSERT_EQ(v.artifacts.size(), 1u) << where;
    EXPECT_EQ(v.artifacts[0].sha256, testsupport::Sha256sum(Report().string())) << where;
  }
}

// Each case breaks an otherwise valid response in one way; a blocked result must carry one
// retryable diagnostic, and there must be no assertions, artifacts, browser environment or report
// file.
TEST_F(BrowserCheckAction, BrokenEvidenceIsBlockedWithoutAReport) {
  const std::string unregistered = "browser runtime returned incomplete or unregistered check evidence";
  const std::string incompatible = "browser runtime returned incomplete or incompatible check evidence";
  struct Case {
    std::string name;
    std::function<void(BrowserRuntimeResponse&)> tamper;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"one missing", [](BrowserRuntimeResponse& r) { r.Checks.erase("b-dom"); }, unregistered},
      {"one extra", [](BrowserRuntimeResponse& r) { r.Checks["q"] = r.Checks["b-dom"]; }, unregistered},
      {"an extraction", [](BrowserRuntimeResponse& r) { r.Extracted["x"] = ""; }, unregistered},
      {"an artifact", [](BrowserRuntimeResponse& r) { r.Artifacts["x"] = {"screenshot", "image/png", ".png", "x"}; },
       unregistered},
      {"another algorithm", [](BrowserRuntimeResponse& r) { r.Checks["m-area"].Algorithm = "hit-area-union-v2"; },
       incompatible},
      {"another kind", [](BrowserRuntimeResponse& r) { r.Checks["a-name"].Kind = "a11y.hit-area"; }, incompatible},
      {"an id no check has",
       [](BrowserRuntimeResponse& r) {
         // Renaming keeps the count equal, so only the per-id lookup catches it, and the message
         // is the incompatible one.
         r.Checks["A-name"] = r.Checks["a-name"];
         r.Checks.erase("a-name");
       },
       incompatible},
  };
  for (const auto& c : cases) {
    runtime_->tamper = c.tamper;
    auto v = Run();
    EXPECT_EQ(v.outcome, "blocked") << c.name;
    ASSERT_EQ(v.diagnostics.size(), 1u) << c.name;
    EXPECT_EQ(v.diagnostics[0].code, "browser_response_mismatch") << c.name;
    EXPECT_EQ(v.diagnostics[0].message, c.message) << c.name;
    EXPECT_TRUE(v.diagnostics[0].retryable) << c.name;
    EXPECT_TRUE(v.assertions.empty() && v.artifacts.empty()) << c.name;
    // A blocked result carries no browser environment.
    EXPECT_FALSE(v.environment.contains("browser.driver")) << c.name;
    EXPECT_FALSE(fs::exists(Report())) << c.name;
  }
}

TEST_F(BrowserCheckAction, RuntimeFailureAndLanding) {
  // A runtime failure passes its own code and retryable flag through, and no report is written.
  runtime_->error = NewBrowserRuntimeError("browser_check_undecidable", false);
  auto v = Run();
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "browser_check_undecidable");
  EXPECT_FALSE(v.diagnostics[0].retryable);
  EXPECT_FALSE(fs::exists(Report()));
  runtime_->error.reset();

  // The run directory is taken by a file: the report cannot land.
  testsupport::TempDir other;
  // A regular file under the run directory's name makes the report write fail after judging
  // succeeded.
  std::ofstream(other.Path() / "local-run") << "x";
  v = Run(kChecks, other.Path().string());
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "artifact_landing_failed");
  EXPECT_EQ(v.diagnostics[0].message, "browser check report could not be materialized");
  // Landing failures are reported as retryable, unlike the runtime error above.
  EXPECT_TRUE(v.diagnostics[0].retryable);
}

}  // namespace
}  // namespace tarvinex::localaction
