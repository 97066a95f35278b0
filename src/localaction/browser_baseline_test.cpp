// The baseline store and the visual diff at the engine seam: a fake runtime hands back PNG bytes,
// the store lives in a temporary artifact directory.
#include "localaction/browser_baseline.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>

#include "base/digest.h"
#include "base/file.h"
#include "imaging/png.h"
#include "imaging/png_fixture.h"
#include "localaction/engine.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::localaction {
namespace {

namespace fs = std::filesystem;

// Answers every run with the screenshot it holds under the capture's id; the browser version is
// settable, as after an update.
class ScreenshotRuntime : public BrowserRuntime {
 public:
  // Driver "fake-driver" at version "9" stays fixed. browserVersion is a member so a test can
  // change it between runs.
  BrowserRuntimeDescriptor Descriptor() override { return {"fake-driver", "9", browserVersion, true, ""}; }
  // Counts runs and keeps every request for inspection. Each requested capture gets the current
  // png under its own id, then the extra artifacts are added, which is how tests provoke response
  // mismatches.
  base::Expected<BrowserRuntimeResponse> Run(const base::Context&, const BrowserRuntimeRequest& req) override {
    ++runs;
    requests.push_back(req);
    BrowserRuntimeResponse r;
    for (const auto& c : req.Captures) {
      r.Artifacts[c.id] = {.Kind = "screenshot", .MIME = "image/png", .Extension = ".png", .Bytes = png};
    }
    for (const auto& [id, a] : extra) r.Artifacts[id] = a;
    return r;
  }
  std::string browserVersion = "Chrome/1";
  std::string png;
  std::map<std::string, BrowserRuntimeArtifact> extra;
  int runs = 0;
  std::vector<BrowserRuntimeRequest> requests;
};

using Pixels = std::vector<uint8_t>;

// Row-major RGBA with four bytes per pixel. For example, solid(3, 2, c) gives 6 copies of c, 24
// bytes in all.
Pixels solid(int w, int h, std::array<uint8_t, 4> c) {
  Pixels p;
  for (int i = 0; i < w * h; ++i) p.insert(p.end(), c.begin(), c.end());
  return p;
}

// Encodes the raw pixels as a PNG through the imaging fixture, so dimensions and pixel bytes are
// under the test's control.
std::string png(int w, int h, Pixels p) { return imaging::fixture::RGBA(w, h, p); }

// The manifest test expects this text to appear verbatim inside the stored manifest. Its key order
// and spelling must therefore match what the encoder writes.
const std::string kEnv =
    R"({"viewport":{"width":320,"height":240},"locale":"en-US","timezone":"UTC","animations":"disabled",)"
    R"("lazyLoad":"eager","fonts":"monospace","randomness":"fixed"})";
// The selector and the URL carry the characters stored documents escape.
const std::string kSelector = R"(main[data-x='<&>'])";
const std::string kURL = "http://127.0.0.1:9/a&b/";

// Inputs are pasted in as raw JSON text. url defaults to kURL, and a different url lets a test aim
// at another target.
std::string spec(const std::string& action, const std::string& inputs, const std::string& url = kURL) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
         R"("action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":")" + url + R"("},"inputs":)" + inputs + "}";
}

// The baseline id is always "home", so every baseline of a fixture lives under the .baselines/home
// directory.
std::string createInputs(const std::string& version = "1.0.0", const std::string& env = kEnv) {
  return R"({"operation":"create","baseline":{"id":"home","version":")" + version + R"("},"environment":)" + env +
         R"(,"steps":[],"pageVersion":"2.0.0","selector":"main[data-x='<&>']"})";
}

// The reference carries the manifest digest the loader reconciles against, so a wrong digest
// exercises the corrupt path.
std::string invalidateInputs(const std::string& digest, const std::string& reason = "manual",
                             const std::string& version = "1.0.0") {
  return R"({"operation":"invalidate","baseline":{"id":"home","version":")" + version + R"(","manifestSha256":")" +
         digest + R"("},"reasonCode":")" + reason + R"("})";
}

// With all limits at zero, a single changed pixel fails the comparison.
std::string diffInputs(const std::string& digest, int threshold = 0, int64_t maxPixels = 0, int64_t maxPpm = 0,
                       const std::string& env = kEnv) {
  return R"({"environment":)" + env + R"(,"steps":[],"baseline":{"id":"home","version":"1.0.0","manifestSha256":")" +
         digest + R"("},"pageVersion":"2.0.0","selector":"main[data-x='<&>']","pixelThreshold":)" +
         std::to_string(threshold) + R"(,"maxChangedPixels":)" + std::to_string(maxPixels) +
         R"(,"maxChangedRatioPpm":)" + std::to_string(maxPpm) + "}";
}

