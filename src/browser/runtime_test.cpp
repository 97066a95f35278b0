// The runtime against a stand-in browser that replays recorded DevTools replies in the ways a
// real browser will not on demand, and the runtime's fixed values.
#include "browser/runtime.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "browser/testing.h"
#include "testsupport/peers.h"

namespace tarvinex::browser {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string kStandIn = std::string(TARVINEX_BINARY_DIR) + "/src/browser/browser_standin";

// Baselines compare these: a change must be deliberate.
TEST(Runtime, PinnedIdentity) {
  EXPECT_EQ(kDriver, "tarvinex-devtools-pipe");
  EXPECT_EQ(kDriverVersion, "1.0.0");
  EXPECT_EQ(kCaptureAlgorithm, "element-clip-png-scale1-v1");
}

TEST(Runtime, WithoutAUsableProgram) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.Path() / "not-executable";
  std::ofstream(dir) << "#!/bin/sh\n";
  for (const std::string& path : {std::string(), std::string("browser_standin"), dir.string(), tmp.Path().string()}) {
    auto rt = NewRuntime(path);
    auto d = rt->Descriptor();
    EXPECT_FALSE(d.Available) << path;
    EXPECT_EQ(d.BrowserVersion, "unavailable");
    EXPECT_EQ(d.Reason, "supported Chrome installation is unavailable");
    localaction::BrowserRuntimeRequest req;
    req.ScratchDir = (tmp.Path() / "profile").string();
    auto got = rt->Run(base::Context::Background(), req);
    ASSERT_FALSE(got);
    const auto* e = got.error().Find<localaction::BrowserRuntimeError>();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, "browser_missing");
    EXPECT_FALSE(e->Retryable);
    EXPECT_EQ(got.error().Message(), "browser runtime: browser_missing");
    EXPECT_FALSE(fs::exists(req.ScratchDir));
  }
}

class StandIn : public ::testing::Test {
 protected:
  localaction::BrowserRuntimeRequest Request() {
    localaction::BrowserRuntimeRequest req;
    req.URL = "http://127.0.0.1:1/";
    req.Environment = {.viewport = {800, 600}, .locale = "en-US", .timezone = "UTC", .animations = "disabled",
                       .lazyLoad = "eager", .fonts = "monospace", .randomness = "fixed"};
    req.Steps = {{.id = "w", .kind = "wait.visible", .selector = "p"}};
    req.Extract = {{.id = "e", .kind = "text", .selector = "p"}};
    req.ScratchDir = (tmp_.Path() / ("run" + std::to_string(++runs_)) / ".browser-profile").string();
    return req;
  }
  static std::string Code(const base::Expected<localaction::BrowserRuntimeResponse>& r) {
    if (r) return "";
    const auto* e = r.error().Find<localaction::BrowserRuntimeError>();
    return e == nullptr ? "?" : e->Code + (e->Retryable ? "/retryable" : "");
  }
  testsupport::TempDir tmp_;
  int runs_ = 0;
};

TEST_F(StandIn, RecordedReplies) {
  struct Case {
    std::string scenario;
    std::chrono::milliseconds deadline;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"", 10000ms, ""},             // events before the reply, several messages a read
      {"split", 10000ms, ""},        // messages split across many reads
      {"errortext", 10000ms, "target_unreachable/retryable"},
      {"canceled", 10000ms, "target_unreachable/retryable"},  // ends at once, without a load event
      {"failed", 10000ms, "target_unreachable/retryable"},
      {"eof", 10000ms, "browser_action_failed/retryable"},
      {"silence", 3000ms, "execution_canceled/retryable"},
      {"hold", 3000ms, "execution_canceled/retryable"},  // ignores SIGTERM, a helper holds the pipe
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("STANDIN_SCENARIO", c.scenario.c_str());
    auto rt = NewRuntime(kStandIn);
    EXPECT_EQ(rt->Descriptor().BrowserVersion, "unknown");
    auto req = Request();
    auto [ctx, cancel] = base::Context::WithTimeout(base::Context::Background(), c.deadline);
    testing::Watcher watcher("--user-data-dir=" + req.ScratchDir);
    const auto start = std::chrono::steady_clock::now();
    auto got = rt->Run(ctx, req);
    const auto took = std::chrono::steady_clock::now() - start;
    const auto& seen = watcher.Stop();
    cancel();
    EXPECT_EQ(Code(got), c.code) << c.scenario;
    // Never waits out more than the caller's time, and the clean-up does not wait for the browser.
    EXPECT_LT(took, c.deadline < 5000ms ? c.deadline + 4000ms : c.deadline) << c.scenario;
    EXPECT_FALSE(fs::exists(req.ScratchDir)) << c.scenario;
    for (pid_t g : seen.groups) EXPECT_TRUE(testsupport::ProcessGroupGone(g)) << c.scenario;
    // The product text as the browser gave it, trimmed, a lone surrogate read as U+FFFD.
    EXPECT_EQ(rt->Descriptor().BrowserVersion, "StandIn/1.0 \xEF\xBF\xBD") << c.scenario;
    if (c.code.empty() && got) {
      EXPECT_EQ(got->Extracted, (std::map<std::string, std::string>{{"e", "a\xEF\xBF\xBD" "b"}}));
      EXPECT_TRUE(got->Artifacts.empty());
      EXPECT_TRUE(got->Checks.empty());
    }
  }
}

TEST_F(StandIn, ProfileDirectoryMustBeAbsolute) {
  auto rt = NewRuntime(kStandIn);
  auto req = Request();
  for (const std::string& dir : {std::string(), std::string("relative/.browser-profile")}) {
    req.ScratchDir = dir;
    EXPECT_EQ(Code(rt->Run(base::Context::Background(), req)), "browser_start_failed") << dir;
  }
  EXPECT_FALSE(fs::exists("relative"));
}

// Accessible names as recorded replies give them: trimmed, counted in code points, a lone
// surrogate and every byte outside UTF-8 one each; a name that is no string fails the run.
TEST_F(StandIn, RecordedAccessibleNames) {
  struct Case {
    std::string scenario;
    std::string code;
    int64_t length;
  };
  const std::vector<Case> cases = {
      {"", "", 2},
      {"ax-surrogate", "", 3},
      {"ax-invalid", "", 5},
      {"ax-number", "browser_action_failed/retryable", 0},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv env("STANDIN_SCENARIO", c.scenario.c_str());
    auto req = Request();
    req.Checks = {{.id = "n", .kind = "a11y.name", .selector = "h1"}};
    auto got = NewRuntime(kStandIn)->Run(base::Context::Background(), req);
    EXPECT_EQ(Code(got), c.code) << c.scenario;
    if (!got) continue;
    ASSERT_EQ(got->Checks.size(), 1u) << c.scenario;
    const auto& r = got->Checks.at("n");
    EXPECT_EQ(r.Kind, "a11y.name");
    EXPECT_EQ(r.Algorithm, "a11y-name-cdp-v1");
    EXPECT_EQ(r.Actual, c.length) << c.scenario;
  }
}

}  // namespace
}  // namespace tarvinex::browser
