// Wall time of files.manifest and workspace.snapshot on a generated tree, beside the pipelines a
// user would otherwise run: `git ls-files ... | xargs -0 sha256sum` and sha256sum alone over the
// same files. Prints the best of several runs of each and the ratio to its baseline.
//
//   localaction_bench [--small N] [--small-bytes B] [--large N] [--large-mib M] [--runs R]
//
// Without a tree option it measures two trees: 5000 files of 1 KiB with 4 files of 64 MiB, and
// 20000 files of 1 KiB alone (many small files, where system calls per file decide). Run it under
// `taskset -c 0,1` for the figures of a 2-core machine.

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/file_digest.h"
#include "base/process.h"
#include "base/random.h"
#include "json/writer.h"
#include "localaction/engine.h"

namespace {

namespace fs = std::filesystem;
using tarvinex::base::Context;
using namespace tarvinex;

struct Options {
  int small = 5000;
  int smallBytes = 1024;
  int large = 4;
  int largeMiB = 64;
  int runs = 5;
  bool treeGiven = false;
};

bool parse(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) != "--runs") o.treeGiven = true;
    std::string_view a = argv[i];
    int* target = a == "--small"         ? &o.small
                  : a == "--small-bytes" ? &o.smallBytes
                  : a == "--large"       ? &o.large
                  : a == "--large-mib"   ? &o.largeMiB
                  : a == "--runs"        ? &o.runs
                                         : nullptr;
    if (target == nullptr || i + 1 >= argc) return false;
    *target = std::atoi(argv[++i]);
    if (*target < 0) return false;
  }
  return o.runs > 0 && o.small + o.large > 0;
}

bool writeFile(const std::string& path, const std::string& block, size_t size) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  bool ok = true;
  for (size_t done = 0; ok && done < size;) {
    size_t n = std::min(block.size(), size - done);
    ok = ::write(fd, block.data(), n) == static_cast<ssize_t>(n);
    done += n;
  }
  return ::close(fd) == 0 && ok;
}

bool shell(const std::string& dir, const std::string& command) {
  auto r = base::RunProcess(Context::Background(),
                            {.path = "/bin/sh", .argv = {"sh", "-c", command}, .dir = dir, .maxOutputBytes = 1 << 16});
  if (!r || !r->FailureText().empty()) {
    std::fprintf(stderr, "%s: %s %s\n", command.c_str(), r ? r->FailureText().c_str() : r.error().Message().c_str(),
                 r ? r->stderrData.c_str() : "");
    return false;
  }
  return true;
}

std::string jsonString(std::string_view s) {
  std::string out;
  json::AppendQuoted(out, s, true);
  return out;
}

std::string specJSON(const std::string& action, const std::string& workspace, const std::string& inputs) {
  return R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"bench","version":"1.0.0"},)"
         R"("action":{"id":")" + action + R"(","version":"v1"},"target":{"workspace":)" + jsonString(workspace) +
         R"(},"inputs":)" + inputs + "}";
}

// Best wall time of `runs` calls, in milliseconds; negative when a call failed.
double best(int runs, const std::function<bool()>& call) {
  double best = -1;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    if (!call()) return -1;
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (best < 0 || ms < best) best = ms;
  }
  return best;
}

void report(const char* name, double ours, const char* baselineName, double baseline) {
  std::printf("%-22s %9.1f ms   %-44s %9.1f ms   ratio %.2f\n", name, ours, baselineName, baseline, ours / baseline);
}

