// The browser actions at the engine seam: a fake runtime answers, the engine judges its evidence.
#include "localaction/browser_actions.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/digest.h"
#include "localaction/engine.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

// Stands in for the browser runtime. It records every request and counts runs, and it answers with
// response, or fails with error when error is set.
class FakeRuntime : public BrowserRuntime {
 public:
  BrowserRuntimeDescriptor Descriptor() override {
    // The browser version carries the run count, so fake-browser/1 in a result shows that the
    // descriptor was read after the first run. The last field is empty while available is true.
    return {"fake-driver", "9", "fake-browser/" + std::to_string(runs), available, available ? "" : "off"};
  }
  base::Expected<BrowserRuntimeResponse> Run(const base::Context&, const BrowserRuntimeRequest& req) override {
    ++runs;
    requests.push_back(req);
    // The run is counted and the request kept even when the call fails.
    if (error) return base::Fail(*error);
    return response;
  }
  // False makes the availability gate refuse before Run is called.
  bool available = true;
  int runs = 0;
  // Every request in order, used to check what the engine sent.
  std::vector<BrowserRuntimeRequest> requests;
  std::optional<base::Error> error;
  // Returned as is; tests fill only the parts they need and leave the rest empty.
  BrowserRuntimeResponse response;
};

// A fully fixed environment with a 320 by 240 viewport, from which the expected environment keys
// follow.
const std::string kEnv =
    R"({"viewport":{"width":320,"height":240},"locale":"en-US","timezone":"UTC","animations":"disabled",)"
    R"("lazyLoad":"eager","fonts":"monospace","randomness":"fixed"})";
// The expected digest given to every capture in these tests.
const std::string kZero = "sha256:0000000000000000000000000000000000000000000000000000000000000000";

std::string Spec(const std::string& action, const std::string& inputs) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
         R"("action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":"http://127.0.0.1:9/"},"inputs":)" + inputs + "}";
}

class BrowserActions : public ::testing::Test {
 protected:
  // Builds a new engine on each call but reuses the shared fake runtime, so run counts and
  // requests add up across calls within one test. The fixed run id local-run keeps artifact paths
  // predictable.
  ResultView Run(const std::string& action, const std::string& inputs, std::string artifactDir = "") {
    // An empty directory means the fixture's temp dir; tests pass other values to reach blank or
    // relative directories.
    if (artifactDir.empty()) artifactDir = dir_.Path().string();
    auto e = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.8.4"},
                                     .artifactDir = artifactDir,
                                     .browserRuntime = runtime_,
                                     .runIdSource = [] { return std::string("local-run"); }});
    EXPECT_TRUE(e);
    return e->ExecuteJSON(base::Context::Background(), Spec(action, inputs)).View();
  }
  // Checks the blocked shape with one diagnostic and that no browser environment was recorded;
  // where labels each failure.
  static void ExpectBlocked(const ResultView& v, const std::string& code, const std::string& message, bool retryable,
                            const std::string& where) {
    EXPECT_EQ(v.outcome, "blocked") << where;
    ASSERT_EQ(v.diagnostics.size(), 1u) << where;
    EXPECT_EQ(v.diagnostics[0].code, code) << where;
    EXPECT_EQ(v.diagnostics[0].message, message) << where;
    EXPECT_EQ(v.diagnostics[0].retryable, retryable) << where;
    EXPECT_FALSE(v.environment.contains("browser.driver")) << where;
  }
  testsupport::TempDir dir_;
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