class Baselines : public ::testing::Test {
 protected:
  // Each request gets a fresh engine on the same artifact directory and runtime. withRuntime false
  // passes a null runtime to show an operation needs no browser. runIds_ keeps counting across
  // engines, so the latest run's directory name can be rebuilt.
  ResultView Run(const std::string& request, bool withRuntime = true) {
    auto e = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.9.0", .build = "abc@2026"},
                                     .artifactDir = dir_.Path().string(),
                                     .browserRuntime = withRuntime ? runtime_ : nullptr,
                                     .runIdSource = [this] { return "local-run" + std::to_string(++runIds_); }});
    EXPECT_TRUE(e);
    return e->ExecuteJSON(base::Context::Background(), request).View();
  }
  ResultView Create(const std::string& version = "1.0.0") { return Run(spec("browser.baseline", createInputs(version))); }
  // Returns the first diagnostic's code, or "" when there is none, so it can also go into
  // assertion messages after a pass.
  std::string Code(const ResultView& v) { return v.diagnostics.empty() ? "" : v.diagnostics[0].code; }
  // Where BrowserBaselinePathsFor places a "home" baseline of this version under the artifact
  // directory.
  fs::path Dir(const std::string& version = "1.0.0") { return dir_.Path() / ".baselines" / "home" / version; }

  testsupport::TempDir dir_;
  std::shared_ptr<ScreenshotRuntime> runtime_ = std::make_shared<ScreenshotRuntime>();
  int runIds_ = 0;
};

// lstat so that a symlink's own bits would be seen; only the permission bits are kept for
// comparison with 0700 and 0600.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(Baselines, CreateStoresAnImmutableDigestPinnedBaseline) {
  runtime_->png = png(3, 2, solid(3, 2, {10, 20, 30, 255}));
  auto first = Create();
  ASSERT_EQ(first.outcome, "passed") << Code(first);
  // A create makes exactly one browser run, with one capture and no extraction or checks.
  ASSERT_EQ(runtime_->requests.size(), 1u);
  const BrowserRuntimeRequest& req = runtime_->requests[0];
  ASSERT_EQ(req.Captures.size(), 1u);
  EXPECT_EQ(req.Captures[0].id, "baseline-image");
  EXPECT_EQ(req.Captures[0].kind, "screenshot");
  EXPECT_EQ(req.Captures[0].selector, kSelector);
  EXPECT_TRUE(req.Extract.empty() && req.Checks.empty());

  // The digest is computed independently from the file on disk, so the reported digest is checked
  // against the real bytes.
  const std::string manifest = testsupport::ReadFile(Dir() / "baseline.json");
  const std::string digest = testsupport::Sha256sum((Dir() / "baseline.json").string());
  EXPECT_EQ(first.target.id, "home@1.0.0");
  EXPECT_EQ(first.target.url, kURL);
  ASSERT_EQ(first.assertions.size(), 1u);
  EXPECT_EQ(first.assertions[0].id, "baseline.created");
  EXPECT_EQ(first.assertions[0].expected.text, digest);
  EXPECT_EQ(first.assertions[0].actual.text, digest);
  ASSERT_EQ(first.artifacts.size(), 2u);
  EXPECT_EQ(first.artifacts[0].artifactId, "baseline-manifest");
  EXPECT_EQ(first.artifacts[0].sha256, digest);
  EXPECT_EQ(first.artifacts[0].storageRef, "baseline://home/1.0.0/baseline.json");
  EXPECT_EQ(first.artifacts[1].artifactId, "baseline-image");
  EXPECT_EQ(first.artifacts[1].kind, "browser-baseline-image");
  EXPECT_EQ(first.artifacts[1].sha256, base::DigestBytes(runtime_->png));
  EXPECT_EQ(first.artifacts[1].storageRef, "baseline://home/1.0.0/baseline.png");
  EXPECT_EQ(first.artifacts[1].producer.action, "browser.baseline@v1");
  EXPECT_EQ(first.environment.at("browser.version"), "Chrome/1");

  // The manifest's bytes: keys in order, stored-document escaping, no newline at the end.
  const std::string want =
      R"({"apiVersion":"tarvinex.browser-baseline/v1","kind":"BrowserBaseline","baseline":{"id":"home","version":"1.0.0"},)"
      R"("targetUrl":"http://127.0.0.1:9/a\u0026b/","pageVersion":"2.0.0","selector":"main[data-x='\u003c\u0026\u003e']",)"
      R"("environment":)" +
      kEnv +
      R"(,"tool":{"name":"tarvinex","version":"0.9.0","build":"abc@2026"},)"
      R"("runtime":{"driver":"fake-driver","driverVersion":"9","browserVersion":"Chrome/1"},)"
      R"("algorithms":{"manifest":"baseline-manifest-v1","capture":"element-clip-png-scale1-v1","visualDiff":"visual-pixel-rgba-v1"},)"
      R"("image":{"sha256":")" +
      base::DigestBytes(runtime_->png) + R"(","size":)" + std::to_string(runtime_->png.size()) +
      R"(,"mime":"image/png","storageRef":"baseline://home/1.0.0/baseline.png","width":3,"height":2}})";
  // The whole manifest is compared byte for byte: field order, escaping of <, & and >, and no
  // trailing newline.
  EXPECT_EQ(manifest, want);
  // Every directory of the store, down to the baseline's own, is created 0700; both files are
  // 0600.
  for (const fs::path& d : {dir_.Path() / ".baselines", dir_.Path() / ".baselines" / "home", Dir()}) {
    EXPECT_EQ(modeOf(d), 0700u) << d;
  }
  EXPECT_EQ(modeOf(Dir() / "baseline.json"), 0600u);
  EXPECT_EQ(modeOf(Dir() / "baseline.png"), 0600u);

  // The same again passes with the same digest; a leftover temporary directory changes nothing.
  fs::create_directory(dir_.Path() / ".baselines" / "home" / ".baseline-create-0123456789abcdef");
  auto again = Create();
  EXPECT_EQ(again.outcome, "passed");
  EXPECT_EQ(again.assertions[0].actual.text, digest);
  EXPECT_EQ(testsupport::ReadFile(Dir() / "baseline.json"), manifest);

  // After a browser update the same name would hold other content.
  runtime_->browserVersion = "Chrome/2";
  auto updated = Create();
  EXPECT_EQ(updated.outcome, "invalid");
  EXPECT_EQ(Code(updated), "baseline_conflict");
  EXPECT_EQ(updated.diagnostics[0].message, "baseline id and version already name different immutable content");
  EXPECT_FALSE(updated.diagnostics[0].retryable);
  EXPECT_EQ(testsupport::ReadFile(Dir() / "baseline.json"), manifest);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_.Path() / ".baselines" / "home")) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".baseline-create-0123456789abcdef", "1.0.0"}));
}

