// The workspace engine beside the bare sandbox a user would otherwise start.
//
// (a) One engine, N runs of /usr/bin/true (guard, plan, reservation, run, audit) against N bare
//     bwrap runs with the very argument list the engine gave bwrap (goal: ratio <= 1.2).
// (b) One `tarvinex workspace process FILE` against one bare bwrap; the program adds its start-up
//     and the sandbox probe (goal: ratio <= 2.5).
// Sides are interleaved and compared by their medians; each stage is also timed on its own, so
// the split shows where the time goes. Not part of CI's pass or fail.
//
//   workspace_bench [--runs N] [--program PATH] [--trace FILE]
// --trace: one more program run under strace (process and flush calls only), logged to FILE.

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/process.h"
#include "json/bind.h"
#include "workspace/engine.h"
#include "workspace/engine_internal.h"
#include "workspace/engine_testing.h"
#include "workspace/guard.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarvinex;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

double msSince(Clock::time_point start) { return std::chrono::duration<double, std::milli>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double best(const std::vector<double>& v) { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }

// Wall milliseconds of one program run, output to /dev/null, `fd` (when >= 0) given at 3;
// negative when it fails.
double spawned(const std::vector<std::string>& argv, const std::vector<std::string>& env, int fd = -1) {
  std::vector<char*> a, e;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  if (fd >= 0) {
    ::lseek(fd, 0, SEEK_SET);
    posix_spawn_file_actions_adddup2(&fa, fd, 3);
  }
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), env.empty() ? environ : e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = msSince(start);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// The real bwrap runner, timed, keeping the argument list of the last run.
class timedRunner : public workspace::SandboxRunner {
 public:
  explicit timedRunner(std::shared_ptr<workspace::SandboxRunner> real) : real_(std::move(real)) {}
  bool Available() override { return real_->Available(); }
  std::string Name() const override { return real_->Name(); }
  base::Expected<workspace::SandboxResult> Run(const base::Context& ctx, const workspace::SandboxRequest& request) override {
    lastArgs = workspace::BwrapArguments(request).args;
    const auto start = Clock::now();
    auto r = real_->Run(ctx, request);
    runs.push_back(msSince(start));
    return r;
  }
  std::vector<std::string> lastArgs;
  std::vector<double> runs;

 private:
  std::shared_ptr<workspace::SandboxRunner> real_;
};

int failures = 0;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "failed: %s\n", what);
    ++failures;
  }
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string program = TARVINEX_PROGRAM;
  std::string trace;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view f = argv[i];
    if (f == "--runs") runs = std::atoi(argv[i + 1]);
    if (f == "--program") program = argv[i + 1];
    if (f == "--trace") trace = argv[i + 1];
  }
  auto bwrap = base::LookPathAbsolute("bwrap");
  if (!bwrap) {
    std::fprintf(stderr, "bwrap not found\n");
    return 1;
  }
  workspace::testing::Machine m;
  grant::Request req = m.Request(workspace::kToolProcess);
  req.executables = {{"/usr/bin/true", ""}};
  const std::string input = "{\"cwd\":" + *json::Marshal(m.Project()) +
                            ",\"executable\":{\"path\":\"/usr/bin/true\"},\"args\":[],\"env\":{}}";
  auto runner = std::make_shared<timedRunner>(workspace::NewDefaultBwrapRunner());
  const localaction::Tool tool{"tarvinex", "0.0.0-bench", ""};
  auto engine = workspace::NewEngine(
      {.tool = tool, .interface = "cli", .policyPath = m.PolicyPath(), .stateDir = m.StateDir(), .runner = runner});
  if (!engine) {
    std::fprintf(stderr, "%s\n", engine.error().Message().c_str());
    return 1;
  }
  // The first call also probes the sandbox, once per engine.
  const auto probeStart = Clock::now();
  check(engine->ExecuteJSON(base::Context::Background(), m.Invocation(req, input), workspace::kToolProcess).View().outcome ==
            "passed",
        "first engine run");
  const double firstCall = msSince(probeStart);

  // The bare side gets the same bytes at descriptor 3 that the engine pins there.
  auto pinned = workspace::PinFile("/usr/bin/true", true);
  if (!pinned) return 1;
  std::vector<std::string> bare = {*bwrap};
  bare.insert(bare.end(), runner->lastArgs.begin(), runner->lastArgs.end());
  const std::vector<std::string> bareEnv = {"PATH=/usr/bin:/bin"};

  // (a) One engine against bare bwrap, interleaved.
  std::vector<std::string> raws;
  for (int i = 0; i < runs; ++i) raws.push_back(m.Invocation(req, input));
  std::vector<double> engineMs, bareMs;
  runner->runs.clear();
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = engine->ExecuteJSON(base::Context::Background(), raws[i], workspace::kToolProcess);
    engineMs.push_back(msSince(start));
    check(r.View().outcome == "passed", "engine run");
    const double b = spawned(bare, bareEnv, pinned->data->Get());
    check(b >= 0, "bare bwrap");
    bareMs.push_back(b);
  }

  // The engine's stages on their own, over the same machine.
  std::vector<double> guardMs, planMs, reserveMs, auditMs;
  workspace::Engine::State state;
  state.tool = tool;
  state.interface = "cli";
  const localaction::Result sample =
      engine->ExecuteJSON(base::Context::Background(), m.Invocation(req, input), workspace::kToolProcess);
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto v = workspace::VerifyInvocation(raws[i], m.PolicyPath(), workspace::kToolProcess, base::Time::Now());
    guardMs.push_back(msSince(start));
    if (!v) {
      check(false, "guard");
      continue;
    }
    start = Clock::now();
    auto plan = workspace::PreparePlan(state, *v);
    planMs.push_back(msSince(start));
    check(plan.has_value(), "plan");
    start = Clock::now();
    auto reserved = workspace::ReserveInvocation(m.Root() + "/stage-state", "stage-" + std::to_string(i), base::Time::Now());
    reserveMs.push_back(msSince(start));
    check(reserved.has_value(), "reservation");
    start = Clock::now();
    check(workspace::WriteAudit(m.Root() + "/stage-state", base::DigestBytes(std::to_string(i)), sample).has_value(), "audit");
    auditMs.push_back(msSince(start));
  }
  // What the process runner (fork, pipes, reaping) costs beside posix_spawn, for a plain program.
  std::vector<double> runnerTrueMs, spawnTrueMs;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto r = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/true", .env = bareEnv});
    runnerTrueMs.push_back(msSince(start));
    check(r && r->exitCode == 0, "runner /usr/bin/true");
    spawnTrueMs.push_back(spawned({"/usr/bin/true"}, bareEnv));
  }
  const double engineMedian = median(engineMs), bareMedian = median(bareMs);
  std::printf("(a) engine, %d runs of /usr/bin/true: median %.2f ms (best %.2f), bare bwrap median %.2f ms (best %.2f),"
              " ratio of medians %.2f, of bests %.2f (goal 1.2)\n",
              runs, engineMedian, best(engineMs), bareMedian, best(bareMs), engineMedian / bareMedian,
              best(engineMs) / best(bareMs));
  std::printf("    split (medians): guard %.2f, plan %.2f, reservation with marker flush %.2f, bwrap in the runner %.2f,"
              " audit with flush %.2f ms; first call with the probe %.2f ms\n",
              median(guardMs), median(planMs), median(reserveMs), median(runner->runs), median(auditMs), firstCall);
  std::printf("    /usr/bin/true alone: through the process runner %.2f ms, by posix_spawn %.2f ms\n", median(runnerTrueMs),
              median(spawnTrueMs));

  // (b) The program against bare bwrap: fresh invocation files, each run once.
  const std::vector<std::string> programEnv = {"HOME=" + m.Root() + "/home", "PATH=/usr/bin:/bin"};
  auto command = [&](const std::string& file) {
    return std::vector<std::string>{program, "--execution-policy", m.PolicyPath(), "--workspace-state-dir",
                                    m.StateDir(), "workspace", "process", file};
  };
  std::vector<std::string> files;
  for (int i = 0; i < runs; ++i) {
    files.push_back(m.Root() + "/inv-" + std::to_string(i) + ".json");
    std::ofstream(files.back(), std::ios::trunc) << m.Invocation(req, input);
  }
  std::vector<std::string> probe = {*bwrap};
  for (auto& a : workspace::BwrapProbeArguments()) probe.push_back(std::move(a));
  std::vector<double> programMs, bare2Ms, versionMs, probeMs;
  for (int i = 0; i < runs; ++i) {
    const double p = spawned(command(files[i]), programEnv);
    check(p >= 0, "tarvinex workspace process");
    programMs.push_back(p);
    const double b = spawned(bare, bareEnv, pinned->data->Get());
    check(b >= 0, "bare bwrap");
    bare2Ms.push_back(b);
    const double v = spawned({program, "version"}, programEnv);
    check(v >= 0, "tarvinex version");
    versionMs.push_back(v);
    const double pr = spawned(probe, bareEnv);
    check(pr >= 0, "probe");
    probeMs.push_back(pr);
  }
  const double programMedian = median(programMs), bare2Median = median(bare2Ms);
  std::printf("(b) tarvinex workspace process: median %.2f ms (best %.2f), bare bwrap median %.2f ms (best %.2f),"
              " ratio of medians %.2f, of bests %.2f (goal 2.5)\n",
              programMedian, best(programMs), bare2Median, best(bare2Ms), programMedian / bare2Median,
              best(programMs) / best(bare2Ms));
  const double flushes = median(reserveMs) + median(auditMs);
  std::printf("    split (medians): program start-up (tarvinex version) %.2f, probe %.2f, bwrap %.2f, reservation and"
              " audit with their flushes %.2f ms, the rest %.2f ms\n",
              median(versionMs), median(probeMs), bare2Median, flushes,
              programMedian - median(versionMs) - median(probeMs) - bare2Median - flushes);
  if (!trace.empty()) {
    const std::string file = m.Root() + "/traced.json";
    std::ofstream(file, std::ios::trunc) << m.Invocation(req, input);
    std::vector<std::string> traced = {"/usr/bin/strace", "--seccomp-bpf", "-f", "-tt", "-o", trace, "-e",
                                       "trace=process,fsync,ppoll,poll,read,write"};
    for (auto& a : command(file)) traced.push_back(std::move(a));
    check(spawned(traced, programEnv) >= 0, "traced run");
  }
  if (failures > 0) std::fprintf(stderr, "%d steps failed\n", failures);
  return failures > 0 ? 1 : 0;
}
