// The engine in process against real directories: construction, capability rows, the registry,
// and the endings of both stage sequences with what they leave on disk.

#include "runbook/engine.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <functional>
#include <map>

#include "base/digest.h"
#include "runbook/state.h"
#include "runbook/testing.h"

namespace tarvinex::runbook {
namespace {

using testing::ReadAll;
using testing::World;
using testing::WriteFile;

// A tool identity with a non-blank name and version, shared by every test so that construction
// never fails on identity.
const localaction::Tool kTool{.name = "tarvinex", .version = "0.8.4", .build = "abc@2026-01-01"};

// Construction checks only identity and interface: the paths "/p" and "/s" are never opened, so
// the valid cases build although they point nowhere. The interface match is case-sensitive, as
// "CLI" shows, and a name of one space counts as blank.
TEST(EngineTest, NewEngineRefusesIdentityAndInterface) {
  struct Case {
    localaction::Tool tool;
    std::string interface;
    std::string want;  // empty: built
  };
  const Case cases[] = {
      {kTool, "cli", ""},
      {kTool, "mcp", ""},
      {kTool, "", "runbook interface must be cli or mcp"},
      {kTool, "CLI", "runbook interface must be cli or mcp"},
      {{.name = " ", .version = "1"}, "cli", "tool name and version are required"},
      {{.name = "t", .version = ""}, "cli", "tool name and version are required"},
  };
  for (const auto& c : cases) {
    auto e = NewEngine(c.tool, c.interface, "/p", "/s");
    if (c.want.empty()) {
      EXPECT_TRUE(e) << c.interface;
    } else {
      ASSERT_FALSE(e) << c.interface;
      EXPECT_EQ(e.error().Message(), c.want);
    }
  }
}

// Availability depends only on the tool id, a loadable policy and an absolute state directory.
// Every other column is fixed, and the interfaces column holds just the engine's own interface,
// "mcp" here. A missing policy file, a relative state path and an empty one all give the same
// reason.
TEST(EngineTest, CapabilityRows) {
  World w;
  struct Case {
    std::string policy, state, id;
    bool available;
  };
  const std::string missing = (w.tmp.Path() / "missing.json").string();
  const Case cases[] = {
      {w.PolicyPath(), w.stateDir.string(), "runbook.apply", true},
      {w.PolicyPath(), w.stateDir.string(), "runbook.rollback", true},
      {w.PolicyPath(), w.stateDir.string(), "runbook.other", false},
      {missing, w.stateDir.string(), "runbook.apply", false},
      {w.PolicyPath(), "relative/state", "runbook.apply", false},
      {w.PolicyPath(), "", "runbook.rollback", false},
  };
  for (const auto& c : cases) {
    auto e = NewEngine(kTool, "mcp", c.policy, c.state);
    ASSERT_TRUE(e);
    auto row = e->Capability(c.id);
    EXPECT_EQ(row.id, c.id);
    EXPECT_EQ(row.version, "v1");
    EXPECT_EQ(row.domain, "runbook");
    EXPECT_EQ(row.profile, "verification");
    EXPECT_EQ(row.interfaces, std::vector<std::string>{"mcp"});
    EXPECT_EQ(row.available, c.available) << c.policy << " " << c.state << " " << c.id;
    EXPECT_EQ(row.reason, c.available ? "" : "runbook_policy_or_state_unavailable");
  }
  // No write-root ceiling: still listed as available.
  w.policy.writeRootCeilings.clear();
  // The next engine loads a policy with no ceilings; the guard would refuse an apply with "runbook
  // write ceiling is unavailable", yet the row stays available.
  w.WritePolicy();
  EXPECT_TRUE(NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string())->Capability("runbook.apply").available);
}

// RegisteredDefinitions hands out a copy: changing the returned id and stages leaves later calls
// untouched. The marshalled form pins the one definition and its six stages in order, ending with
// the rollback stage.
TEST(EngineTest, RegisteredDefinitionsAreACopy) {
  auto defs = RegisteredDefinitions();
  ASSERT_EQ(defs.size(), 1u);
  EXPECT_EQ(json::Marshal(defs).value(),
            R"([{"id":"local.file.replace","version":"1.0.0","applyTool":"runbook.apply","rollbackTool":"runbook.rollback","stages":[{"id":"survey","action":"file.inspect@v1"},{"id":"backup","action":"file.backup@v1"},{"id":"validate","action":"file.replace.validate@v1"},{"id":"change","action":"file.replace.atomic@v1"},{"id":"verify","action":"file.digest.verify@v1"},{"id":"rollback","action":"file.rollback.restore@v1"}]}])");
  defs[0].stages.clear();
  defs[0].id = "changed";
  EXPECT_EQ(RegisteredDefinitions()[0].stages.size(), 6u);
  EXPECT_EQ(RegisteredDefinitions()[0].id, "local.file.replace");
}

TEST(EngineTest, ApplyThenRollbackRestoresBytesAndMode) {
  World w;
  // A file created under umask 077 would lose its group bit, so a 0640 mode after each replacement
  // shows the engine carries the old mode over itself.
  const mode_t old = ::umask(077);
  WriteFile(w.Target(), "old content\n", 0640);
  const base::Time now = base::Time::Now();
  auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string());
  ASSERT_TRUE(engine);
  auto applied = engine->ExecuteJSON(base::Context::Background(),
                                     w.Build(w.Apply(now, "old content\n", "new content\n")), "runbook.apply");
  auto view = applied.View();
  ASSERT_EQ(view.outcome, "passed") << applied.MarshalJSON().value_or("zero result");
  EXPECT_EQ(ReadAll(w.Target()), "new content\n");
  struct stat st {};
  ASSERT_EQ(::stat(w.Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(view.artifacts.size(), 1u);
  // The apply's only artifact is its rollback point, which the rollback names. The rollback uses
  // its own key, "key-2", so it is not answered with the apply's stored result.
  const std::string point = view.artifacts[0].artifactId;

  auto rolled = engine->ExecuteJSON(base::Context::Background(), w.Build(w.Rollback(now, point, "key-2")),
                                    "runbook.rollback");
  EXPECT_EQ(rolled.View().outcome, "passed") << rolled.MarshalJSON().value_or("zero result");
  EXPECT_EQ(ReadAll(w.Target()), "old content\n");
  ASSERT_EQ(::stat(w.Target().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(old);
}

// A clock whose Nth reading first runs an action: the seam through which a test changes the world
// between two stages. Readings of an apply that passes: 1 the start, 2/3 survey, 4 backup's
// start, 5 the point's creation, 6 backup's end, 7/8 validate, 9/10 change, 11/12 verify, 13 the
// skipped rollback, 14 the result's end.
struct ScriptedClock {
  // Every reading is this origin plus the reading's count in milliseconds, so readings increase
  // strictly unless backFrom applies.
  base::Time origin = base::Time::Now();
  int readings = 0;
  // Actions keyed by reading number; each runs before its reading's time is returned.
  std::map<int, std::function<void()>> at;
  std::optional<int> backFrom;  // from this reading on, an hour earlier
  // The lambda captures this, so the ScriptedClock must outlive any engine given the function.
  // With backFrom = 3, reading 2 is origin + 2 ms but reading 3 is origin + 3 ms − 1 h, earlier
  // than reading 2.
  Clock Fn() {
    return [this] {
      ++readings;
      if (auto it = at.find(readings); it != at.end()) it->second();
      base::Time t = origin.Add(std::chrono::milliseconds(readings));
      if (backFrom && readings >= *backFrom) t = t.Add(-std::chrono::hours(1));
      return t;
    };
  }
};

// Writes to files fail past `bytes` until the guard ends (a full disk that root cannot bypass).
class FileSizeLimit {
 public:
  // Lowers only the soft file-size limit, keeping the hard one so the destructor can raise it
  // back. SIGXFSZ is ignored, so an oversized write fails with an error instead of ending the test
  // process.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    prev_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit lim{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Restores the limit before the handler, so no write can raise SIGXFSZ once the old handler is
  // back.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, prev_);
  }

 private:
  rlimit old_{};
  void (*prev_)(int) = nullptr;
};

// Joins the stage statuses in order with commas, e.g. "passed,blocked,skipped".
std::string statuses(const localaction::ResultView& v) {
  std::string out;
  for (const auto& s : v.stages) out += (out.empty() ? "" : ",") + s.status;
  return out;
}

// "none", "unconsumed" or "consumed" for the only point under the state directory.
std::string pointState(const World& w) {
  const auto dir = w.stateDir / "rollback";
  if (!std::filesystem::exists(dir)) return "none";
  std::string state = "none";
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    // Only .json entries count; if several existed, the last one iterated would decide.
    if (e.path().extension() != ".json") continue;
    // A point counts as consumed once "consumedAt" appears anywhere in its file.
    state = ReadAll(e.path()).find("consumedAt") == std::string::npos ? "unconsumed" : "consumed";
  }
  return state;
}

// Each case hooks readings from the apply timeline above to change the world between stages. It
// then checks the outcome, the one diagnostic code, the stage statuses, the "runbook.completed"
// assertion, the artifact, the point's state and the target's final bytes.
TEST(EngineTest, ApplyEndingsThroughTheClock) {
  struct Case {
    std::string name;
    std::function<void(World&, ScriptedClock&, std::optional<FileSizeLimit>&)> setup;
    std::string outcome, code, stages, completed;  // completed: the assertion's actual, or empty
    bool artifact;
    std::string point, file;
  };
  const std::string oldBytes = "old bytes\n";
  // 5000 bytes, so a 1000-byte file limit stops the replacement, while the 10-byte old content
  // stays writable.
  const std::string newBytes(5000, 'n');
  // Returns an action that keeps the World by reference and the bytes by value, and rewrites the
  // target with mode 0640.
  auto overwrite = [](World& w, std::string bytes) { return [&w, bytes] { WriteFile(w.Target(), bytes, 0640); }; };
  const std::vector<Case> cases = {
      {"passed", [](World&, ScriptedClock&, auto&) {}, "passed", "", "passed,passed,passed,passed,passed,skipped",
       "completed", true, "unconsumed", newBytes},
      {"clock stepped back", [](World&, ScriptedClock& c, auto&) { c.backFrom = 3; }, "passed", "",
       "passed,passed,passed,passed,passed,skipped", "completed", true, "unconsumed", newBytes},
      {"target changed after survey",
       [&](World& w, ScriptedClock& c, auto&) { c.at[7] = overwrite(w, "another writer"); }, "failed", "target_changed",
       "passed,passed,passed,failed,skipped,skipped", "target_changed", true, "consumed", "another writer"},
      {"backup not saved",
       [](World&, ScriptedClock& c, std::optional<FileSizeLimit>& lim) {
         // A 4-byte limit from backup's start until its end: the point cannot be saved, so nothing
         // after survey runs and no point or artifact is left.
         c.at[4] = [&lim] { lim.emplace(4); };
         c.at[6] = [&lim] { lim.reset(); };
       },
       "blocked", "backup_unavailable", "passed,blocked,skipped,skipped,skipped,skipped", "", false, "none", oldBytes},
      {"replacement failed",
       [](World&, ScriptedClock& c, std::optional<FileSizeLimit>& lim) {
         // The 1000-byte limit during the change stops the 5000 new bytes; the old bytes remain,
         // and the point is marked consumed.
         c.at[9] = [&lim] { lim.emplace(1000); };
         c.at[10] = [&lim] { lim.reset(); };
       },
       "blocked", "change_failed", "passed,passed,passed,blocked,skipped,skipped", "", true, "consumed", oldBytes},
      {"verify failed, rolled back",
       [&](World& w, ScriptedClock& c, auto&) {
         // Verify sees "tampered" and fails. Reading 13, the rollback stage's start, puts the
         // applied bytes back, and the rollback then restores the old content.
         c.at[11] = overwrite(w, "tampered");
         c.at[13] = overwrite(w, newBytes);
       },
       "failed", "change_failed_rolled_back", "passed,passed,passed,passed,failed,passed", "rolled_back", true,
       "consumed", oldBytes},
      {"verify failed, rollback failed", [&](World& w, ScriptedClock& c, auto&) { c.at[11] = overwrite(w, "tampered"); },
       "blocked", "rollback_failed", "passed,passed,passed,passed,failed,blocked", "", true, "unconsumed", "tampered"},
  };
  for (const auto& c : cases) {
    World w;
    WriteFile(w.Target(), oldBytes, 0640);
    ScriptedClock clock;
    std::optional<FileSizeLimit> limit;
    c.setup(w, clock, limit);
    auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string(), clock.Fn());
    ASSERT_TRUE(engine);
    auto result = engine->ExecuteJSON(base::Context::Background(), w.Build(w.Apply(clock.origin, oldBytes, newBytes)),
                                      "runbook.apply");
    // Drops any limit still in force, in case a case's reset reading was never reached.
    limit.reset();
    ASSERT_TRUE(result.MarshalJSON()) << c.name;
    auto v = result.View();
    EXPECT_EQ(v.outcome, c.outcome) << c.name;
    if (c.code.empty()) {
      EXPECT_TRUE(v.diagnostics.empty()) << c.name;
    } else {
      ASSERT_EQ(v.diagnostics.size(), 1u) << c.name;
      EXPECT_EQ(v.diagnostics[0].code, c.code) << c.name;
    }
    EXPECT_EQ(statuses(v), c.stages) << c.name;
    ASSERT_EQ(v.stages.size(), 6u);
    for (const auto& s : v.stages) {
      EXPECT_LE(s.startedAt, s.endedAt) << c.name << " " << s.id;
      // Each stage's input digest is the digest of the request digest, a NUL byte and the stage
      // id, so one request gives each stage a different digest.
      EXPECT_EQ(s.inputDigest, base::DigestBytes(World::RequestDigest(w.Apply(clock.origin, oldBytes, newBytes)) +
                                                 std::string(1, '\0') + s.id));
    }
    EXPECT_LE(v.startedAt, v.endedAt) << c.name;
    if (c.completed.empty()) {
      EXPECT_TRUE(v.assertions.empty()) << c.name;
    } else {
      ASSERT_FALSE(v.assertions.empty()) << c.name;
      EXPECT_EQ(v.assertions[0].id, "runbook.completed");
      EXPECT_EQ(v.assertions[0].actual.text, c.completed) << c.name;
    }
    EXPECT_EQ(v.artifacts.size(), c.artifact ? 1u : 0u) << c.name;
    EXPECT_EQ(pointState(w), c.point) << c.name;
    EXPECT_EQ(ReadAll(w.Target()), c.file) << c.name;
  }
}

// Each case first applies with the system clock, then rolls back under the scripted clock. The old
// content is 3000 bytes, so the 100-byte and 10-byte limits stop its restoration or later writes.
TEST(EngineTest, RollbackEndingsThroughTheClock) {
  struct Case {
    std::string name;
    std::function<void(World&, ScriptedClock&, std::optional<FileSizeLimit>&)> setup;
    std::string outcome, code, stages;
    std::string point, file;
  };
  const std::string oldBytes(3000, 'o');
  const std::string newBytes = "new";
  // Readings of a rollback: 1 the start, 2/3 survey, 4/5 validate, 6/7 change, 8 verify's start,
  // 9 the consumption, 10 verify's end.
  const std::vector<Case> cases = {
      {"passed", [](World&, ScriptedClock&, auto&) {}, "passed", "", "passed,passed,passed,passed", "consumed", oldBytes},
      {"replacement failed",
       [](World&, ScriptedClock& c, std::optional<FileSizeLimit>& lim) {
         // The limit during the change stops the 3000-byte restoration. Only three stages are
         // reported, "new" stays and the point stays unconsumed.
         c.at[6] = [&lim] { lim.emplace(100); };
         c.at[7] = [&lim] { lim.reset(); };
       },
       "blocked", "rollback_change_failed", "passed,passed,blocked", "unconsumed", newBytes},
      {"content after the replacement",
       [](World& w, ScriptedClock& c, auto&) { c.at[8] = [&w] { WriteFile(w.Target(), "tampered", 0640); }; },
       "blocked", "rollback_verify_failed", "passed,passed,passed,blocked", "unconsumed", "tampered"},
      {"consumption not committed",
       [](World&, ScriptedClock& c, std::optional<FileSizeLimit>& lim) {
         // A 10-byte limit across verify stops the consumption written at reading 9. The old bytes
         // are already back, but the point stays unconsumed and the outcome is blocked.
         c.at[8] = [&lim] { lim.emplace(10); };
         c.at[10] = [&lim] { lim.reset(); };
       },
       "blocked", "rollback_state_failed", "passed,passed,passed,blocked", "unconsumed", oldBytes},
  };
  for (const auto& c : cases) {
    World w;
    WriteFile(w.Target(), oldBytes, 0640);
    const base::Time now = base::Time::Now();
    auto first = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string());
    auto applied = first->ExecuteJSON(base::Context::Background(), w.Build(w.Apply(now, oldBytes, newBytes)), "runbook.apply");
    ASSERT_EQ(applied.Outcome(), "passed") << c.name;
    ScriptedClock clock;
    std::optional<FileSizeLimit> limit;
    c.setup(w, clock, limit);
    auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string(), clock.Fn());
    auto result = engine->ExecuteJSON(
        base::Context::Background(), w.Build(w.Rollback(clock.origin, applied.View().artifacts[0].artifactId, "key-2")),
        "runbook.rollback");
    limit.reset();
    ASSERT_TRUE(result.MarshalJSON()) << c.name;
    auto v = result.View();
    EXPECT_EQ(v.outcome, c.outcome) << c.name;
    if (!c.code.empty()) {
      ASSERT_EQ(v.diagnostics.size(), 1u) << c.name;
      EXPECT_EQ(v.diagnostics[0].code, c.code) << c.name;
    }
    EXPECT_EQ(statuses(v), c.stages) << c.name;
    // A rollback never reports an artifact, whatever its ending.
    EXPECT_TRUE(v.artifacts.empty());
    EXPECT_EQ(pointState(w), c.point) << c.name;
    EXPECT_EQ(ReadAll(w.Target()), c.file) << c.name;
  }
}