TEST_F(Baselines, EvidenceThatIsNoBaselineIsBlocked) {
  // Non-empty bytes pass ValidScreenshotArtifact, so the block comes from the PNG dimension check
  // instead.
  runtime_->png = "not a png";
  auto notPNG = Create();
  EXPECT_EQ(Code(notPNG), "browser_artifact_invalid");
  EXPECT_EQ(notPNG.diagnostics[0].message, "browser baseline is not a valid PNG");
  runtime_->png = png(1, 1, {1, 2, 3, 4});
  // A second valid screenshot makes the response hold two artifacts, which is refused as
  // retryable. Neither refusal reaches the store, so .baselines is never created.
  runtime_->extra["other"] = {.Kind = "screenshot", .MIME = "image/png", .Extension = ".png", .Bytes = runtime_->png};
  auto extra = Create();
  EXPECT_EQ(Code(extra), "browser_response_mismatch");
  EXPECT_EQ(extra.diagnostics[0].message, "browser runtime returned incomplete or unregistered baseline evidence");
  EXPECT_TRUE(extra.diagnostics[0].retryable);
  EXPECT_FALSE(fs::exists(dir_.Path() / ".baselines"));
}

// The store's states (absent, committed, invalidated, corrupt) and what each operation makes of them.
TEST_F(Baselines, InvalidationAndTheStateTable) {
  runtime_->png = png(2, 2, solid(2, 2, {1, 2, 3, 255}));
  // A well-formed digest that no stored manifest has.
  const std::string never = "sha256:" + std::string(64, 'a');
  // With nothing stored, the load fails on reading the manifest. It reports unavailable even
  // without a runtime.
  auto absent = Run(spec("browser.baseline", invalidateInputs(never)), false);
  EXPECT_EQ(Code(absent), "baseline_unavailable");
  EXPECT_EQ(absent.diagnostics[0].message, "baseline is unavailable");

  ASSERT_EQ(Create().outcome, "passed");
  const std::string digest = testsupport::Sha256sum((Dir() / "baseline.json").string());
  // The baseline now exists, but the reference's digest does not match the manifest's, so the
  // loader reports corrupt rather than unavailable.
  auto wrongDigest = Run(spec("browser.baseline", invalidateInputs(never)), false);
  EXPECT_EQ(Code(wrongDigest), "baseline_corrupt");
  EXPECT_EQ(wrongDigest.diagnostics[0].message, "baseline manifest, image or invalidation record failed reconciliation");
  // Same baseline and digest, but a spec with another target URL is refused after a successful
  // load.
  auto otherTarget = Run(spec("browser.baseline", invalidateInputs(digest), "http://127.0.0.1:9/other"), false);
  EXPECT_EQ(Code(otherTarget), "baseline_incompatible");
  EXPECT_EQ(otherTarget.diagnostics[0].message, "baseline target does not match this spec" "ification");

  // Invalidation needs no browser; the same record twice passes, another reason conflicts.
  const int runsBefore = runtime_->runs;
  auto invalidated = Run(spec("browser.baseline", invalidateInputs(digest)), false);
  ASSERT_EQ(invalidated.outcome, "passed") << Code(invalidated);
  EXPECT_EQ(invalidated.target.id, "home@1.0.0");
  EXPECT_EQ(invalidated.assertions[0].id, "baseline.invalidated");
  EXPECT_EQ(invalidated.assertions[0].actual.text, "manual");
  ASSERT_EQ(invalidated.artifacts.size(), 1u);
  EXPECT_EQ(invalidated.artifacts[0].storageRef, "baseline://home/1.0.0/invalidation.json");
  EXPECT_EQ(invalidated.artifacts[0].sha256, testsupport::Sha256sum((Dir() / "invalidation.json").string()));
  EXPECT_FALSE(invalidated.environment.contains("browser.driver"));
  const std::string record = testsupport::ReadFile(Dir() / "invalidation.json");
  EXPECT_EQ(record, R"({"apiVersion":"tarvinex.browser-baseline-invalidation/v1","kind":"BrowserBaselineInvalidation",)"
                    R"("baseline":{"id":"home","version":"1.0.0","manifestSha256":")" +
                        digest + R"("},"reasonCode":"manual","baselineManifestSha256":")" + digest + R"("})");
  EXPECT_EQ(modeOf(Dir() / "invalidation.json"), 0600u);
  // The identical record passes again, here on an engine that has a runtime, yet the run count
  // below shows it went unused.
  EXPECT_EQ(Run(spec("browser.baseline", invalidateInputs(digest))).outcome, "passed");
  // Another reason produces different record bytes for the same name, so the result is invalid.
  auto conflict = Run(spec("browser.baseline", invalidateInputs(digest, "cli_changed")));
  EXPECT_EQ(conflict.outcome, "invalid");
  EXPECT_EQ(Code(conflict), "baseline_invalidation_conflict");
  EXPECT_EQ(conflict.diagnostics[0].message, "baseline was already invalidated with different immutable content");
  EXPECT_EQ(runtime_->runs, runsBefore);

  // Creating it again passes; the record stays, and a visual diff is refused before any browser,
  // whatever the environment asks for.
  EXPECT_EQ(Create().outcome, "passed");
  EXPECT_EQ(testsupport::ReadFile(Dir() / "invalidation.json"), record);
  const int runsAfter = runtime_->runs;
  std::string undecidable = kEnv;
  // A randomness value other than "fixed" does not change the outcome. The invalidated load fails
  // first, so the runtime never runs and no run directory is made for the last run id.
  undecidable.replace(undecidable.find("\"fixed\""), 7, "\"undecidable\"");
  auto diff = Run(spec("browser.visual-diff", diffInputs(digest, 0, 0, 0, undecidable)));
  EXPECT_EQ(Code(diff), "baseline_invalidated");
  EXPECT_EQ(diff.diagnostics[0].message, "baseline was explicitly invalidated and cannot be compared");
  EXPECT_EQ(runtime_->runs, runsAfter);
  EXPECT_FALSE(fs::exists(dir_.Path() / ("local-run" + std::to_string(runIds_))));

  // Damage outside the program: a record with an unknown reason, or another valid image.
  auto loads = [&] { return LoadBrowserBaseline(dir_.Path().string(), {"home", "1.0.0", digest}, false); };
  ASSERT_TRUE(loads());
  std::string badRecord = record;
  // The record is rewritten with a reason the loader refuses. The load fails with a
  // BaselineLoadFailure whose message is the code itself.
  badRecord.replace(badRecord.find("manual"), 6, "whim");
  fs::remove(Dir() / "invalidation.json");
  std::ofstream(Dir() / "invalidation.json") << badRecord;
  ASSERT_FALSE(loads());
  EXPECT_NE(loads().error().Find<BaselineLoadFailure>(), nullptr);
  EXPECT_EQ(loads().error().Message(), "baseline_corrupt");
  fs::remove(Dir() / "invalidation.json");
  ASSERT_TRUE(loads());
  // A different valid 2×2 PNG keeps the dimensions but not the digest recorded in the manifest.
  // The visual diff's load reports corrupt.
  fs::remove(Dir() / "baseline.png");
  std::ofstream(Dir() / "baseline.png") << png(2, 2, solid(2, 2, {9, 9, 9, 255}));
  auto replaced = Run(spec("browser.visual-diff", diffInputs(digest)));
  EXPECT_EQ(Code(replaced), "baseline_corrupt");
}

