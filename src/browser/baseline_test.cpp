// Visual baselines and visual diffs with the machine's Chromium, through `tarvinex run`: pages from
// a loopback server that switches a page's version between runs, ImageMagick's count of changed
// pixels as the reference.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <atomic>
#include <future>
#include <map>
#include <mutex>

#include "base/process.h"
#include "browser/runtime.h"
#include "imaging/png.h"
#include "json/reader.h"
#include "json/writer.h"
#include "localaction/browser_baseline.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::browser {
namespace {

namespace fs = std::filesystem;

// The built program, under the build tree named by TARVINEX_BINARY_DIR.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// Pages whose bodies can be replaced between runs.
class VersionedOrigin {
 public:
  VersionedOrigin() {
    srv_.Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
      // The handler runs on server threads while the test calls Set, so both take mu_.
      std::lock_guard lock(mu_);
      auto it = pages_.find(req.path);
      if (it == pages_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(it->second, "text/html");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop makes listen_after_bind return, so the join does not hang.
  ~VersionedOrigin() {
    srv_.stop();
    thread_.join();
  }
  // Replacing a body is how a page gets its next version between runs.
  void Set(const std::string& path, std::string body) {
    std::lock_guard lock(mu_);
    pages_[path] = std::move(body);
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> pages_;
};

// Zero margin and a fixed-width main element keep the layout the same from run to run; lines go
// into <p> unescaped.
std::string page(const std::vector<std::string>& lines) {
  std::string body = R"(<!doctype html><html><body style="margin:0"><main style="width:360px;padding:8px">)";
  for (const auto& l : lines) body += "<p>" + l + "</p>";
  return body + "</main></body></html>";
}

// The same capture environment goes into both the create and the diff specs.
const std::string kEnvironment =
    R"({"viewport":{"width":800,"height":600},"locale":"en-US","timezone":"UTC","animations":"disabled",)"
    R"("lazyLoad":"eager","fonts":"monospace","randomness":"fixed"})";

std::string str(const std::string& s) {
  std::string out;
  json::AppendQuoted(out, s, false);
  return out;
}

// inputs is spliced in raw and must already be JSON; only the url is quoted.
std::string specFor(const std::string& action, const std::string& url, const std::string& inputs) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"page","version":"1.0.0"},)"
         R"("action":{"id":")" +
         action + R"(","version":"v1"},"target":{"url":)" + str(url) + R"(},"inputs":)" + inputs + "}";
}

std::string create(const std::string& url, const std::string& id) {
  return specFor("browser.baseline", url,
                 R"({"operation":"create","baseline":{"id":")" + id + R"(","version":"1.0.0"},"environment":)" +
                     kEnvironment + R"(,"steps":[],"pageVersion":"1.0.0","selector":"main"})");
}

std::string invalidate(const std::string& url, const std::string& id, const std::string& digest,
                       const std::string& reason) {
  return specFor("browser.baseline", url,
                 R"({"operation":"invalidate","baseline":{"id":")" + id + R"(","version":"1.0.0","manifestSha256":)" +
                     str(digest) + R"(},"reasonCode":")" + reason + R"("})");
}

// Zero threshold and zero limits make any changed pixel fail the check, which the changed page's
// exit 1 below relies on.
std::string diff(const std::string& url, const std::string& id, const std::string& digest) {
  return specFor("browser.visual-diff", url,
                 R"({"environment":)" + kEnvironment + R"(,"steps":[],"baseline":{"id":")" + id +
                     R"(","version":"1.0.0","manifestSha256":)" + str(digest) +
                     R"(},"pageVersion":"1.0.0","selector":"main","pixelThreshold":0,"maxChangedPixels":0,)"
                     R"("maxChangedRatioPpm":0})");
}

// exit stays -1 when the process could not run or gave no exit code.
struct RunDoc {
  int exit = -1;
  json::Value doc;
  std::string Code() const {
    const json::Value* d = doc.Find("diagnostics");
    // The first diagnostic's code, empty when there are none; Actual parses a number from the text
    // of actual.<key>.
    return d == nullptr || d->items.empty() ? "" : d->items[0].Find("code")->text;
  }
  std::string RunID() const { return doc.Find("runId") ? doc.Find("runId")->text : ""; }
  const json::Value& Assertion() const { return doc.Find("assertions")->items.at(0); }
  int64_t Actual(const std::string& key) const { return std::stoll(Assertion().Find("actual")->Find(key)->text); }
};

