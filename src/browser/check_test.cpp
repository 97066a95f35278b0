// The page-quality checks on the machine's Chromium: every measurement on pages served from a
// loopback origin, the failures that end a run, and browser.check through `tarvinex run`.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "base/process.h"
#include "browser/runtime.h"
#include "browser/testing.h"
#include "json/reader.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::browser {
namespace {

using namespace std::chrono_literals;
using localaction::BrowserCheck;
using testing::Origin;
namespace fs = std::filesystem;

// Path of the built program binary; ThroughTheProgram starts it as a child process, so the test
// covers the whole command line rather than only the runtime.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// Positioned absolutely, so that every rectangle is exact.
const char* kMeasurePage = R"html(<!doctype html><html><head><style>
  body { margin: 0; background: #fff; }
  .at { position: absolute; margin: 0; padding: 0; border: 0; }
  input.at { width: 16px; height: 16px; }
  label.at { width: 100px; height: 20px; }
</style></head><body>
<button id="n-spaces" aria-label="  ab  ">x</button>
<button id="n-emoji" aria-label="&#x1F600;&#x1F601;&#x1F602;&#x1F923;">x</button>
<div id="n-ignored" aria-hidden="true"><span>hidden text</span></div>
<button id="n-none"></button>

<input type="checkbox" id="cb-beside" class="at" style="left:10px;top:100px">
<label for="cb-beside" class="at" style="left:40px;top:100px">L</label>
<input type="checkbox" id="cb-overlap" class="at" style="left:10px;top:150px">
<label for="cb-overlap" class="at" style="left:18px;top:150px">L</label>
<input type="checkbox" id="cb-touch" class="at" style="left:10px;top:200px">
<label for="cb-touch" class="at" style="left:26px;top:200px">L</label>
<input type="checkbox" id="cb-hidden" class="at" style="left:10px;top:250px">
<label for="cb-hidden" class="at" style="left:40px;top:250px;visibility:hidden">L</label>
<input type="checkbox" id="cb-inert" class="at" style="left:10px;top:300px">
<label for="cb-inert" class="at" style="left:40px;top:300px;pointer-events:none">L</label>
<input type="checkbox" id="cb-thin" class="at" style="left:10px;top:350px">
<label for="cb-thin" class="at" style="left:40px;top:350px;width:0">L</label>
<input type="checkbox" id="cb-labelled" class="at" style="left:10px;top:400px">
<label id="label-target" for="cb-labelled" class="at" style="left:40px;top:400px">L</label>
<input type="checkbox" id="cb-none" style="display:none">

<p id="c-black" style="color:#000">text</p>
<p id="c-white" style="color:#fff">text</p>
<p id="c-grey" style="color:rgb(118,118,118)">text</p>
<p id="c-half" style="color:rgba(0,0,0,0.5)">text</p>
</body></html>)html";

// Builds a request with a fully fixed environment (viewport, locale, time zone, fonts, no
// animations, fixed randomness), so the expected numbers below are reproducible. The browser
// profile goes under the given directory, which lets FailuresEndTheRun check afterwards that each
// run removed it.
localaction::BrowserRuntimeRequest checkRequest(const fs::path& dir, const std::string& url,
                                                std::vector<BrowserCheck> checks) {
  localaction::BrowserRuntimeRequest req;
  req.URL = url;
  req.Environment = {.viewport = {800, 600}, .locale = "en-US", .timezone = "UTC", .animations = "disabled",
                     .lazyLoad = "eager", .fonts = "monospace", .randomness = "fixed"};
  req.Checks = std::move(checks);
  req.ScratchDir = (dir / ".browser-profile").string();
  return req;
}

// Turns a run result into one comparable string: "" on success, "?" for an error that carries no
// BrowserRuntimeError, otherwise the code with "/retryable" appended when it is retryable, e.g.
// "execution_canceled/retryable". One string comparison then checks both the code and its
// retryability.
std::string code(const base::Expected<localaction::BrowserRuntimeResponse>& r) {
  if (r) return "";
  const auto* e = r.error().Find<localaction::BrowserRuntimeError>();
  return e == nullptr ? "?" : e->Code + (e->Retryable ? "/retryable" : "");
}

// Every test needs a real browser, so all of them are skipped when none is found; tmp_ holds each
// test's profiles, spec and artifacts.
class Checks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DiscoverExecutable().empty()) GTEST_SKIP() << "no browser installed";
  }
  testsupport::TempDir tmp_;
};