// -1 marks counts that were never read because the result had no single assertion.
struct DiffRun {
  ResultView view;
  int64_t changed = -1, ratio = -1, total = -1;
  std::string diffPNG;
};

class VisualDiff : public Baselines {
 protected:
  // Creates the baseline from `base`, then diffs `current` against it.
  DiffRun Diff(const std::string& base, const std::string& current, int threshold = 0, int64_t maxPixels = 0,
               int64_t maxPpm = 0) {
    // Each call creates its own version, 1.0.1, 1.0.2 and so on. Baselines with different images
    // never collide on one name within a test.
    const std::string version = "1.0." + std::to_string(++baselines_);
    runtime_->png = base;
    auto created = Create(version);
    EXPECT_EQ(created.outcome, "passed") << Code(created);
    runtime_->png = current;
    // The digest comes from the create's assertion. It is empty if the create failed, which then
    // surfaces as a failed diff.
    std::string inputs = diffInputs(created.assertions.empty() ? "" : created.assertions[0].actual.text, threshold,
                                    maxPixels, maxPpm);
    // The first "1.0.0" in the inputs is the baseline version; the page version is "2.0.0" and is
    // left alone.
    inputs.replace(inputs.find("\"1.0.0\""), 7, "\"" + version + "\"");
    DiffRun d;
    d.view = Run(spec("browser.visual-diff", inputs));
    // The counts are read from the text of the assertion's actual object, by key.
    if (d.view.assertions.size() == 1) {
      const json::Value& actual = d.view.assertions[0].actual;
      d.changed = std::stoll(actual.Find("changedPixels")->text);
      d.ratio = std::stoll(actual.Find("changedRatioPpm")->text);
      d.total = std::stoll(actual.Find("totalPixels")->text);
    }
    // When both images are kept, the second artifact is the diff PNG; it is read from its local
    // path.
    if (d.view.artifacts.size() == 2) d.diffPNG = testsupport::ReadFile(d.view.artifacts[1].LocalPath);
    return d;
  }
  int baselines_ = 0;
};