// Builds the tree of `o`, measures it and removes it; 0 when every run passed.
int runTree(const Options& o) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/localaction_bench_XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string root = fs::canonical(tmpl).string();
  const std::string ws = root + "/ws";
  const std::string artifacts = root + "/artifacts";
  int status = 1;
  auto finish = [&] {
    std::error_code ec;
    fs::remove_all(root, ec);
    return status;
  };

  std::printf("tree: %d files of %d bytes, %d files of %d MiB\n", o.small, o.smallBytes, o.large, o.largeMiB);
  auto random = base::RandomBytes(1 << 20);
  if (!random) return finish();
  std::vector<std::string> files;  // relative paths, small ones first
  for (int i = 0; i < o.small; ++i) {
    std::string dir = fmt::format("src/d{:03}", i / 100);
    fs::create_directories(ws + "/" + dir);
    std::string rel = fmt::format("{}/f{:05}.txt", dir, i);
    // Each small file differs: a counter, then random bytes.
    std::string block = fmt::format("{}\n", i) + random->substr(static_cast<size_t>(i) % 4096, o.smallBytes);
    if (!writeFile(ws + "/" + rel, block, static_cast<size_t>(o.smallBytes))) return finish();
    files.push_back(rel);
  }
  fs::create_directories(ws + "/large");
  for (int i = 0; i < o.large; ++i) {
    std::string rel = fmt::format("large/big{}.bin", i);
    if (!writeFile(ws + "/" + rel, *random, static_cast<size_t>(o.largeMiB) << 20)) return finish();
    files.push_back(rel);
  }
  // Small files tracked, large ones untracked: the listing covers both kinds.
  if (!shell(ws, "git init -q . && git add src")) return finish();

  // The manifest's 256-file limit: the large files and as many small ones as fit.
  std::vector<std::string> manifestFiles(files.end() - std::min<int>(o.large, 256), files.end());
  for (int i = 0; i < o.small && manifestFiles.size() < 256; ++i) manifestFiles.push_back(files[i]);
  std::string entries, argvList;
  for (size_t i = 0; i < manifestFiles.size(); ++i) {
    if (!entries.empty()) entries += ",";
    entries += fmt::format(R"({{"id":"f{}","path":{},"kind":"file","mime":"application/octet-stream"}})", i,
                           jsonString(manifestFiles[i]));
    argvList += " '" + manifestFiles[i] + "'";
  }
  const std::string manifestSpec = specJSON("files.manifest", ws, "{\"files\":[" + entries + "]}");
  const std::string snapshotSpec = specJSON("workspace.snapshot", ws, "{}");

  auto engine = localaction::NewEngine(
      {.tool = {.name = "tarvinex", .version = "bench"}, .artifactDir = artifacts});
  if (!engine) return finish();
  auto run = [&](const std::string& spec) {
    auto r = engine->ExecuteJSON(Context::Background(), spec);
    if (r.Outcome() != "passed") {
      auto v = r.View();
      std::fprintf(stderr, "%s: %s\n", r.Outcome().c_str(), v.diagnostics.empty() ? "" : v.diagnostics[0].message.c_str());
      return false;
    }
    return true;
  };

  const std::string listCmd = "git ls-files -z --cached --others --exclude-standard";
  if (!shell(ws, listCmd + " > ../list0")) return finish();
  // Warm the page cache so every contender reads from memory.
  if (!shell(ws, "xargs -0 cat < ../list0 > /dev/null")) return finish();

  const double snapshot = best(o.runs, [&] { return run(snapshotSpec); });
  const double pipeline = best(o.runs, [&] { return shell(ws, listCmd + " | xargs -0 sha256sum > /dev/null"); });
  const double sums = best(o.runs, [&] { return shell(ws, "xargs -0 sha256sum < ../list0 > /dev/null"); });
  const double manifest = best(o.runs, [&] { return run(manifestSpec); });
  const double manifestSums = best(o.runs, [&] { return shell(ws, "sha256sum" + argvList + " > /dev/null"); });
  if (snapshot < 0 || pipeline < 0 || sums < 0 || manifest < 0 || manifestSums < 0) return finish();

  std::printf("best of %d runs, warm page cache\n", o.runs);
  report("workspace.snapshot", snapshot, "git ls-files | xargs -0 sha256sum", pipeline);
  report("workspace.snapshot", snapshot, "xargs -0 sha256sum (same files)", sums);
  report(fmt::format("files.manifest ({})", manifestFiles.size()).c_str(), manifest, "sha256sum (same files)",
         manifestSums);
  status = 0;
  return finish();
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse(argc, argv, o)) {
    std::fprintf(stderr, "usage: %s [--small N] [--small-bytes B] [--large N] [--large-mib M] [--runs R]\n", argv[0]);
    return 2;
  }
  std::printf("CPUs this process may run on: %d\n", base::UsableCPUs());
  if (o.treeGiven) return runTree(o);
  Options many = o;
  many.small = 20000;
  many.large = 0;
  int status = runTree(o);
  std::printf("\n");
  return runTree(many) != 0 ? 1 : status;
}