// A context cancelled before the call blocks the first stage of both tools, and the target is
// never touched. The rollback reports just its survey, so "rb-1" never has to exist.
TEST(EngineTest, CancelledBeforeTheSurvey) {
  World w;
  WriteFile(w.Target(), "old", 0600);
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  cancel();
  auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string());
  const base::Time now = base::Time::Now();
  auto applied = engine->ExecuteJSON(ctx, w.Build(w.Apply(now, "old", "new")), "runbook.apply").View();
  EXPECT_EQ(applied.outcome, "blocked");
  EXPECT_EQ(applied.diagnostics[0].code, "survey_blocked");
  EXPECT_EQ(applied.stages[0].diagnostics[0].code, "stage_blocked");
  EXPECT_EQ(statuses(applied), "blocked,skipped,skipped,skipped,skipped,skipped");
  auto rolled = engine->ExecuteJSON(ctx, w.Build(w.Rollback(now, "rb-1", "key-2")), "runbook.rollback").View();
  EXPECT_EQ(rolled.outcome, "blocked");
  EXPECT_EQ(rolled.diagnostics[0].code, "survey_blocked");
  EXPECT_EQ(rolled.diagnostics[0].message, "rollback survey was interrupted");
  EXPECT_EQ(statuses(rolled), "blocked");
  EXPECT_EQ(ReadAll(w.Target()), "old");
}

