// `tarvinex runbook apply` beside the coreutils pipeline a user would run for the same change:
// check the old digest (sha256sum -c), keep a backup (cp -p), write a temporary file, flush it and
// the backup (sync), move it into place (mv) and digest the result (sha256sum). Each apply uses a
// fresh idempotency key; a replay repeats one request whose answer is stored. Targets of 4 KiB and
// 4 MiB on the same file system; prints the best and median wall time of each side, the ratio of
// the medians (goals: apply at most 0.5, replay at most 0.3) and each side's fsync count.
//
//   runbook_bench [--runs N] [--program PATH] [--dir DIR]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "runbook/request_fixture.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace tarvinex;
using runbook::testing::ReadAll;
using runbook::testing::Signer;
using runbook::testing::WriteFile;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

// Wall milliseconds of one run with its output to /dev/null; negative when it fails.
double timed(const std::vector<std::string>& argv) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

// fsync and fdatasync calls of one run, counted by strace over every process it starts.
int fsyncs(std::vector<std::string> argv, const fs::path& log) {
  std::vector<std::string> traced = {"strace", "-f", "-qq", "-o", log.string(), "-e", "trace=fsync,fdatasync"};
  traced.insert(traced.end(), argv.begin(), argv.end());
  if (timed(traced) < 0) return -1;
  std::istringstream lines(ReadAll(log));
  int n = 0;
  for (std::string line; std::getline(lines, line);) n += line.find("sync(") != std::string::npos;
  return n;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Side {
  std::vector<double> ms;
  int syncs = 0;
};

void report(const char* name, const Side& ours, const Side& theirs) {
  const double ratio = median(ours.ms) / median(theirs.ms);
  std::printf("%-14s tarvinex best %7.2f median %7.2f ms (%d fsync)  pipeline best %7.2f median %7.2f ms (%d fsync)  ratio %.2f\n",
              name, *std::min_element(ours.ms.begin(), ours.ms.end()), median(ours.ms), ours.syncs,
              *std::min_element(theirs.ms.begin(), theirs.ms.end()), median(theirs.ms), theirs.syncs, ratio);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  std::string program = TARVINEX_PROGRAM;
  fs::path base = fs::temp_directory_path();
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view f = argv[i];
    if (f == "--runs") runs = std::atoi(argv[i + 1]);
    if (f == "--program") program = argv[i + 1];
    if (f == "--dir") base = argv[i + 1];
  }
  std::string tmpl = (base / "runbook-bench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return 1;
  const fs::path dir = tmpl;
  const fs::path root = dir / "root";
  const fs::path state = dir / "state";
  fs::create_directories(root);
  ::chmod(dir.c_str(), 0700);
  const Signer signer;
  WriteFile(dir / "policy.json", runbook::testing::PolicyJSON(signer, {root.string()}));
  const fs::path request = dir / "req.json";
  auto tarvinex = [&](std::string_view verb) {
    return std::vector<std::string>{program, "--execution-policy", (dir / "policy.json").string(),
                                    "--runbook-state-dir", state.string(), "runbook", std::string(verb),
                                    request.string()};
  };
  int failures = 0;
  for (size_t size : {size_t{4096}, size_t{4} << 20}) {
    std::string contents[2] = {std::string(size, 'a'), std::string(size, 'b')};
    const fs::path target = root / "target.bin";
    WriteFile(target, contents[0], 0640);
    int current = 0;
    int key = 0;
    // One apply request for the target's current content, under a new key.
    auto nextRequest = [&] {
      runbook::testing::Request r = Signer::NewRequest(runbook::kToolApply, base::Time::Now(), root.string());
      r.path = "target.bin";
      r.expectedSha256 = base::DigestBytes(contents[current]);
      r.content = contents[1 - current];
      r.idempotencyKey = "bench-" + std::to_string(size) + "-" + std::to_string(key++);
      WriteFile(request, signer.Build(r));
    };
    // The pipeline's files: the old digest to check, the new content staged beside the target.
    const fs::path sums = dir / "sums";
    const fs::path staged = dir / "staged";
    const std::string script =
        "cd " + root.string() + " && sha256sum -c --quiet " + sums.string() + " && cp -p target.bin target.bin.bak && cp " +
        staged.string() + " .target.tmp && sync .target.tmp target.bin.bak && mv .target.tmp target.bin && sha256sum target.bin >/dev/null";
    auto preparePipeline = [&] {
      WriteFile(sums, base::DigestBytes(contents[current]).substr(7) + "  target.bin\n");
      WriteFile(staged, contents[1 - current]);
    };
    Side apply, replay, pipeline;
    for (int i = 0; i < runs; ++i) {
      nextRequest();
      const double a = timed(tarvinex("apply"));
      if (a < 0) ++failures;
      apply.ms.push_back(a);
      current = 1 - current;
      const double r = timed(tarvinex("apply"));
      if (r < 0) ++failures;
      replay.ms.push_back(r);
      preparePipeline();
      const double p = timed({"sh", "-c", script});
      if (p < 0) ++failures;
      pipeline.ms.push_back(p);
      current = 1 - current;
    }
    nextRequest();
    apply.syncs = fsyncs(tarvinex("apply"), dir / "strace.log");
    current = 1 - current;
    replay.syncs = fsyncs(tarvinex("apply"), dir / "strace.log");
    preparePipeline();
    pipeline.syncs = fsyncs({"sh", "-c", script}, dir / "strace.log");
    const std::string label = size == 4096 ? "4 KiB" : "4 MiB";
    report(("apply " + label).c_str(), apply, pipeline);
    report(("replay " + label).c_str(), replay, pipeline);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  if (failures > 0) std::fprintf(stderr, "%d runs failed\n", failures);
  return failures > 0 ? 1 : 0;
}