TEST_F(VisualDiff, CountsJudgesAndKeepsBothImages) {
  Pixels base = solid(4, 3, {50, 60, 70, 255});
  const std::string a = png(4, 3, base);
  // A 4×3 image against itself gives 0 changed of 12 pixels, and 0 ppm.
  auto same = Diff(a, a);
  ASSERT_EQ(same.view.outcome, "passed") << Code(same.view);
  EXPECT_EQ(same.changed, 0);
  EXPECT_EQ(same.ratio, 0);
  EXPECT_EQ(same.total, 12);
  EXPECT_EQ(json::Marshal(same.view.assertions[0].expected).value(),
            R"({"maxChangedPixels":0,"maxChangedRatioPpm":0,"pixelThreshold":0})");
  auto decoded = imaging::DecodePNG(same.diffPNG);
  ASSERT_TRUE(decoded);
  // With nothing changed, every diff pixel is zero: 4 × 3 × 4 = 48 zero bytes.
  EXPECT_EQ(decoded->pix, Pixels(4 * 3 * 4, 0));
  const Artifact& current = same.view.artifacts[0];
  EXPECT_EQ(current.artifactId, "visual-current");
  EXPECT_EQ(current.storageRef, "local://" + same.view.runId + "/visual-current.png");
  EXPECT_EQ(testsupport::ReadFile(current.LocalPath), a);
  const Artifact& diff = same.view.artifacts[1];
  EXPECT_EQ(diff.kind, "visual-diff");
  EXPECT_EQ(diff.metadata.at("algorithm"), "visual-pixel-rgba-v1");
  EXPECT_EQ(diff.metadata.at("baseline"), "home@1.0.1");
  EXPECT_EQ(diff.sha256, base::DigestBytes(same.diffPNG));
  EXPECT_EQ(same.view.environment.at("browser.driver"), "fake-driver");
  EXPECT_EQ(runtime_->requests.back().Captures[0].id, "visual-current");

  // One pixel of three: 333333 ppm; a failing comparison is "failed" with both images kept.
  auto third = Diff(png(3, 1, solid(3, 1, {1, 1, 1, 255})), png(3, 1, {1, 1, 1, 255, 1, 1, 2, 255, 1, 1, 1, 255}));
  EXPECT_EQ(third.view.outcome, "failed");
  EXPECT_EQ(third.changed, 1);
  EXPECT_EQ(third.ratio, 333333);
  EXPECT_EQ(third.view.artifacts.size(), 2u);
  // Within limits of 1 pixel and 333333 ppm it passes.
  EXPECT_EQ(Diff(png(3, 1, solid(3, 1, {1, 1, 1, 255})), png(3, 1, {1, 1, 1, 255, 1, 1, 2, 255, 1, 1, 1, 255}), 0, 1,
                 333333)
                .view.outcome,
            "passed");

  // One column wider: as many changed as the image is high, out of (w+1)×h; threshold 255 still
  // counts them.
  auto wider = Diff(a, png(5, 3, solid(5, 3, {50, 60, 70, 255})), 255, 100, 1000000);
  EXPECT_EQ(wider.view.outcome, "passed");
  EXPECT_EQ(wider.changed, 3);
  EXPECT_EQ(wider.total, 15);
  // 1 of 2000000 rounds up to 1 ppm, which a limit of 0 ppm refuses even under maxChangedPixels.
  Pixels big = solid(2000, 1000, {0, 0, 0, 255});
  Pixels bigChanged = big;
  bigChanged[0] = 1;
  auto one = Diff(png(2000, 1000, big), png(2000, 1000, bigChanged), 0, 10, 0);
  EXPECT_EQ(one.changed, 1);
  EXPECT_EQ(one.ratio, 1);
  EXPECT_EQ(one.view.outcome, "failed");
}