TEST_F(BrowserActions, RuntimeErrorsMapToFixedMessages) {
  struct Case {
    std::string code;
    bool retryable;
    std::string wantCode, wantMessage;
    bool wantRetryable;
  };
  // Every table code passes its own retryable flag through. browser_failed and an invented code
  // are both unknown, so they get the generic message and come out retryable even though the
  // runtime said false.
  const std::vector<Case> cases = {
      {"browser_missing", false, "browser_missing", "a supported browser is unavailable", false},
      {"unsafe_navigation", false, "unsafe_navigation",
       "the browser left the registered side-effect-safe navigation boundary", false},
      {"execution_canceled", true, "execution_canceled", "the browser action was canceled", true},
      {"target_unreachable", true, "target_unreachable", "the registered browser target is unreachable", true},
      {"unsafe_interaction", false, "unsafe_interaction", "the registered browser interaction is not side-effect safe",
       false},
      {"browser_start_failed", false, "browser_start_failed", "the supported browser could not be started", false},
      {"browser_action_failed", true, "browser_action_failed", "the registered browser action could not be completed",
       true},
      {"browser_cleanup_failed", true, "browser_cleanup_failed", "the isolated browser profile could not be removed",
       true},
      {"browser_check_undecidable", false, "browser_check_undecidable",
       "the registered browser check could not be determined from the rendered page", false},
      {"browser_environment_unfixed", false, "browser_environment_unfixed",
       "the registered browser environment could not be fixed", false},
      {"browser_failed", false, "browser_failed", "registered browser action could not be completed", true},
      {"made_up", false, "browser_failed", "registered browser action could not be completed", true},
  };
  const std::string inputs = R"({"environment":)" + kEnv + R"(,"steps":[]})";
  for (const auto& c : cases) {
    // Wrapped twice: the code is found anywhere in the chain, and the texts never show.
    runtime_->error = base::Wrap(base::Wrap(NewBrowserRuntimeError(c.code, c.retryable), "secret page text: "), "x: ");
    ExpectBlocked(Run("browser.browse", inputs), c.wantCode, c.wantMessage, c.wantRetryable, c.code);
  }
  // An error with no runtime error anywhere in its chain, whose text must not reach the message.
  runtime_->error = base::Error("net::ERR_FAILED at http://secret/");
  ExpectBlocked(Run("browser.browse", inputs), "browser_failed", "registered browser action could not be completed",
                true, "plain error");
}

TEST_F(BrowserActions, GatesInOrder) {
  const std::string undecidable =
      R"({"environment":{"viewport":{"width":320,"height":240},"locale":"en","timezone":"UTC","animations":"disabled",)"
      R"("lazyLoad":"eager","fonts":"monospace","randomness":"undecidable"},"steps":[]})";
  const std::string plain = R"({"environment":)" + kEnv + R"(,"steps":[]})";
  // The runtime is unavailable, yet undecidable randomness is what blocks, because that gate comes
  // first and is not retryable.
  runtime_->available = false;
  auto v = Run("browser.browse", undecidable);
  ExpectBlocked(v, "randomness_undecidable", "page randomness is not fixed by this spec" "ification", false, "random");
  ASSERT_EQ(v.assertions.size(), 1u);
  EXPECT_EQ(v.assertions[0].id, "browser.randomness");
  EXPECT_TRUE(v.assertions[0].undecidable);
  EXPECT_EQ(json::Compact(v.assertions[0].actual), "\"undecidable\"");
  ExpectBlocked(Run("browser.browse", plain), "browser_missing",
                "a supported browser runtime is unavailable", true, "unavailable");
  runtime_->available = true;
  // A whitespace-only directory counts as blank.
  ExpectBlocked(Run("browser.browse", plain, " \t"), "artifact_directory_unavailable",
                "artifact directory is not configured", true, "blank dir");
  // None of the three gates reached the runtime.
  EXPECT_EQ(runtime_->runs, 0);
  // A relative directory passes the gates; the runtime is the one that refuses it.
  runtime_->response = {};
  // An empty response fits a browse with no extractions or captures, so only the sequence
  // assertion is made, and it passes.
  EXPECT_EQ(Run("browser.browse", plain, "rel/dir").outcome, "passed");
  ASSERT_EQ(runtime_->requests.size(), 1u);
  EXPECT_EQ(runtime_->requests[0].ScratchDir, "rel/dir/local-run/.browser-profile");
  EXPECT_EQ(runtime_->requests[0].URL, "http://127.0.0.1:9/");
}

