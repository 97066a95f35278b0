// Crash consistency of runbook apply and rollback: the program is killed (strace injects SIGKILL)
// on entry to its Nth call of each system call that writes, names or removes a file, for every N
// at which it makes such a call; what is left on disk must always be a consistent state.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <set>
#include <thread>

#include "base/process.h"
#include "localaction/result.h"
#include "runbook/engine.h"
#include "runbook/state.h"
#include "runbook/testing.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using runbook::testing::ReadAll;
using runbook::testing::World;
using runbook::testing::WriteFile;

// Path of the built program, which strace starts for every traced or killed run.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
// Only these system calls are traced; diskCalls counts positions among them and every kill lands
// on one of them.
const std::vector<std::string> kCalls = {"openat", "write", "fsync", "fdatasync", "rename",
                                         "renameat", "renameat2", "linkat", "unlinkat"};
const std::string kOld = "old bytes\n";
const std::string kNew = "new bytes\n";

// The policy and state-dir flags precede the runbook subcommand, so each run uses the world's own
// state directory.
std::vector<std::string> programArgs(const World& w, std::string_view verb, const fs::path& request) {
  return {kProgram, "--execution-policy", w.PolicyPath(), "--runbook-state-dir", w.stateDir.string(), "runbook",
          std::string(verb), request.string()};
}

// A process that fails to start yields a default ProcessResult, whose empty exitCode the callers'
// ASSERT_TRUE checks catch.
base::ProcessResult runArgs(std::vector<std::string> argv) {
  base::ProcessOptions spec;
  spec.path = argv[0];
  spec.argv = std::move(argv);
  spec.timeout = std::chrono::seconds(60);
  auto r = base::RunProcess(base::Context::Background(), spec);
  return r ? *r : base::ProcessResult{};
}

// The runs around a kill go through the engine in this process: the same code as the program,
// without a process start each.
base::ProcessResult runProgram(const World& w, std::string_view verb, const std::string& request, std::string_view) {
  auto engine = runbook::NewEngine({.name = "tarvinex", .version = "0.0.0"}, "cli", w.PolicyPath(), w.stateDir.string());
  base::ProcessResult r;
  if (!engine) return r;
  auto result = engine->ExecuteJSON(base::Context::Background(), request, "runbook." + std::string(verb));
  r.exitCode = result.ExitCode();
  r.stdoutData = result.MarshalJSON().value_or("");
  return r;
}

// Which calls of the program touch the disk, as "name" → the 1-based positions among all calls of
// that name: every write, flush, rename, link and unlink, and the opens that create or write.
std::map<std::string, std::vector<int>> diskCalls(const World& w, std::string_view verb, const fs::path& request) {
  const fs::path log = w.tmp.Path() / "calls.log";
  std::string trace;
  for (const auto& c : kCalls) trace += (trace.empty() ? "" : ",") + c;
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", log.string(), "-e",
                                   "trace=" + trace};
  for (auto& a : programArgs(w, verb, request)) argv.push_back(a);
  runArgs(argv);
  std::map<std::string, std::vector<int>> out;
  std::map<std::string, int> seen;
  std::istringstream lines(ReadAll(log));
  // strace -f may prefix a line with "[pid N] " or "N "; resumed lines start with "<..." and do
  // not match, so an interrupted call is counted once.
  const std::regex call(R"(^(?:\[pid\s+\d+\]\s+|\d+\s+)?(\w+)\()");
  for (std::string line; std::getline(lines, line);) {
    std::smatch m;
    if (!std::regex_search(line, m, call)) continue;
    const std::string name = m[1];
    const int n = ++seen[name];
    if (name == "openat" && line.find("O_WRONLY") == std::string::npos && line.find("O_RDWR") == std::string::npos &&
        line.find("O_CREAT") == std::string::npos && line.find("O_TMPFILE") == std::string::npos) {
      continue;
    }
    out[name].push_back(n);
  }
  return out;
}