TEST(ChangedRatioPpm, RoundsHalvesUp) {
  const struct {
    int64_t changed, total, want;
  } cases[] = {{1, 3, 333333}, {1, 2000000, 1}, {1, 2000001, 0}, {0, 0, 0}, {0, 5, 0}, {5, 5, 1000000},
               // The largest canvas: 65535 × 65535 pixels, all changed, does not overflow.
               {int64_t{65535} * 65535, int64_t{65535} * 65535, 1000000}};
  for (const auto& c : cases) EXPECT_EQ(ChangedRatioPpm(c.changed, c.total), c.want) << c.changed << "/" << c.total;
}

TEST_F(VisualDiff, RefusedBeforeOrAfterTheRun) {
  // No artifact directory: every visual diff is "baseline_unavailable".
  auto noDir = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.9.0"}, .browserRuntime = runtime_});
  ASSERT_TRUE(noDir);
  auto v = noDir->ExecuteJSON(base::Context::Background(),
                              spec("browser.visual-diff", diffInputs("sha256:" + std::string(64, 'b'))))
               .View();
  EXPECT_EQ(v.diagnostics[0].code, "baseline_unavailable");
  EXPECT_EQ(runtime_->runs, 0);

  const std::string a = png(2, 2, solid(2, 2, {5, 5, 5, 255}));
  // Another browser version after the run: incompatible, nothing written.
  runtime_->png = a;
  auto created = Create();
  const std::string digest = created.assertions[0].actual.text;
  // The browser version changes only after the baseline exists. The mismatch can be seen only in
  // the descriptor after the run, yet nothing is written under the run id.
  runtime_->browserVersion = "Chrome/2";
  auto incompatible = Run(spec("browser.visual-diff", diffInputs(digest)));
  EXPECT_EQ(Code(incompatible), "baseline_incompatible");
  EXPECT_EQ(incompatible.diagnostics[0].message,
            "page, environment, CLI, browser or algorithm version changed; create a new baseline version");
  EXPECT_TRUE(incompatible.diagnostics[0].retryable);
  EXPECT_FALSE(fs::exists(dir_.Path() / incompatible.runId));
  runtime_->browserVersion = "Chrome/1";

  // Another tool build (a new build of the program) is incompatible too.
  auto otherBuild = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.9.0", .build = "def@2026"},
                                            .artifactDir = dir_.Path().string(),
                                            .browserRuntime = runtime_});
  ASSERT_TRUE(otherBuild);
  EXPECT_EQ(
      otherBuild->ExecuteJSON(base::Context::Background(), spec("browser.visual-diff", diffInputs(digest))).View()
          .diagnostics[0]
          .code,
      "baseline_incompatible");

  // A current image that claims 60000×60000 pixels cannot be compared.
  const std::string huge = png(1, 1, {0, 0, 0, 0});
  {
    // Rewrite width and height; the checksum then no longer matches, which fails as early.
    std::string claims = huge;
    // In the PNG layout, bytes 16–19 and 20–23 are the header's big-endian width and height. Both
    // become 0x0000EA60, which is 60000.
    for (int i : {16, 20}) {
      claims[i] = 0, claims[i + 1] = 0, claims[i + 2] = static_cast<char>(0xea), claims[i + 3] = 0x60;
    }
    runtime_->png = claims;
  }
  // Creation happened with the valid image earlier. The diff fails at comparison as retryable-free
  // visual_diff_failed, leaving no run directory.
  auto failed = Run(spec("browser.visual-diff", diffInputs(digest)));
  EXPECT_EQ(Code(failed), "visual_diff_failed");
  EXPECT_EQ(failed.diagnostics[0].message, "baseline and current images could not be compared");
  EXPECT_FALSE(fs::exists(dir_.Path() / failed.runId));

  runtime_->png = a;
  // The capture's artifact plus one extra makes two artifacts; the diff's own response check
  // refuses them.
  runtime_->extra["more"] = {.Kind = "screenshot", .MIME = "image/png", .Extension = ".png", .Bytes = a};
  auto mismatch = Run(spec("browser.visual-diff", diffInputs(digest)));
  EXPECT_EQ(Code(mismatch), "browser_response_mismatch");
  EXPECT_EQ(mismatch.diagnostics[0].message, "browser runtime returned incomplete or unregistered visual evidence");
}