// Every measurement in one run, so one browser launch serves them all.
TEST_F(Checks, MeasurementsOnTheRenderedPage) {
  Origin a;
  a.Add("/m.html", {.body = kMeasurePage});
  struct Case {
    std::string id, kind, selector;
    int64_t want;
  };
  // Worked numbers: a checkbox is 16x16 = 256 and a label 100x20 = 2000. In "overlap" the label
  // starts at 18 while the box spans 10 to 26, so 8 columns by 16 rows are shared and 128 is
  // counted once. In "touch" the label starts at 26, exactly where the box ends, so nothing is
  // shared. A hidden, click-through or zero-width label adds nothing. "  ab  " trims to 2 code
  // points.
  const std::vector<Case> cases = {
      {"name-spaces", "a11y.name", "#n-spaces", 2},
      {"name-emoji", "a11y.name", "#n-emoji", 4},  // code points, not bytes or UTF-16 units
      {"name-ignored", "a11y.name", "#n-ignored", 0},
      {"name-none", "a11y.name", "#n-none", 0},
      {"area-beside", "a11y.hit-area", "#cb-beside", 256 + 2000},
      {"area-overlap", "a11y.hit-area", "#cb-overlap", 256 + 2000 - 8 * 16},
      {"area-touch", "a11y.hit-area", "#cb-touch", 256 + 2000},
      {"area-hidden-label", "a11y.hit-area", "#cb-hidden", 256},
      {"area-inert-label", "a11y.hit-area", "#cb-inert", 256},
      {"area-zero-width-label", "a11y.hit-area", "#cb-thin", 256},
      {"area-label-target", "a11y.hit-area", "#label-target", 256 + 2000},
      {"area-display-none", "a11y.hit-area", "#cb-none", 0},
      {"contrast-black", "contrast.text", "#c-black", 21000},
      {"contrast-white", "contrast.text", "#c-white", 1000},
      {"contrast-grey", "contrast.text", "#c-grey", 4542},
      {"contrast-half", "contrast.text", "#c-half", 3977},  // composited to 127.5 first
  };
  // All cases go into a single request, so one browser launch answers every check.
  std::vector<BrowserCheck> checks;
  for (const auto& c : cases) checks.push_back({.id = c.id, .kind = c.kind, .selector = c.selector});
  auto got = NewRuntime()->Run(base::Context::Background(), checkRequest(tmp_.Path(), a.URL("/m.html"), checks));
  ASSERT_TRUE(got) << code(got);
  // Equal sizes show the response holds one result per requested check and nothing more.
  EXPECT_EQ(got->Checks.size(), cases.size());
  for (const auto& c : cases) {
    auto it = got->Checks.find(c.id);
    ASSERT_NE(it, got->Checks.end()) << c.id;
    EXPECT_EQ(it->second.Actual, c.want) << c.id;
    EXPECT_EQ(it->second.Kind, c.kind) << c.id;
  }
  // Each check kind reports its own algorithm id; one case per kind is enough to pin all three.
  EXPECT_EQ(got->Checks.at("name-spaces").Algorithm, "a11y-name-cdp-v1");
  EXPECT_EQ(got->Checks.at("area-beside").Algorithm, "hit-area-union-v1");
  EXPECT_EQ(got->Checks.at("contrast-grey").Algorithm, "contrast-composite-srgb-v1");
  // Checks only measure; they produce no extracted values and no artifacts.
  EXPECT_TRUE(got->Extracted.empty() && got->Artifacts.empty());
}

