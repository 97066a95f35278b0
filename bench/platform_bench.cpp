// The platform client against the tools a user would otherwise run:
//   1. the request core reading an 8 MiB envelope from a loopback HTTPS server, against
//      `curl -s --cacert CA URL | jq -c .data` on the same reply (goal: ratio <= 0.5);
//   2. `tarvinex auth status` with a stored sign-in, against `true` (goal: ratio <= 3).
// Each side runs many times, interleaved, so a change in the machine's load touches both alike;
// the mean wall times and their ratio are printed. Not part of CI's pass or fail.
//
//   platform_bench [--runs N] [--program PATH]

#include <fcntl.h>
#include <httplib.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "platform/request.h"
#include "platform/token.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarvinex;

#ifndef TARVINEX_PROGRAM
#define TARVINEX_PROGRAM "tarvinex"
#endif

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }
double mean(const std::vector<double>& v) { return std::accumulate(v.begin(), v.end(), 0.0) / v.size(); }

// Runs argv with its standard streams on /dev/null; its wall time, or -1 when it failed.
double spawnOnce(const std::vector<std::string>& argv, int devnull) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, devnull, 0);
  posix_spawn_file_actions_adddup2(&fa, devnull, 1);
  posix_spawn_file_actions_adddup2(&fa, devnull, 2);
  const auto start = Clock::now();
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "%s: exit status %d\n", argv[0].c_str(), WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return -1;
  }
  return ms(Clock::now() - start);
}

// An envelope of just under 8 MiB: a list of job-like records in "data".
std::string bigEnvelope() {
  std::string body = "{\"data\":{\"items\":[";
  for (int i = 0; body.size() < (8u << 20) - 200; ++i) {
    if (i > 0) body += ',';
    body += "{\"jobId\":\"job-" + std::to_string(i) + "\",\"state\":\"succeeded\",\"text\":\"大家好 hello <world> " +
            std::to_string(i * 7919) + "\"}";
  }
  return body + "]},\"error\":null}";
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 20;
  std::string program = TARVINEX_PROGRAM;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--program") == 0) program = argv[i + 1];
  }
  char tmpl[] = "/tmp/platform-bench-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return 1;
  const fs::path dir = tmpl;
  const std::string cert = (dir / "c.crt").string(), key = (dir / "c.key").string();
  const std::string mk = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj "
                         "/CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout " + key + " -out " + cert +
                         " 2>/dev/null";
  if (std::system(mk.c_str()) != 0) return 1;
  ::setenv("SSL_CERT_FILE", cert.c_str(), 1);

  const std::string envelope = bigEnvelope();
  httplib::SSLServer srv(cert.c_str(), key.c_str());
  srv.Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(envelope, "application/json"); });
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/big";

  // A stored sign-in for auth status.
  const std::string account = "https://127.0.0.1:1";
  auto store = platform::TokenStore::New((dir / "state").string());
  if (!store || !store->Save({.origin = account,
                              .subject = "bench",
                              .scopes = {"media.generate"},
                              .accessToken = "bench-access",
                              .expiresAt = base::Time::Now().Add(std::chrono::hours(1)),
                              .refreshToken = "bench-refresh",
                              .obtainedAt = base::Time::Now()})) {
    return 1;
  }

  const tarvinex::base::UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  auto transport = platform::NewTransport();
  const std::vector<std::string> pipeline = {"/bin/sh", "-c", "curl -s --cacert " + cert + " " + url + " | jq -c .data"};
  const std::vector<std::string> status = {program, "--platform-state-dir", (dir / "state").string(),
                                           "--account-base-url", account, "auth", "status"};
  std::vector<double> callMs, curlMs, statusMs, trueMs;
  int failed = 0;
  for (int round = 0; round < runs + 2 && failed == 0; ++round) {
    const auto start = Clock::now();
    auto data = platform::Call(base::Context::Background(), *transport, {.method = "GET", .address = url});
    const double c = ms(Clock::now() - start);
    if (!data) {
      std::fprintf(stderr, "call: %s\n", data.error().Message().c_str());
      failed = 1;
      break;
    }
    const double p = spawnOnce(pipeline, devnull.Get());
    const double s = spawnOnce(status, devnull.Get());
    const double t = spawnOnce({"/bin/true"}, devnull.Get());
    if (p < 0 || s < 0 || t < 0) failed = 1;
    if (round >= 2) {  // warm-up rounds left out
      callMs.push_back(c);
      curlMs.push_back(p);
      statusMs.push_back(s);
      trueMs.push_back(t);
    }
  }
  srv.stop();
  server.join();
  fs::remove_all(dir);
  if (failed != 0) return 1;
  std::printf("platform, %d runs each, envelope %zu bytes, %s\n", runs, envelope.size(), program.c_str());
  std::printf("%-34s %10s %8s\n", "command", "mean ms", "ratio");
  std::printf("%-34s %10.3f %8s\n", "curl | jq -c .data", mean(curlMs), "1.00");
  std::printf("%-34s %10.3f %8.2f   (goal <= 0.5)\n", "platform call (8 MiB envelope)", mean(callMs),
              mean(callMs) / mean(curlMs));
  std::printf("%-34s %10.3f %8s\n", "/bin/true", mean(trueMs), "1.00");
  std::printf("%-34s %10.3f %8.2f   (goal <= 3)\n", "tarvinex auth status", mean(statusMs),
              mean(statusMs) / mean(trueMs));
  return 0;
}