// Processes that race on one baseline, and processes killed in the middle, never leave a store
// that fails to load.
class StoreProcesses : public ::testing::Test {
 protected:
  // Runs `body` in n forked children at once; returns each one's exit status.
  template <class F>
  std::vector<int> InChildren(int n, F body) {
    // Every child starts before any is awaited, so all bodies run concurrently. Each child leaves
    // through _exit with body's return value.
    std::vector<pid_t> pids;
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(body(i));
      pids.push_back(pid);
    }
    std::vector<int> codes;
    for (pid_t p : pids) {
      int status = 0;
      ::waitpid(p, &status, 0);
      // A child killed by a signal, or one that exits abnormally, is recorded as -1, which no
      // expected code matches.
      codes.push_back(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    }
    return codes;
  }
  BrowserBaselinePaths Paths(const std::string& version) {
    // Paths do not depend on the manifest digest, so the reference leaves it empty.
    auto p = BrowserBaselinePathsFor(dir_.Path().string(), {"home", version, ""});
    EXPECT_TRUE(p);
    return *p;
  }
  std::vector<std::string> TempsLeft() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_.Path() / ".baselines" / "home")) {
      // Only names with the temporary prefix count. Any that remain mean a remover did not run.
      if (e.path().filename().string().starts_with(".baseline-create-")) out.push_back(e.path().string());
    }
    return out;
  }
  testsupport::TempDir dir_;
};