class BaselineRuns : public ::testing::Test {
 protected:
  void SetUp() override {
    if (DiscoverExecutable().empty()) GTEST_SKIP() << "no browser installed";
  }
  // `tarvinex --artifact-dir <one store> run spec.json`.
  RunDoc Tarvinex(const std::string& spec) {
    // Each call writes its own numbered spec file; the atomic counter keeps concurrent calls from
    // All from sharing a name.
    const fs::path file = tmp_.Path() / ("spec" + std::to_string(specs_++) + ".json");
    std::ofstream(file) << spec;
    // The child is given only PATH and a HOME inside the temporary directory.
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = kProgram,
                               .argv = {kProgram, "--artifact-dir", Artifacts().string(), "run", file.string()},
                               .env = std::vector<std::string>{"PATH=/usr/bin:/bin", "HOME=" + tmp_.Path().string()}});
    RunDoc out;
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return out;
    out.exit = r->exitCode.value_or(-1);
    auto doc = json::Parse(r->stdoutData);
    EXPECT_TRUE(doc) << r->stdoutData << r->stderrData;
    if (doc) out.doc = *doc;
    return out;
  }
  // Starts one process per spec at once and returns their results in spec order.
  std::vector<RunDoc> All(const std::vector<std::string>& specs) {
    std::vector<std::future<RunDoc>> running;
    for (const auto& s : specs) running.push_back(std::async(std::launch::async, [this, s] { return Tarvinex(s); }));
    std::vector<RunDoc> out;
    for (auto& f : running) out.push_back(f.get());
    return out;
  }
  fs::path Artifacts() const { return tmp_.Path() / "artifacts"; }
  // Baselines live in the artifact directory under .baselines/<id>/<version>.
  fs::path Store(const std::string& id) const { return Artifacts() / ".baselines" / id / "1.0.0"; }

  testsupport::TempDir tmp_;
  std::atomic<int> specs_{0};
};

// Permission bits only; a failed lstat leaves the zeroed struct, giving 0.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 07777;
}