TEST_F(BrowserActions, EvidenceMustMatchTheRequest) {
  const std::string inputs = R"({"environment":)" + kEnv +
                             R"(,"steps":[],"extract":[{"id":"title","kind":"text","selector":"h1","expected":"Hi"}],)"
                             R"("captures":[{"id":"shot","kind":"screenshot","selector":"h1","expectedSha256":")" + kZero + R"("},)"
                             R"({"id":"rec","kind":"recording","selector":"h1","frameDelayMillis":50,"expectedSha256":")" +
                             kZero + R"("}]})";
  // The fields are kind, MIME type, extension and bytes, each matching what artifactForm requires
  // for that kind.
  const BrowserRuntimeArtifact png{"screenshot", "image/png", ".png", "png-bytes"};
  const BrowserRuntimeArtifact gif{"recording", "image/gif", ".gif", "gif-bytes"};
  struct Case {
    std::string name;
    BrowserRuntimeResponse response;
    std::string code;
  };
  // Each response is Extracted, Artifacts, Checks. The first three cases break the counts, the
  // fourth keeps the counts but renames an id, and the rest keep the ids but break one artifact
  // field, so each expected code names the check that stopped it.
  const std::vector<Case> cases = {
      {"extra extraction", {{{"title", "Hi"}, {"other", ""}}, {{"shot", png}, {"rec", gif}}, {}},
       "browser_response_mismatch"},
      {"extra check", {{{"title", "Hi"}}, {{"shot", png}, {"rec", gif}}, {{"c", {}}}}, "browser_response_mismatch"},
      {"missing artifact", {{{"title", "Hi"}}, {{"shot", png}}, {}}, "browser_response_mismatch"},
      {"other extraction id", {{{"Title", "Hi"}}, {{"shot", png}, {"rec", gif}}, {}}, "browser_extract_missing"},
      {"recording labelled png",
       {{{"title", "Hi"}}, {{"shot", png}, {"rec", {"recording", "image/png", ".gif", "x"}}}, {}},
       "browser_artifact_missing"},
      {"empty bytes", {{{"title", "Hi"}}, {{"shot", {"screenshot", "image/png", ".png", ""}}, {"rec", gif}}, {}},
       "browser_artifact_missing"},
      {"wrong kind", {{{"title", "Hi"}}, {{"shot", {"recording", "image/png", ".png", "x"}}, {"rec", gif}}, {}},
       "browser_artifact_missing"},
      {"wrong extension", {{{"title", "Hi"}}, {{"shot", png}, {"rec", {"recording", "image/gif", ".png", "x"}}}, {}},
       "browser_artifact_missing"},
  };
  for (const auto& c : cases) {
    runtime_->response = c.response;
    auto v = Run("browser.capture", inputs);
    // Reads the code without indexing into an empty diagnostics list.
    EXPECT_EQ(v.diagnostics.empty() ? "" : v.diagnostics[0].code, c.code) << c.name;
    EXPECT_EQ(v.outcome, "blocked") << c.name;
  }
  // Every case sent the same request: one extraction, both captures and no checks.
  ASSERT_FALSE(runtime_->requests.empty());
  EXPECT_EQ(runtime_->requests[0].Extract.size(), 1u);
  EXPECT_EQ(runtime_->requests[0].Captures.size(), 2u);
  EXPECT_TRUE(runtime_->requests[0].Checks.empty());
}