TEST_F(StoreProcesses, EightWritersOfOneBaseline) {
  const std::string image = png(8, 8, solid(8, 8, {1, 2, 3, 255}));
  // PersistBaseline never parses the manifest, so arbitrary bytes are enough for the store itself.
  const std::string manifest = R"({"m":1})";
  const BrowserBaselinePaths paths = Paths("1.0.0");
  auto created = InChildren(8, [&](int) { return PersistBaseline(paths, manifest, image) ? 0 : 1; });
  // All eight must succeed. One rename wins, and every other writer finds identical bytes, either
  // before creating its temporary directory or after its rename fails.
  EXPECT_EQ(created, std::vector<int>(8, 0));
  EXPECT_EQ(testsupport::ReadFile(paths.manifest), manifest);
  EXPECT_EQ(testsupport::ReadFile(paths.image), image);
  EXPECT_TRUE(TempsLeft().empty());
  // Eight invalidation records, four of them alike: one stands, every other writer passes (same
  // bytes, read after the winner) or reports the conflict.
  auto invalidated = InChildren(8, [&](int i) {
    // Two distinct contents among eight writers. Whichever links first stands, and its twins pass
    // while the others conflict.
    auto s = WriteImmutable(paths.invalidation, "record " + std::to_string(i % 2));
    // 0 is success, 2 a conflict through base::IsExist, and 1 any other error, which must never
    // happen.
    return s ? 0 : base::IsExist(s.error()) ? 2 : 1;
  });
  const std::string winner = testsupport::ReadFile(paths.invalidation);
  ASSERT_TRUE(winner == "record 0" || winner == "record 1") << winner;
  int passed = 0;
  for (int i = 0; i < 8; ++i) {
    EXPECT_NE(invalidated[i], 1) << i;
    passed += invalidated[i] == 0 ? 1 : 0;
  }
  // At least the writer that linked first passes.
  EXPECT_GE(passed, 1);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(paths.dir)) files.push_back(e.path().filename().string());
  std::sort(files.begin(), files.end());
  // Exactly the three final files remain in the baseline directory, with no temporary names left
  // beside them.
  EXPECT_EQ(files, (std::vector<std::string>{"baseline.json", "baseline.png", "invalidation.json"}));
}

// Create and invalidate through the engine, each child killed at a random moment: every baseline
// then loads as absent, committed or invalidated.
TEST_F(StoreProcesses, KilledAtRandomMoments) {
  auto runtime = std::make_shared<ScreenshotRuntime>();
  runtime->png = png(64, 64, solid(64, 64, {7, 8, 9, 255}));
  auto engine = NewEngine(EngineOptions{.tool = Tool{.name = "tarvinex", .version = "0.9.0"},
                                        .artifactDir = dir_.Path().string(),
                                        .browserRuntime = runtime});
  ASSERT_TRUE(engine);
  // Runs a create and then an invalidation of that version through the engine. It returns 0 only
  // if both pass.
  auto both = [&](const std::string& version) {
    auto created =
        engine->ExecuteJSON(base::Context::Background(), spec("browser.baseline", createInputs(version))).View();
    if (created.outcome != "passed") return 1;
    auto inv = engine->ExecuteJSON(base::Context::Background(),
                                   spec("browser.baseline", invalidateInputs(created.assertions[0].actual.text,
                                                                              "manual", version)))
                   .View();
    return inv.outcome == "passed" ? 0 : 1;
  };
  // How long one create and invalidate take here, unkilled.
  const auto start = std::chrono::steady_clock::now();
  // Run unkilled in a child, so timing includes a fork like the killed runs. It also shows a full
  // create and invalidate succeeds.
  ASSERT_EQ(InChildren(1, [&](int) { return both("0.0.0"); }), std::vector<int>{0});
  const auto took = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start);
  // Fixed seed: the sequence of kill delays is repeatable, even though where they land depends on
  // the machine's speed.
  std::mt19937 gen(42);
  constexpr int kRuns = 24;
  for (int i = 0; i < kRuns; ++i) {
    const std::string version = "1.0." + std::to_string(i);
    pid_t pid = ::fork();
    if (pid == 0) ::_exit(both(version));
    // A delay drawn from 0 to took microseconds. The +1 keeps the modulus non-zero when the
    // measured time rounds to 0.
    std::this_thread::sleep_for(std::chrono::microseconds(gen() % (took.count() + 1)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  int committed = 0;
  // Index -1 checks the unkilled version 0.0.0 along with the 24 killed ones.
  for (int i = -1; i < kRuns; ++i) {
    const std::string version = i < 0 ? "0.0.0" : "1.0." + std::to_string(i);
    const BrowserBaselinePaths paths = Paths(version);
    std::string manifest;
    if (fs::exists(paths.manifest)) manifest = testsupport::ReadFile(paths.manifest);
    auto loaded = LoadBrowserBaseline(dir_.Path().string(), {"home", version, base::DigestBytes(manifest)}, false);
    // No manifest must mean no baseline directory at all, because the directory appears only by
    // the final rename with both files inside.
    if (manifest.empty()) {
      EXPECT_FALSE(fs::exists(paths.dir)) << version;
      continue;
    }
    // A committed baseline must load with its manifest's own digest. This holds whether its
    // invalidation record is absent or complete, since a torn record would fail as corrupt.
    EXPECT_TRUE(loaded) << version << ": " << loaded.error().Message();
    ++committed;
  }
  // The unkilled 0.0.0 guarantees at least one committed baseline.
  EXPECT_GE(committed, 1);
}

}  // namespace
}  // namespace tarvinex::localaction
