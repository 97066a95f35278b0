// The runbook commands through the installed program on real directories, and the builder the
// capability report and the agent server share.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "base/process.h"
#include "cli/runtime.h"
#include "json/reader.h"
#include "localaction/result.h"
#include "runbook/testing.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using runbook::testing::ReadAll;
using runbook::testing::Request;
using runbook::testing::World;
using runbook::testing::WriteFile;

// The built program under test; every case runs it as a separate process, so the tests cover the
// argument parsing, the exit code and the JSON on standard output.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// One finished run. exitCode stays -1 when the process could not be started or reported no exit
// code.
struct Answer {
  int exitCode = -1;
  std::string out;
  std::string err;
  // Left default-constructed when standard output does not decode as a result, so the checks on it
  // then fail rather than crash.
  localaction::ResultView view;
};

// One `tarvinex runbook <verb> FILE` over the world's policy and state directory.
Answer run(const World& w, std::string_view verb, const std::string& request, std::string_view file = "req.json") {
  // The request is written to a file under the world's temporary directory and passed by path, not
  // through standard input.
  const fs::path path = w.tmp.Path() / file;
  WriteFile(path, request);
  base::ProcessOptions spec;
  spec.path = kProgram;
  spec.argv = {kProgram, "--execution-policy", w.PolicyPath(), "--runbook-state-dir", w.stateDir.string(), "runbook",
               std::string(verb), path.string()};
  spec.timeout = std::chrono::seconds(60);
  auto r = base::RunProcess(base::Context::Background(), spec);
  Answer a;
  // A failed launch returns the Answer with exitCode -1 and empty output.
  if (!r || !r->exitCode) return a;
  a.exitCode = *r->exitCode;
  a.out = r->stdoutData;
  a.err = r->stderrData;
  if (auto decoded = localaction::DecodeResult(a.out); decoded) a.view = decoded->View();
  return a;
}

// The stage statuses in order, joined by commas, e.g. three stages passed, failed, skipped give
// "passed,failed,skipped"; no stages give "".
std::string statuses(const localaction::ResultView& v) {
  std::string out;
  for (const auto& s : v.stages) out += (out.empty() ? "" : ",") + s.status;
  return out;
}

// Only the first diagnostic's code is compared; a result without diagnostics gives "".
std::string code(const localaction::ResultView& v) { return v.diagnostics.empty() ? "" : v.diagnostics[0].code; }

// Counts only direct entries whose extension equals ext; a directory that was never created counts
// 0.
size_t count(const fs::path& dir, std::string_view ext) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  // The bool comparison adds 1 or 0.
  for (const auto& e : fs::directory_iterator(dir)) n += e.path().extension() == ext;
  return n;
}

