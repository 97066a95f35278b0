// The cost of issuing and of checking a grant. `tarvinex grant issue req.json` (start, key load,
// signing, output) beside `openssl pkeyutl -sign -rawin` over the same payload bytes with the same
// key, one process each, interleaved; prints the best and median wall time of each and the ratio
// of the bests (goal: at most 1). Then VerifyInvocation in this process, per call: the policy read,
// decoding, the signature and the roots, the cost every governed call pays.
//
//   grant_bench [--runs N] [--calls N] [--program PATH]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "grant/issue.h"
#include "grant/policy.h"
#include "workspace/guard.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarvinex;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

// Wall milliseconds of one run with standard output and error to /dev/null; negative on failure.
double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  std::vector<char*> e;
  for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
  e.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  const auto start = Clock::now();
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), e.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

}  // namespace

int main(int argc, char** argv) {
  int runs = 60;
  int calls = 2000;
  std::string program = TARVINEX_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view f = argv[i];
    if (f == "--runs") runs = std::atoi(argv[i + 1]);
    if (f == "--calls") calls = std::atoi(argv[i + 1]);
    if (f == "--program") program = argv[i + 1];
  }
  char tmpl[] = "/tmp/grant-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 2;
  const fs::path dir = tmpl;
  const fs::path keyPath = dir / "signing-key.json";
  const fs::path policyPath = dir / "execution-policy.json";
  fs::create_directories(dir / "project");

  // A fixed key, trusted by the policy, as keygen would leave them.
  auto key = grant::KeyFromSeed(std::string(32, '\7'), base::Time::Now());
  auto ensured = grant::EnsurePolicy(policyPath.string(), "bench-box", {dir.string()});
  if (!key || !ensured || !grant::AddTrustAnchor(ensured->policy, key->Anchor()) ||
      !grant::WriteKey(keyPath.string(), *key) || !grant::WritePolicy(policyPath.string(), ensured->policy)) {
    std::fprintf(stderr, "set-up failed\n");
    return 2;
  }
  const std::string request =
      R"({"apiVersion":"tarvinex.grant-request/v1","kind":"ExecutionGrantRequest","actorId":"agent","projectId":"proj",)"
      R"("tools":["workspace.process.run"],"scopes":["files.read","files.output.create"],"readRoots":[")" +
      (dir / "project").string() + R"("]})";
  write(dir / "req.json", request);

  // The same payload bytes for openssl, and the key as PKCS#8 DER.
  auto req = grant::DecodeRequest(request);
  req->grantId = "grant-1";
  req->revocationId = "revoke-1";
  req->machineId = "bench-box";
  req->ttlSeconds = 300;
  req->limits = {120000, 64 << 20};
  auto issued = grant::Issue(*req, *key, base::Time::Now());
  if (!issued) {
    std::fprintf(stderr, "issue failed: %s\n", issued.error().Message().c_str());
    return 2;
  }
  const std::string payload = *base::Base64URLDecode(issued->envelope.payload);
  write(dir / "payload", payload);
  write(dir / "key.der", *base::HexDecode("302e020100300506032b657004220420") + std::string(32, '\7'));

  const std::vector<std::string> env = {"HOME=" + dir.string(), "PATH=/usr/bin:/bin"};
  const std::vector<std::string> ours = {program, "--signing-key", keyPath.string(), "grant", "issue",
                                         (dir / "req.json").string()};
  const std::vector<std::string> theirs = {"/usr/bin/openssl", "pkeyutl", "-sign", "-rawin", "-inkey",
                                           (dir / "key.der").string(), "-keyform", "DER", "-in",
                                           (dir / "payload").string(), "-out", (dir / "sig").string()};
  std::vector<double> a, b;
  for (int i = 0; i < runs + 5; ++i) {
    const double x = timed(ours, env);
    const double y = timed(theirs, env);
    if (x < 0 || y < 0) {
      std::fprintf(stderr, "a command failed\n");
      return 2;
    }
    if (i >= 5) {
      a.push_back(x);
      b.push_back(y);
    }
  }
  const double bestA = *std::min_element(a.begin(), a.end());
  const double bestB = *std::min_element(b.begin(), b.end());
  std::printf("grant issue      best %.2f ms  median %.2f ms\n", bestA, median(a));
  std::printf("openssl sign     best %.2f ms  median %.2f ms\n", bestB, median(b));
  std::printf("ratio (best)     %.2f\n", bestA / bestB);

  workspace::Invocation inv{.apiVersion = "tarvinex.workspace/v1",
                            .kind = "WorkspaceInvocation",
                            .invocationId = "inv-1",
                            .requestedAt = base::Time::Now(),
                            .actorId = "agent",
                            .projectId = "proj",
                            .machineId = "bench-box",
                            .tool = "workspace.process.run",
                            .grant = issued->envelope,
                            .input = {R"({"cwd":"/w","executable":{"path":"/bin/true"}})"}};
  const std::string raw = json::Marshal(inv).value();
  const base::Time now = base::Time::Now();
  const auto start = Clock::now();
  for (int i = 0; i < calls; ++i) {
    auto v = workspace::VerifyInvocation(raw, policyPath.string(), "workspace.process.run", now);
    if (!v) {
      std::fprintf(stderr, "verify failed: %s\n", v.error().Message().c_str());
      return 2;
    }
  }
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / calls;
  std::printf("VerifyInvocation %.1f us per call (%d calls)\n", us, calls);
  fs::remove_all(dir);
  return 0;
}