TEST(EngineTest, RecordNotCommittedKeepsTheStagesThatNameThePoint) {
  World w;
  WriteFile(w.Target(), "old", 0600);
  ScriptedClock clock;
  // Reading 14 makes the result; a directory at the record's name then fails its rename.
  const std::string hex = base::DigestBytes("key-1").substr(7);
  // The non-empty directory "x" keeps a plain file from replacing the record's name.
  clock.at[14] = [&] { std::filesystem::create_directories(w.stateDir / "idempotency" / (hex + ".json") / "x"); };
  auto engine = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string(), clock.Fn());
  const std::string request = w.Build(w.Apply(clock.origin, "old", "new"));
  auto v = engine->ExecuteJSON(base::Context::Background(), request, "runbook.apply").View();
  EXPECT_EQ(v.outcome, "blocked");
  ASSERT_EQ(v.diagnostics.size(), 1u);
  EXPECT_EQ(v.diagnostics[0].code, "idempotency_commit_failed");
  EXPECT_EQ(v.diagnostics[0].message, "runbook idempotency result could not be committed");
  // The blocked result drops provenance metadata but keeps the target, stages and artifact, so the
  // point still appears where the backup stage names it.
  EXPECT_TRUE(v.provenance.metadata.empty());
  EXPECT_EQ(v.target.kind, "runbook-target");
  ASSERT_EQ(v.stages.size(), 6u);
  ASSERT_EQ(v.artifacts.size(), 1u);
  EXPECT_EQ(v.stages[1].rollbackPoint, v.artifacts[0].artifactId);
  EXPECT_EQ(ReadAll(w.Target()), "new");
  // The audit record was written; the key stays in progress.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.stateDir / "audit"), {}), 1);
  // With the blocking directory gone, the same request is refused as in progress: it is neither
  // run again nor replayed.
  std::filesystem::remove_all(w.stateDir / "idempotency" / (hex + ".json"));
  auto again = NewEngine(kTool, "cli", w.PolicyPath(), w.stateDir.string())
                   ->ExecuteJSON(base::Context::Background(), request, "runbook.apply")
                   .View();
  EXPECT_EQ(again.diagnostics[0].code, "idempotency_in_progress");
}

}  // namespace
}  // namespace tarvinex::runbook
