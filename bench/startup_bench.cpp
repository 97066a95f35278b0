// Start-up time of the program beside /bin/true: `tarvinex version`, and a `run` of a
// files.manifest spec over one small file (a local action that makes no HTTP request). Each
// command is started many times with posix_spawn (standard output to /dev/null) and waited for;
// the rounds interleave the commands, so a change in the machine's load touches all of them alike.
// Prints the mean and median wall time of each, the ratio of its mean to /bin/true's, and the mean
// CPU time (user + system) the child used, which a loaded machine disturbs less.
//
//   startup_bench [--runs N] [--warmup N] [--program PATH] [--max-ratio X]
//
// With --max-ratio the exit status is 1 when a command's ratio is above X.

#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <string>
#include <vector>

#include "base/unique_fd.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

struct Options {
  int runs = 300;
  int warmup = 20;
  std::string program = TARVINEX_PROGRAM;
  double maxRatio = 0;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) return false;
    const char* v = argv[++i];
    if (a == "--runs") {
      o.runs = std::atoi(v);
    } else if (a == "--warmup") {
      o.warmup = std::atoi(v);
    } else if (a == "--program") {
      o.program = v;
    } else if (a == "--max-ratio") {
      o.maxRatio = std::atof(v);
    } else {
      return false;
    }
  }
  return o.runs > 0 && o.warmup >= 0;
}

struct Command {
  std::string name;
  std::vector<std::string> argv;
  std::vector<double> millis;
  std::vector<double> cpuMillis;
};

struct Sample {
  double wallMillis = -1;  // negative: the command could not start or did not exit 0
  double cpuMillis = 0;
};

double millis(const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; }

// Starts the command with standard input and output on /dev/null (standard error kept) and waits.
Sample runOnce(const Command& c, int devnull) {
  std::vector<char*> args;
  for (const auto& a : c.argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    std::fprintf(stderr, "%s: %s\n", args[0], std::strerror(rc));
    return {};
  }
  int status = 0;
  rusage usage{};
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return {};
  }
  auto end = Clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exit status %d\n", c.name.c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return {};
  }
  return {std::chrono::duration<double, std::milli>(end - start).count(),
          millis(usage.ru_utime) + millis(usage.ru_stime)};
}

double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

std::string jsonString(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: startup_bench [--runs N] [--warmup N] [--program PATH] [--max-ratio X]\n");
    return 2;
  }
  char tmpl[] = "/tmp/startup-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  const fs::path workspace = dir / "ws";
  fs::create_directory(workspace);
  std::ofstream(workspace / "a.txt") << "one small file\n";
  const fs::path spec = dir / "manifest.json";
  std::ofstream(spec) << R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec",)"
                      << R"("metadata":{"id":"bench.startup","version":"1.0.0"},)"
                      << R"("action":{"id":"files.manifest","version":"v1"},)"
                      << R"("target":{"workspace":)" << jsonString(workspace.string()) << "},"
                      << R"("inputs":{"files":[{"id":"a","path":"a.txt","kind":"text","mime":"text/plain"}]}})";

  std::vector<Command> commands = {
      {"/bin/true", {"/bin/true"}, {}},
      {"tarvinex version", {o.program, "version"}, {}},
      {"tarvinex run files.manifest", {o.program, "run", spec.string()}, {}},
  };
  const tarvinex::base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  int status = 0;
  for (int round = 0; round < o.warmup + o.runs && status == 0; ++round) {
    for (auto& c : commands) {
      Sample sample = runOnce(c, devnull.Get());
      if (sample.wallMillis < 0) {
        status = 1;
        break;
      }
      if (round >= o.warmup) {
        c.millis.push_back(sample.wallMillis);
        c.cpuMillis.push_back(sample.cpuMillis);
      }
    }
  }
  fs::remove_all(dir);
  if (status != 0) return status;

  const double base = mean(commands[0].millis);
  std::printf("start-up, %d runs each (after %d warm-up), %s\n", o.runs, o.warmup, o.program.c_str());
  std::printf("%-30s %10s %10s %8s %10s\n", "command", "mean ms", "median ms", "ratio", "cpu ms");
  for (const auto& c : commands) {
    double ratio = mean(c.millis) / base;
    std::printf("%-30s %10.3f %10.3f %8.2f %10.3f\n", c.name.c_str(), mean(c.millis), median(c.millis), ratio,
                mean(c.cpuMillis));
    if (o.maxRatio > 0 && ratio > o.maxRatio) status = 1;
  }
  return status;
}