TEST_F(BrowserActions, CaptureKeepsAMismatchedImageAndRecordsTheLaterDescriptor) {
  const std::string inputs =
      R"({"environment":)" + kEnv +
      R"(,"steps":[{"id":"w","kind":"wait.visible","selector":"h1"}],"extract":[],)"
      R"("captures":[{"id":"x","kind":"screenshot","selector":"h1","expectedSha256":")" + kZero + R"("}]})";
  // A valid screenshot form whose digest is compared against kZero; the test expects a failed
  // outcome, not a block.
  runtime_->response.Artifacts["x"] = {"screenshot", "image/png", ".png", "image bytes"};
  auto v = Run("browser.capture", inputs);
  EXPECT_EQ(v.outcome, "failed");
  // There are two assertions because extract is empty: the capture's own and browser.sequence, in
  // sorted order.
  ASSERT_EQ(v.assertions.size(), 2u);
  EXPECT_EQ(v.assertions[0].id, "artifact.x");
  EXPECT_EQ(v.assertions[1].id, "browser.sequence");
  const std::string file = (dir_.Path() / "local-run" / "x.png").string();
  // The reported digest is that of the file as it landed on disk.
  EXPECT_EQ(json::Compact(v.assertions[0].actual), "\"" + testsupport::Sha256sum(file) + "\"");
  ASSERT_EQ(v.artifacts.size(), 1u);
  EXPECT_EQ(v.artifacts[0].storageRef, "local://local-run/x.png");
  EXPECT_EQ(v.artifacts[0].producer.action, "browser.capture@v1");
  // The fake's first run raised its count before the descriptor was read, giving fake-browser/1 in
  // both the metadata and the environment.
  EXPECT_EQ(v.artifacts[0].metadata.at("browserVersion"), "fake-browser/1");
  EXPECT_EQ(v.environment.at("browser.version"), "fake-browser/1");
  EXPECT_EQ(v.environment.at("browser.viewport"), "320x240");
  EXPECT_EQ(v.environment.at("browser.randomness"), "fixed");
  // Exactly the ten browser keys that BrowserResultEnvironment writes.
  int keys = 0;
  for (const auto& [k, _] : v.environment) keys += k.starts_with("browser.") ? 1 : 0;
  EXPECT_EQ(keys, 10);

  // The run directory is taken by a file: the image cannot land.
  testsupport::TempDir other;
  // A file named after the run id occupies the place where the run directory would go.
  std::ofstream(other.Path() / "local-run") << "x";
  ExpectBlocked(Run("browser.capture", inputs, other.Path().string()), "artifact_landing_failed",
                "browser artifact could not be materialized", true, "landing");
}

TEST_F(BrowserActions, ExtractionsCompareByDigest) {
  const std::string inputs =
      R"({"environment":)" + kEnv +
      R"(,"steps":[],"extract":[{"id":"b","kind":"text","selector":"p","expected":""},)"
      R"({"id":"a","kind":"attribute","selector":"p","attribute":"title","expected":"yes"}]})";
  // a differs from its expected value; b is empty on both sides and so matches.
  runtime_->response.Extracted = {{"a", "no"}, {"b", ""}};
  auto v = Run("browser.extract", inputs);
  EXPECT_EQ(v.outcome, "failed");
  ASSERT_EQ(v.assertions.size(), 2u);
  // Sorted by id, so a comes first even though b was registered first.
  EXPECT_EQ(v.assertions[0].id, "a");
  EXPECT_FALSE(v.assertions[0].result);
  // Expected and actual values are reported as digests, never as the page text.
  EXPECT_EQ(json::Compact(v.assertions[0].expected), "\"" + base::DigestBytes("yes") + "\"");
  EXPECT_TRUE(v.assertions[1].result);
  EXPECT_EQ(json::Compact(v.assertions[1].actual), "\"" + base::DigestBytes("") + "\"");
  // Changed in place on the shared fake; with a matching, every extraction matches and the run
  // passes.
  runtime_->response.Extracted["a"] = "yes";
  EXPECT_EQ(Run("browser.extract", inputs).outcome, "passed");
}

}  // namespace
}  // namespace tarvinex::localaction