TEST_F(BaselineRuns, CreateCompareAndInvalidate) {
  VersionedOrigin origin;
  const std::vector<std::string> v1 = {"Line one of the page", "Line two of the page", "Line three", "The end"};
  origin.Set("/same.html", page(v1));
  origin.Set("/moving.html", page(v1));
  const std::string same = origin.URL("/same.html");
  const std::string moving = origin.URL("/moving.html");

  // Two processes create one baseline at once, a third another one.
  std::vector<std::string> specs = {create(same, "same"), create(same, "same"), create(moving, "moving")};
  // Both processes creating "same" must succeed and report the digest of the one manifest left on
  // disk.
  auto created = All(specs);
  for (const auto& r : created) ASSERT_EQ(r.exit, 0) << json::Compact(r.doc);
  const std::string digest = testsupport::Sha256sum((Store("same") / "baseline.json").string());
  EXPECT_EQ(created[0].Assertion().Find("actual")->text, digest);
  EXPECT_EQ(created[1].Assertion().Find("actual")->text, digest);
  // The store directory is private to its owner (0700) and the image readable and writable only by
  // its owner (0600).
  EXPECT_EQ(modeOf(Store("same")), 0700u);
  EXPECT_EQ(modeOf(Store("same") / "baseline.png"), 0600u);
  auto manifest = json::Parse(testsupport::ReadFile(Store("same") / "baseline.json"));
  ASSERT_TRUE(manifest);
  // The manifest's capture algorithm must equal both this package's and localaction's constant,
  // and its runtime must name the driver and a Chrome version string.
  EXPECT_EQ(manifest->Find("algorithms")->Find("capture")->text, kCaptureAlgorithm);
  EXPECT_EQ(localaction::kBaselineCaptureAlgorithm, kCaptureAlgorithm);
  EXPECT_EQ(manifest->Find("runtime")->Find("driver")->text, kDriver);
  EXPECT_EQ(manifest->Find("runtime")->Find("browserVersion")->text.substr(0, 7), "Chrome/");
  const std::string movingDigest = created[2].Assertion().Find("actual")->text;

  // The next version of one page: two lines change.
  origin.Set("/moving.html", page({"Line one of the page", "Line 2 of the page!", "Line three", "The End"}));
  // Both diffs run at once; the unchanged page must give zero changed pixels and an all-zero diff
  // image.
  auto diffs = All({diff(same, "same", digest), diff(moving, "moving", movingDigest)});
  const RunDoc& unchanged = diffs[0];
  ASSERT_EQ(unchanged.exit, 0) << json::Compact(unchanged.doc);
  EXPECT_EQ(unchanged.Actual("changedPixels"), 0);
  EXPECT_EQ(unchanged.Actual("changedRatioPpm"), 0);
  const fs::path sameRun = Artifacts() / unchanged.RunID();
  auto clear = imaging::DecodePNG(testsupport::ReadFile(sameRun / "visual-diff.png"));
  ASSERT_TRUE(clear);
  EXPECT_EQ(clear->pix, std::vector<uint8_t>(clear->pix.size(), 0));

  const RunDoc& changed = diffs[1];
  ASSERT_EQ(changed.exit, 1) << json::Compact(changed.doc);
  const int64_t count = changed.Actual("changedPixels");
  EXPECT_GT(count, 0);
  const fs::path movingRun = Artifacts() / changed.RunID();
  // ImageMagick's compare with the AE metric prints the number of differing pixels to stderr;
  // "null:" discards its difference image.
  auto r = base::RunProcess(base::Context::Background(),
                            {.path = "/usr/bin/compare",
                             .argv = {"compare", "-metric", "AE", (Store("moving") / "baseline.png").string(),
                                      (movingRun / "visual-current.png").string(), "null:"}});
  // Only output starting with a digit is taken as a count; anything else is reported as a failure
  // with compare's message.
  if (r && !r->stderrData.empty() && std::isdigit(static_cast<unsigned char>(r->stderrData[0]))) {
    EXPECT_EQ(count, std::stoll(r->stderrData));
  } else {
    ADD_FAILURE() << "compare gave no count: " << (r ? r->stderrData : r.error().Message());
  }
  auto painted = imaging::DecodePNG(testsupport::ReadFile(movingRun / "visual-diff.png"));
  ASSERT_TRUE(painted);
  int64_t red = 0;
  // The diff image is RGBA, four bytes a pixel; the test expects each changed pixel painted opaque
  // pure red, so their number must equal the reported count.
  for (size_t i = 0; i < painted->pix.size(); i += 4) {
    const uint8_t* p = painted->pix.data() + i;
    red += p[0] == 255 && p[1] == 0 && p[2] == 0 && p[3] == 255 ? 1 : 0;
  }
  EXPECT_EQ(red, count);

  // Invalidation needs no browser: twice with one reason passes, another reason conflicts; a
  // diff is then refused before any run directory exists.
  auto first = Tarvinex(invalidate(moving, "moving", movingDigest, "page_version_changed"));
  auto again = Tarvinex(invalidate(moving, "moving", movingDigest, "page_version_changed"));
  auto other = Tarvinex(invalidate(moving, "moving", movingDigest, "manual"));
  EXPECT_EQ(first.exit, 0) << json::Compact(first.doc);
  EXPECT_EQ(again.exit, 0) << json::Compact(again.doc);
  EXPECT_EQ(other.exit, 3);
  EXPECT_EQ(other.Code(), "baseline_invalidation_conflict");
  auto refused = Tarvinex(diff(moving, "moving", movingDigest));
  // Exit 2 with code baseline_invalidated marks a refusal, apart from a failed comparison's exit
  // 1.
  EXPECT_EQ(refused.exit, 2);
  EXPECT_EQ(refused.Code(), "baseline_invalidated");
  EXPECT_FALSE(fs::exists(Artifacts() / refused.RunID()));
}

}  // namespace
}  // namespace tarvinex::browser