// The whole name must match, so ".lock-" followed by sixteen hex digits counts but "app.txt" does
// not.
bool temporaryName(const std::string& name) {
  static const std::regex temp(R"((\.tarvinex-runbook-|\.lock-|.+-)[0-9a-f]{16})");
  return std::regex_match(name, temp);
}

// The state after a kill: no torn file, only temporary leftovers, points that load.
void expectConsistentState(const World& w, const std::string& what) {
  runbook::StateStore store(w.stateDir.string(), [] { return base::Time::Now(); });
  std::set<std::string> bins, records;
  for (const char* sub : {"idempotency", "locks", "rollback", "audit"}) {
    const fs::path dir = w.stateDir / sub;
    if (!fs::exists(dir)) continue;
    for (const auto& e : fs::directory_iterator(dir)) {
      const std::string name = e.path().filename().string();
      const std::string ext = e.path().extension().string();
      if (temporaryName(name)) continue;
      const std::string bytes = ReadAll(e.path());
      if (std::string(sub) == "locks") {
        EXPECT_TRUE(ext == ".lock" && base::ValidSHA256(bytes)) << what << ": torn lock " << name;
      } else if (std::string(sub) == "audit") {
        EXPECT_TRUE(ext == ".json" && localaction::DecodeResult(bytes)) << what << ": torn audit " << name;
      } else if (std::string(sub) == "idempotency") {
        EXPECT_NE(bytes.find(R"("result":{)"), std::string::npos) << what << ": torn record " << name;
      } else if (ext == ".bin") {
        bins.insert(e.path().stem().string());
      } else {
        EXPECT_EQ(ext, ".json") << what << ": " << name;
        records.insert(e.path().stem().string());
      }
    }
  }
  // Every record that got its final name must load as a rollback point.
  for (const auto& id : records) {
    EXPECT_TRUE(store.LoadRollback(id)) << what << ": point " << id << " does not load";
  }
  // A .bin without its record is tolerated only while the audit directory is absent or empty.
  for (const auto& id : bins) {
    if (records.count(id) == 0) {
      // Only a kill between the backup's two files leaves its content alone, before any result.
      EXPECT_EQ(fs::exists(w.stateDir / "audit") ? std::distance(fs::directory_iterator(w.stateDir / "audit"), {}) : 0, 0)
          << what << ": lone " << id << ".bin after the audit";
    }
  }
  // Next to the target only the target itself and temporary names may remain.
  for (const auto& e : fs::directory_iterator(w.Target().parent_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "app.txt" || temporaryName(name)) << what << ": leftover " << name;
  }
}

// Gives the stem of a rollback record, or an empty string when there is none; with several,
// whichever the iteration reaches last.
std::string onlyPoint(const World& w) {
  std::string id;
  if (!fs::exists(w.stateDir / "rollback")) return id;
  for (const auto& e : fs::directory_iterator(w.stateDir / "rollback")) {
    if (e.path().extension() == ".json" && !temporaryName(e.path().filename().string())) id = e.path().stem().string();
  }
  return id;
}

// Keeps permission and special bits; a failed stat gives 0, so a missing file fails the 0640
// checks.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Kill {
  std::string call;
  int n;
};

// Runs `check` for every kill, two at a time (the machine running the suite has two cores).
void forEachKill(const std::map<std::string, std::vector<int>>& calls, const std::function<void(const Kill&)>& check) {
  std::vector<Kill> kills;
  for (const auto& [name, ns] : calls) {
    for (int n : ns) kills.push_back({name, n});
  }
  std::atomic<size_t> next{0};
  auto worker = [&] {
    for (size_t i; (i = next++) < kills.size();) check(kills[i]);
  };
  std::thread a(worker), b(worker);
  a.join();
  b.join();
}

// Only k.call is traced, and strace sends SIGKILL on entry to its k.n-th call; the trace output is
// discarded.
base::ProcessResult killedRun(const World& w, std::string_view verb, const fs::path& request, const Kill& k) {
  std::vector<std::string> argv = {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                                   "trace=" + k.call, "-e",
                                   "inject=" + k.call + ":signal=KILL:when=" + std::to_string(k.n)};
  for (auto& a : programArgs(w, verb, request)) argv.push_back(a);
  return runArgs(argv);
}