// Each ends the run, so each has a browser of its own; they run side by side.
TEST_F(Checks, FailuresEndTheRun) {
  Origin a;
  const std::string head = "<!doctype html><html><head></head>";
  a.Add("/gradient.html", {.body = head + R"html(<body style="background-image:linear-gradient(#fff,#eee)"><p id="t">t</p></body></html>)html"});
  a.Add("/opacity.html", {.body = head + R"(<body><div style="opacity:0.99"><p id="t">t</p></div></body></html>)"});
  a.Add("/space.html", {.body = head + R"html(<body><p id="t" style="color:color(display-p3 0 0 0)">t</p></body></html>)html"});
  a.Add("/two.html", {.body = head + R"(<body><button class="b">a</button><button class="b">b</button></body></html>)"});
  struct Case {
    std::string name, page;
    BrowserCheck check;
    std::chrono::milliseconds deadline;
    std::string code;
  };
  // The absent selector gets a short deadline because the node lookup keeps waiting for a match,
  // so only the deadline ends that run, as a retryable cancellation. The other cases end by
  // themselves, and 60 s only bounds a hang.
  const std::vector<Case> cases = {
      // Waits for a match until the caller's deadline.
      {"name matches nothing", "/two.html", {.id = "n", .kind = "a11y.name", .selector = "#absent"}, 3000ms,
       "execution_canceled/retryable"},
      {"gradient background", "/gradient.html", {.id = "c", .kind = "contrast.text", .selector = "#t"}, 60000ms,
       "browser_check_undecidable"},
      {"translucent ancestor", "/opacity.html", {.id = "c", .kind = "contrast.text", .selector = "#t"}, 60000ms,
       "browser_check_undecidable"},
      {"other colour space", "/space.html", {.id = "c", .kind = "contrast.text", .selector = "#t"}, 60000ms,
       "browser_check_undecidable"},
      {"name matches twice", "/two.html", {.id = "n", .kind = "a11y.name", .selector = ".b"}, 60000ms,
       "browser_action_failed/retryable"},
  };
  // One runtime serves runs going on at the same time; each run gets its own scratch directory
  // (tmp/0, tmp/1, ...) so their browser profiles never collide.
  auto runtime = NewRuntime();
  auto runOne = [&](size_t i) {
    const Case& c = cases[i];
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.deadline);
    // Every request also carries a dom-nodes check that could be measured, yet the expected code
    // is still the one of the failing first check.
    auto req = checkRequest(tmp_.Path() / std::to_string(i), a.URL(c.page),
                            {c.check, {.id = "z", .kind = "budget.dom-nodes", .maximum = 1}});
    const auto start = std::chrono::steady_clock::now();
    auto got = runtime->Run(ctx, req);
    const auto took = std::chrono::steady_clock::now() - start;
    cancel();
    EXPECT_EQ(code(got), c.code) << c.name;
    // A cancelled run must last at least its deadline, showing that it did wait for a match, and
    // must end within 10 s of it.
    if (c.code.starts_with("execution_canceled")) {
      EXPECT_GE(took, c.deadline) << c.name;
      EXPECT_LT(took, c.deadline + 10s) << c.name;  // the clean-up after it does not wait for the browser
    }
    // The profile directory is removed whichever way the run ended.
    EXPECT_FALSE(fs::exists(req.ScratchDir)) << c.name;
  };
  // Five cases in batches of three: cases 0 to 2 run together, then 3 and 4. f.get() waits for
  // each batch before the next one starts.
  constexpr size_t kAtOnce = 3;
  for (size_t first = 0; first < cases.size(); first += kAtOnce) {
    std::vector<std::future<void>> running;
    for (size_t i = first; i < std::min(cases.size(), first + kAtOnce); ++i) {
      running.push_back(std::async(std::launch::async, runOne, i));
    }
    for (auto& f : running) f.get();
  }
}

// Reads the whole file as bytes, with no newline translation, so the SHA-256 and compactness
// checks see exactly what was written.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The whole road: an empty head and three paragraphs measure 7 elements (the verification style
// is the seventh); a count equal to the maximum passes, one above fails, and the failed run still
// writes its report.
TEST_F(Checks, ThroughTheProgram) {
  Origin a;
  a.Add("/p.html", {.body = "<!doctype html><html><head></head><body><p>one</p><p>two</p><p>three</p></body></html>"});
  // The checks are listed out of id order on purpose: the assertions below must come back sorted
  // by id. b-dom-6 fails because 7 elements exceed its maximum of 6, while b-dom, with a maximum
  // of 7, passes.
  const std::string checks =
      R"([{"id":"z-contrast","kind":"contrast.text","selector":"p:first-of-type","minimumMilliRatio":21000},)"
      R"({"id":"a-name","kind":"a11y.name","selector":"body"},)"
      R"({"id":"m-area","kind":"a11y.hit-area","selector":"body","minimumAreaPx2":1},)"
      R"({"id":"b-dom-6","kind":"budget.dom-nodes","maximum":6},)"
      R"({"id":"b-dom","kind":"budget.dom-nodes","maximum":7}])";
  const std::string spec =
      R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
      R"("action":{"id":"browser.check","version":"v1"},"target":{"url":")" + a.URL("/p.html") +
      R"("},"inputs":{"environment":{"viewport":{"width":800,"height":600},"locale":"en-US","timezone":"UTC",)"
      R"("animations":"disabled","lazyLoad":"eager","fonts":"monospace","randomness":"fixed"},"steps":[],)"
      R"("suite":"web-quality-v1","checks":)" + checks + "}}";
  std::ofstream(tmp_.Path() / "spec.json") << spec;
  const fs::path artifacts = tmp_.Path() / "artifacts";
  // A minimal environment whose HOME lies inside the temporary directory, so the program writes
  // nothing outside it.
  const std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + tmp_.Path().string()};
  auto result = base::RunProcess(
      base::Context::Background(),
      {.path = kProgram,
       .argv = {kProgram, "--artifact-dir", artifacts.string(), "run", (tmp_.Path() / "spec.json").string()},
       .env = env,
       .stderrTo = base::Output::kDiscard});
  ASSERT_TRUE(result) << result.error().Message();
  // A failed outcome means exit code 1; a process with no exit code is treated as -1, so it can
  // never pass as 1.
  EXPECT_EQ(result->exitCode.value_or(-1), 1) << result->stdoutData;
  auto doc = json::Parse(result->stdoutData);
  ASSERT_TRUE(doc) << result->stdoutData;
  EXPECT_EQ(doc->Find("outcome")->text, "failed");

  // id, actual side, result: in id order, whatever the spec's order.
  const std::vector<std::tuple<std::string, std::string, bool>> want = {
      {"a-name", R"({"length":0})", false},  // the body has no accessible name
      {"b-dom", R"({"count":7})", true},
      {"b-dom-6", R"({"count":7})", false},
      {"m-area", "", true},
      {"z-contrast", R"({"milliRatio":21000})", true},
  };
  const auto& assertions = doc->Find("assertions")->items;
  ASSERT_EQ(assertions.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    const auto& [id, actual, passed] = want[i];
    EXPECT_EQ(assertions[i].Find("id")->text, id);
    // m-area has no expected actual value, so only its result is compared.
    if (!actual.empty()) {
      EXPECT_EQ(json::Compact(*assertions[i].Find("actual")), actual) << id;
    }
    EXPECT_EQ(assertions[i].Find("result")->boolean, passed) << id;
  }

  const auto& listed = doc->Find("artifacts")->items;
  ASSERT_EQ(listed.size(), 1u);
  const std::string runId = doc->Find("runId")->text;
  const fs::path report = artifacts / runId / "browser-check-report.json";
  EXPECT_EQ(listed[0].Find("storageRef")->text, "local://" + runId + "/browser-check-report.json");
  EXPECT_EQ(listed[0].Find("sha256")->text, testsupport::Sha256sum(report.string()));
  const std::string bytes = readFile(report);
  // The report is compact JSON: it has no newline, and parsing then compacting it again gives back
  // the same bytes.
  EXPECT_EQ(bytes.find('\n'), std::string::npos);
  auto parsed = json::Parse(bytes);
  ASSERT_TRUE(parsed) << bytes;
  EXPECT_EQ(json::Compact(*parsed), bytes);
  const auto& items = parsed->Find("checks")->items;
  ASSERT_EQ(items.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(items[i].Find("id")->text, std::get<0>(want[i]));
    EXPECT_EQ(items[i].Find("result")->boolean, std::get<2>(want[i]));
  }
  // The profile directory is not left inside the run's artifact directory.
  EXPECT_FALSE(fs::exists(artifacts / runId / ".browser-profile"));
}

}  // namespace
}  // namespace tarvinex::browser