// lstat, so a symbolic link reports its own mode rather than its target's; 0 when the path cannot
// be examined.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  // Keeps only the permission, set-id and sticky bits, e.g. a regular file's 0100640 gives 0640.
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Each case gets a fresh World whose target holds "old\n" at mode 0640 and an apply request from
// "old\n" to "new". The setup then bends the world or the request.
TEST(RunbookCommands, ApplyEndingsOnRealDirectories) {
  const std::string oldBytes = "old\n";
  struct Case {
    std::string name;
    std::function<void(World&, Request&)> setup;  // the target holds oldBytes first
    int exit;
    std::string code, stages;
    // artifacts counts the result's artifacts; points counts rollback records in the state
    // directory.
    size_t artifacts, points;
    // "*" skips the content and mode check entirely, for cases where the target is no longer a
    // plain small file.
    std::string file;  // what the target holds afterwards; empty: unchanged
  };
  const std::vector<Case> cases = {
      {"passed", [](World&, Request&) {}, 0, "", "passed,passed,passed,passed,passed,skipped", 1, 1, "new"},
      {"precondition", [](World&, Request& r) { r.expectedSha256 = base::DigestBytes("other"); }, 1,
       "precondition_failed", "passed,passed,failed,skipped,skipped,skipped", 1, 1, ""},
      {"target is a link",
       [](World& w, Request&) {
         // The target becomes a link to a file that is still inside the root. The relative
         // "../real.txt" resolves from the target's directory to root/real.txt.
         fs::rename(w.Target(), w.root / "real.txt");
         fs::create_symlink("../real.txt", w.Target());
       },
       2, "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, ""},
      {"target is a directory",
       [](World& w, Request&) {
         fs::remove(w.Target());
         fs::create_directory(w.Target());
       },
       2, "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, "*"},
      {"target too large", [](World& w, Request&) { WriteFile(w.Target(), std::string(4194305, 'x'), 0640); }, 2,
       "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, "*"},
      {"target missing", [](World&, Request& r) { r.path = "conf/none.txt"; }, 2, "target_unavailable",
       "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, ""},
      {"path leaves the root through a link",
       [](World& w, Request& r) {
         // The file outside the root holds the same "old\n", so the request's digest would match.
         // The refusal comes only from where the link leads.
         fs::create_directories(w.tmp.Path() / "outside");
         WriteFile(w.tmp.Path() / "outside" / "app.txt", "old\n");
         fs::create_directory_symlink(w.tmp.Path() / "outside", w.root / "out");
         r.path = "out/app.txt";
       },
       2, "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, ""},
      {"link inside the root is followed",
       [](World& w, Request& r) {
         // The link stays inside the root, so the apply succeeds through it and the real target
         // changes.
         fs::create_directory_symlink("conf", w.root / "alias");
         r.path = "alias/app.txt";
       },
       0, "", "passed,passed,passed,passed,passed,skipped", 1, 1, "new"},
      {"NUL in the root", [](World& w, Request& r) { r.root = w.root.string() + "\\u0000/x"; }, 2,
       "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, ""},
      {"root outside the grant's write roots",
       [](World& w, Request& r) {
         // The other root sits under the ceiling and holds a matching file, yet is still refused.
         // The grant's own write roots are checked, not only the ceiling.
         fs::create_directories(w.ceiling / "other" / "conf");
         WriteFile(w.ceiling / "other" / "conf" / "app.txt", "old\n");
         r.root = (w.ceiling / "other").string();
       },
       2, "target_unavailable", "blocked,skipped,skipped,skipped,skipped,skipped", 0, 0, ""},
  };
  for (const auto& c : cases) {
    World w;
    // With umask 077 a file made with default permissions would be 0600 at most. The 0640 check
    // below therefore shows the replaced target kept its own mode.
    const mode_t old = ::umask(077);
    WriteFile(w.Target(), oldBytes, 0640);
    Request r = w.Apply(base::Time::Now(), oldBytes, "new");
    c.setup(w, r);
    // Snapshot taken after setup, since setup may replace or remove the target.
    const std::string before = fs::is_regular_file(w.Target()) ? ReadAll(w.Target()) : "";
    Answer a = run(w, "apply", w.Build(r));
    ::umask(old);
    EXPECT_EQ(a.exitCode, c.exit) << c.name << ": " << a.err << a.out;
    EXPECT_EQ(code(a.view), c.code) << c.name;
    EXPECT_EQ(statuses(a.view), c.stages) << c.name;
    EXPECT_EQ(a.view.artifacts.size(), c.artifacts) << c.name;
    EXPECT_EQ(count(w.stateDir / "rollback", ".json"), c.points) << c.name;
    // Every case, blocked ones included, leaves exactly one audit record.
    EXPECT_EQ(count(w.stateDir / "audit", ".json"), 1u) << c.name;
    // symlink_status does not follow links, so a target that became a link or a directory skips
    // the content check.
    if (c.file != "*" && fs::is_regular_file(fs::symlink_status(w.Target()))) {
      EXPECT_EQ(ReadAll(w.Target()), c.file.empty() ? before : c.file) << c.name;
      EXPECT_EQ(modeOf(w.Target()), 0640u) << c.name;
    }
    if (c.exit == 0) {
      ASSERT_EQ(a.view.assertions.size(), 2u);
      EXPECT_EQ(a.view.assertions[0].id, "runbook.completed");
      EXPECT_EQ(a.view.assertions[1].id, "target.digest");
      const auto& art = a.view.artifacts[0];
      EXPECT_EQ(art.kind, "runbook-rollback-point");
      // The storage reference is built from the artifact's own id under the rollback area.
      EXPECT_EQ(art.storageRef, "runbook-state://rollback/" + art.artifactId);
      // The rollback artifact records the digest of the content before the change.
      EXPECT_EQ(art.sha256, base::DigestBytes(oldBytes));
      EXPECT_EQ(art.producer.action, "runbook.apply@v1");
      EXPECT_EQ(a.view.provenance.metadata.at("runbook"), "local.file.replace@1.0.0");
      EXPECT_EQ(a.view.environment.size(), 2u);
      // The target id is the digest of the root, one NUL byte, then the relative path.
      EXPECT_EQ(a.view.target.id, base::DigestBytes(r.root + std::string(1, '\0') + r.path));
    }
  }
}

// The steps share one World and run in order. Each expects the target content left by the steps
// before it.
TEST(RunbookCommands, ReplayRollbackAndItsEndings) {
  World w;
  const mode_t old = ::umask(077);
  WriteFile(w.Target(), "old\n", 0640);
  const base::Time now = base::Time::Now();
  const std::string request = w.Build(w.Apply(now, "old\n", "new\n"));
  // The first apply must succeed; its rollback point is used by every rollback step below.
  Answer first = run(w, "apply", request);
  ASSERT_EQ(first.exitCode, 0) << first.err << first.out;
  // The same request again, even as another invocation: the first answer byte for byte, no audit.
  Answer again = run(w, "apply", request);
  EXPECT_EQ(again.out, first.out);
  // Same time, content and idempotency key, only the invocation id differs. It still replays, so
  // the invocation id is not part of what a replay compares.
  Request other = w.Apply(now, "old\n", "new\n");
  other.invocationId = "inv-other";
  Answer replayed = run(w, "apply", w.Build(other));
  EXPECT_EQ(replayed.out, first.out);
  // Replays add no audit record; only the first apply wrote one.
  EXPECT_EQ(count(w.stateDir / "audit", ".json"), 1u);
  // The same key for other content is a conflict.
  Answer conflict = run(w, "apply", w.Build(w.Apply(now, "old\n", "other\n")));
  EXPECT_EQ(conflict.exitCode, 3);
  EXPECT_EQ(code(conflict.view), "idempotency_conflict");

  const std::string point = first.view.artifacts[0].artifactId;
  struct Step {
    std::string name;
    Request request;
    std::function<void()> before;
    int exit;
    std::string code, stages, file;
  };
  // A rollback whose request and grant name project p2, against a point made under the world's own
  // project.
  Request otherProject = w.Rollback(now, point, "key-p");
  otherProject.projectId = otherProject.grant.projectId = "p2";
  const std::vector<Step> steps = {
      {"missing point", w.Rollback(now, "rb-" + std::string(32, '0'), "key-m"), [] {}, 2, "rollback_point_unavailable",
       "blocked", "new\n"},
      {"another project's point", otherProject, [] {}, 2, "rollback_point_unavailable", "blocked", "new\n"},
      {"target no longer holds the change", w.Rollback(now, point, "key-c"), [&] { WriteFile(w.Target(), "edited", 0640); },
       1, "rollback_precondition_failed", "passed,failed", "edited"},
      {"restores", w.Rollback(now, point, "key-r"), [&] { WriteFile(w.Target(), "new\n", 0640); }, 0, "",
       "passed,passed,passed,passed", "old\n"},
      {"second rollback under a new key", w.Rollback(now, point, "key-s"), [] {}, 3, "rollback_point_consumed", "failed",
       "old\n"},
  };
  for (const auto& s : steps) {
    // before runs first, so the target holds the content the step needs when the rollback reads
    // it.
    s.before();
    Answer a = run(w, "rollback", w.Build(s.request));
    EXPECT_EQ(a.exitCode, s.exit) << s.name << ": " << a.err << a.out;
    EXPECT_EQ(code(a.view), s.code) << s.name;
    EXPECT_EQ(statuses(a.view), s.stages) << s.name;
    // Rollbacks, failed or successful, report no artifacts.
    EXPECT_TRUE(a.view.artifacts.empty()) << s.name;
    EXPECT_EQ(ReadAll(w.Target()), s.file) << s.name;
    EXPECT_EQ(modeOf(w.Target()), 0640u) << s.name;
  }
  // A stored failure replays the same way.
  Answer failedAgain = run(w, "rollback", w.Build(w.Rollback(now, point, "key-c")));
  EXPECT_EQ(failedAgain.exitCode, 1);
  EXPECT_EQ(code(failedAgain.view), "rollback_precondition_failed");
  EXPECT_EQ(ReadAll(w.Target()), "old\n");
  // Consumption kept the content.
  EXPECT_EQ(ReadAll(w.stateDir / "rollback" / (point + ".bin")), "old\n");
  ::umask(old);
}

TEST(RunbookCommands, RefusedBeforeTheGuardAccepts) {
  World w;
  // Unparseable input still yields a full result document with placeholder spec, target and
  // provenance.
  Answer a = run(w, "apply", "not json");
  EXPECT_EQ(a.exitCode, 3);
  EXPECT_EQ(code(a.view), "invalid_runbook_request");
  EXPECT_EQ(a.view.spec.id, "invalid");
  EXPECT_EQ(a.view.spec.version, "0.0.0");
  EXPECT_EQ(a.view.spec.actionId, "runbook.apply");
  EXPECT_EQ(a.view.target.kind, "request");
  // With no parsed request, the target id is the digest of the raw input bytes.
  EXPECT_EQ(a.view.target.id, base::DigestBytes("not json"));
  EXPECT_EQ(a.view.provenance.source, "runbook-request");
  // No ceiling in the policy: blocked, and nothing is written.
  w.policy.writeRootCeilings.clear();
  w.WritePolicy();
  WriteFile(w.Target(), "old");
  Answer b = run(w, "apply", w.Build(w.Apply(base::Time::Now(), "old", "new")));
  EXPECT_EQ(b.exitCode, 2);
  EXPECT_EQ(code(b.view), "runbook_authorization_blocked");
  EXPECT_EQ(b.view.diagnostics[0].message, "runbook write ceiling is unavailable");
  // A blocked authorization leaves the state directory uncreated.
  EXPECT_FALSE(fs::exists(w.stateDir));
  // One argument exactly.
  base::ProcessOptions spec;
  spec.path = kProgram;
  // rollback with no file argument: exit 3 and nothing on standard output, only standard error.
  spec.argv = {kProgram, "runbook", "rollback"};
  auto r = base::RunProcess(base::Context::Background(), spec);
  ASSERT_TRUE(r && r->exitCode);
  EXPECT_EQ(*r->exitCode, 3);
  EXPECT_EQ(r->stdoutData, "");
}

TEST(RunbookCommands, LostRollbackPointIsReported) {
  World w;
  // Mode 0600 here, so the later rollback must restore a file whose mode differs from the other
  // tests.
  WriteFile(w.Target(), "old", 0600);
  const base::Time now = base::Time::Now();
  const std::string request = w.Build(w.Apply(now, "old", "new"));
  // A directory at the audit record's name makes its rename fail after the file changed.
  fs::create_directories(w.stateDir / "audit" / (base::DigestBytes(request).substr(7) + ".json") / "x");
  ::chmod(w.stateDir.c_str(), 0700);
  ::chmod((w.stateDir / "audit").c_str(), 0700);
  Answer a = run(w, "apply", request);
  EXPECT_EQ(a.exitCode, 2) << a.err << a.out;
  EXPECT_EQ(code(a.view), "audit_write_failed");
  EXPECT_EQ(a.view.diagnostics[0].message, "runbook audit could not be committed");
  EXPECT_EQ(ReadAll(w.Target()), "new");
  ASSERT_EQ(a.view.artifacts.size(), 1u);
  ASSERT_EQ(a.view.stages.size(), 6u);
  const std::string point = a.view.artifacts[0].artifactId;
  // The second stage names the rollback point even though the audit commit failed, so the change
  // can still be undone.
  EXPECT_EQ(a.view.stages[1].rollbackPoint, point);
  // The key stays in progress; the reported point undoes the change.
  Answer again = run(w, "apply", request);
  EXPECT_EQ(again.exitCode, 2);
  EXPECT_EQ(code(again.view), "idempotency_in_progress");
  // The rollback runs under a new key, since the apply key stays blocked.
  Answer rolled = run(w, "rollback", w.Build(w.Rollback(now, point, "key-2")));
  EXPECT_EQ(rolled.exitCode, 0) << rolled.err << rolled.out;
  EXPECT_EQ(ReadAll(w.Target()), "old");
}

// Eight processes start the same request at once: one runs it, the others answer in progress or
// replay its answer; never a conflict, one point and one audit record per round.
TEST(RunbookCommands, EightProcessesOneKey) {
  World w;
  // Each round uses its own file and key, so the record counts grow by one per round.
  for (int round = 0; round < 20; ++round) {
    const std::string name = "round-" + std::to_string(round) + ".txt";
    WriteFile(w.root / "conf" / name, "old");
    Request r = w.Apply(base::Time::Now(), "old", "new");
    r.path = "conf/" + name;
    r.idempotencyKey = "key-round-" + std::to_string(round);
    const std::string request = w.Build(r);
    // All eight processes read the same request file.
    WriteFile(w.tmp.Path() / "race.json", request);
    std::vector<Answer> answers(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
      // i is copied into each thread; each writes only its own slot of answers, so the vector
      // needs no lock.
      threads.emplace_back([&, i] {
        base::ProcessOptions spec;
        spec.path = kProgram;
        spec.argv = {kProgram, "--execution-policy", w.PolicyPath(), "--runbook-state-dir", w.stateDir.string(),
                     "runbook", "apply", (w.tmp.Path() / "race.json").string()};
        spec.timeout = std::chrono::seconds(60);
        auto res = base::RunProcess(base::Context::Background(), spec);
        // Only the exit code and output are kept. A process that did not finish leaves exitCode
        // -1, which fails the exit-code check below.
        if (res && res->exitCode) answers[i] = Answer{.exitCode = *res->exitCode, .out = res->stdoutData};
      });
    }
    for (auto& t : threads) t.join();
    std::string winner;
    for (const auto& a : answers) {
      // Any successful answer serves as the reference; the loop below checks that every success
      // matches it.
      if (a.exitCode == 0) winner = a.out;
    }
    // At least one process must have run or replayed the request.
    ASSERT_FALSE(winner.empty()) << "round " << round;
    for (const auto& a : answers) {
      if (a.exitCode == 0) {
        EXPECT_EQ(a.out, winner) << "round " << round;
      } else {
        // Every non-winner must be "in progress"; a conflict or any other ending fails here.
        EXPECT_EQ(a.exitCode, 2) << "round " << round << ": " << a.out;
        EXPECT_NE(a.out.find("idempotency_in_progress"), std::string::npos) << a.out;
      }
    }
    // Cumulative over rounds: after round k there are k+1 points and records.
    EXPECT_EQ(count(w.stateDir / "rollback", ".json"), size_t(round + 1));
    EXPECT_EQ(count(w.stateDir / "audit", ".json"), size_t(round + 1));
    EXPECT_EQ(ReadAll(w.root / "conf" / name), "new");
  }
}

TEST(RunbookBuilder, EngineFromTheRootFlags) {
  World w;
  // A runtime with no streams; building an engine needs only the two paths.
  CommandRuntime rt;
  rt.policyPath = w.PolicyPath();
  rt.runbookStateDir = w.stateDir.string();
  auto engine = rt.RunbookEngine("cli");
  ASSERT_TRUE(engine) << engine.error().Message();
  auto row = engine->Capability("runbook.rollback");
  EXPECT_TRUE(row.available);
  // The row lists only the interface the engine was built for.
  EXPECT_EQ(row.interfaces, std::vector<std::string>{"cli"});
  // The builder reads nothing and creates nothing.
  EXPECT_FALSE(std::filesystem::exists(w.stateDir));
  // A relative state directory still yields an engine, but its rows report the commands
  // unavailable.
  rt.runbookStateDir = "relative";
  EXPECT_FALSE(rt.RunbookEngine("mcp")->Capability("runbook.apply").available);
  // Only "cli" and "mcp" are accepted as interfaces.
  auto bad = rt.RunbookEngine("http");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "runbook interface must be cli or mcp");
}

}  // namespace
}  // namespace tarvinex::cli