// A traced run on a fresh world records the positions, then every kill repeats that setup in its
// own world.
TEST(RunbookCrash, ApplyKilledAtEveryDiskCall) {
  std::map<std::string, std::vector<int>> calls;
  {
    World w;
    WriteFile(w.Target(), kOld, 0640);
    const fs::path request = w.tmp.Path() / "req.json";
    WriteFile(request, w.Build(w.Apply(base::Time::Now(), kOld, kNew)));
    calls = diskCalls(w, "apply", request);
    ASSERT_EQ(ReadAll(w.Target()), kNew) << "the traced run did not apply";
  }
  // The calls a write-then-rename with a link and a flush needs must all appear, or the kill list
  // would miss those steps.
  for (const char* must : {"fsync", "renameat", "linkat", "openat", "write"}) {
    ASSERT_FALSE(calls[must].empty()) << must << " never called";
  }
  forEachKill(calls, [](const Kill& k) {
    const std::string what = k.call + " #" + std::to_string(k.n);
    World w;
    WriteFile(w.Target(), kOld, 0640);
    const base::Time now = base::Time::Now();
    const std::string request = w.Build(w.Apply(now, kOld, kNew));
    const fs::path file = w.tmp.Path() / "req.json";
    WriteFile(file, request);
    auto killed = killedRun(w, "apply", file, k);
    // "killed" shows the kill came before the program exited, so the position was reached.
    EXPECT_EQ(killed.signal, "killed") << what << ": " << killed.stdoutData.substr(0, 300);
    const std::string held = ReadAll(w.Target());
    EXPECT_TRUE(held == kOld || held == kNew) << what << ": target holds " << held;
    EXPECT_EQ(modeOf(w.Target()), 0640u) << what;
    expectConsistentState(w, what);

    // The lock and record are named by the digest of the idempotency key without its first seven
    // characters.
    const std::string hex = base::DigestBytes("key-1").substr(7);
    const bool locked = fs::exists(w.stateDir / "locks" / (hex + ".lock"));
    const bool recorded = fs::exists(w.stateDir / "idempotency" / (hex + ".json"));
    // A changed target without a lock or record would mean the change ran before its reservation
    // existed.
    if (held == kNew) {
      EXPECT_TRUE(locked || recorded) << what << ": changed without a reservation";
    }
    // Repeating the same request replays a decodable result when the record finished, or is
    // refused with exit 2 and idempotency_in_progress while only the lock exists; neither path may
    // touch the target.
    if (locked || recorded) {
      auto again = runProgram(w, "apply", request, "again.json");
      ASSERT_TRUE(again.exitCode) << what;
      if (recorded) {
        EXPECT_TRUE(localaction::DecodeResult(again.stdoutData)) << what;
      } else {
        EXPECT_EQ(*again.exitCode, 2) << what;
        EXPECT_NE(again.stdoutData.find("idempotency_in_progress"), std::string::npos) << what;
      }
      EXPECT_EQ(ReadAll(w.Target()), held) << what << ": the repeat changed the file";
    }
    const std::string point = onlyPoint(w);
    // Once the target holds the new bytes, a rollback point must already exist.
    if (held == kNew) {
      ASSERT_FALSE(point.empty()) << what;
    }
    if (point.empty()) return;
    // A rollback with a new key must pass when the target changed, and must fail its precondition
    // when the target is still old; either way the old bytes and mode 0640 remain.
    auto rolled = runProgram(w, "rollback", w.Build(w.Rollback(now, point, "key-undo")), "undo.json");
    ASSERT_TRUE(rolled.exitCode) << what;
    if (held == kNew) {
      EXPECT_EQ(*rolled.exitCode, 0) << what << ": " << rolled.stdoutData.substr(0, 300);
    } else {
      EXPECT_NE(rolled.stdoutData.find("rollback_precondition_failed"), std::string::npos) << what;
    }
    EXPECT_EQ(ReadAll(w.Target()), kOld) << what;
    EXPECT_EQ(modeOf(w.Target()), 0640u) << what;
  });
}

// Each kill gets a world where an apply already passed in process, then the rollback runs under
// strace.
TEST(RunbookCrash, RollbackKilledAtEveryDiskCall) {
  // A world with a passed apply whose point a rollback restores.
  auto applied = [](World& w, base::Time now) {
    WriteFile(w.Target(), kOld, 0640);
    auto r = runProgram(w, "apply", w.Build(w.Apply(now, kOld, kNew)), "apply.json");
    EXPECT_EQ(r.exitCode.value_or(-1), 0) << r.stdoutData << r.stderrData;
    return onlyPoint(w);
  };
  std::map<std::string, std::vector<int>> calls;
  {
    World w;
    const base::Time now = base::Time::Now();
    const std::string point = applied(w, now);
    const fs::path request = w.tmp.Path() / "req.json";
    WriteFile(request, w.Build(w.Rollback(now, point, "key-rb")));
    calls = diskCalls(w, "rollback", request);
    ASSERT_EQ(ReadAll(w.Target()), kOld) << "the traced run did not roll back";
  }
  forEachKill(calls, [&](const Kill& k) {
    const std::string what = "rollback " + k.call + " #" + std::to_string(k.n);
    World w;
    const base::Time now = base::Time::Now();
    const std::string point = applied(w, now);
    ASSERT_FALSE(point.empty()) << what;
    const std::string request = w.Build(w.Rollback(now, point, "key-rb"));
    const fs::path file = w.tmp.Path() / "req.json";
    WriteFile(file, request);
    auto killed = killedRun(w, "rollback", file, k);
    EXPECT_EQ(killed.signal, "killed") << what;
    const std::string held = ReadAll(w.Target());
    EXPECT_TRUE(held == kOld || held == kNew) << what << ": target holds " << held;
    EXPECT_EQ(modeOf(w.Target()), 0640u) << what;
    expectConsistentState(w, what);
    const std::string hex = base::DigestBytes("key-rb").substr(7);
    const bool locked = fs::exists(w.stateDir / "locks" / (hex + ".lock"));
    const bool recorded = fs::exists(w.stateDir / "idempotency" / (hex + ".json"));
    // Restored bytes without a lock or record would mean the rollback ran before its reservation
    // existed.
    if (held == kOld) {
      EXPECT_TRUE(locked || recorded) << what << ": restored without a reservation";
    }
    if (locked || recorded) {
      auto again = runProgram(w, "rollback", request, "again.json");
      ASSERT_TRUE(again.exitCode) << what;
      // The repeat must either find the finished record or be refused with exit 2.
      EXPECT_TRUE(recorded || *again.exitCode == 2) << what << ": " << again.stdoutData.substr(0, 300);
      EXPECT_EQ(ReadAll(w.Target()), held) << what << ": the repeat changed the file";
    }
    // A rollback with a new key succeeds while the target still holds the new bytes; otherwise it
    // reports a failed precondition or a consumed point.
    auto fresh = runProgram(w, "rollback", w.Build(w.Rollback(now, point, "key-fresh")), "fresh.json");
    ASSERT_TRUE(fresh.exitCode) << what;
    if (held == kNew) {
      EXPECT_EQ(*fresh.exitCode, 0) << what << ": " << fresh.stdoutData.substr(0, 300);
    } else {
      EXPECT_TRUE(fresh.stdoutData.find("rollback_precondition_failed") != std::string::npos ||
                  fresh.stdoutData.find("rollback_point_consumed") != std::string::npos)
          << what << ": " << fresh.stdoutData.substr(0, 300);
    }
    EXPECT_EQ(ReadAll(w.Target()), kOld) << what;
    EXPECT_EQ(modeOf(w.Target()), 0640u) << what;
  });
}

}  // namespace
}  // namespace tarvinex::cli
