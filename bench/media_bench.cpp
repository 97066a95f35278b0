// A verified artifact download against what a user would otherwise run: 256 MiB from nginx over
// TLS on loopback through DownloadArtifact (hash while writing, flush, rename), beside
// `curl --cacert C -o F URL && sha256sum F` (goal: ratio <= 0.6). nginx also serves the media
// service's artifact link as a static file, so no other server runs. Best of N runs per side,
// interleaved; the flush of the same bytes is measured on its own. Not part of CI's pass or fail.
//
//   media_bench [--runs N] [--mib M]

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/file_write.h"
#include "base/process.h"
#include "base/random.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace tarvinex;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double timeCommand(const std::string& script) {
  const auto start = Clock::now();
  auto r = base::RunProcess(base::Context::Background(),
                            {.path = "/bin/sh", .argv = {"sh", "-c", script}, .timeout = std::chrono::minutes(5)});
  if (!r || !r->FailureText().empty()) {
    std::fprintf(stderr, "%s: %s\n", script.c_str(), r ? r->stderrData.c_str() : r.error().Message().c_str());
    std::exit(1);
  }
  return seconds(Clock::now() - start);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  int64_t mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::atoll(argv[i + 1]);
  }
  testsupport::TempDir tmp;
  testsupport::Nginx nginx(tmp.Path());
  if (!nginx.Ready()) return 1;
  testsupport::ScopedEnv trust("SSL_CERT_FILE", nginx.CertFile().c_str());

  const fs::path object = nginx.Root() / "result.bin";
  {
    std::ofstream out(object, std::ios::binary);
    for (int64_t i = 0; i < mib; ++i) out << *base::RandomBytes(1 << 20);
  }
  const std::string digest = testsupport::Sha256sum(object.string());
  fs::create_directories(nginx.Root() / "v1/media/jobs/bench");
  std::ofstream(nginx.Root() / "v1/media/jobs/bench/artifact")
      << R"({"data":{"url":")" << nginx.URL("/result.bin") << R"(","mime":"application/octet-stream","sha256":")"
      << digest << R"(","sizeBytes":)" << (mib << 20) << "}}";

  auto endpoints = platform::ResolveEndpoints("", nginx.URL(""));
  auto client = platform::NewClient(*endpoints, nullptr, std::make_shared<platform::testing::FixedTokenSource>());
  if (!endpoints || !client) return 1;
  const std::string ours = (tmp.Path() / "ours").string();
  const std::string theirs = (tmp.Path() / "theirs.bin").string();
  const std::string curl = "curl -sS --cacert '" + nginx.CertFile() + "' -o '" + theirs + "' '" +
                           nginx.URL("/result.bin") + "'";

  double bestOurs = 1e9, bestTheirs = 1e9, bestCurl = 1e9, bestSum = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    auto got = client->DownloadArtifact(base::Context::Background(), "bench", ours);
    const double t = seconds(Clock::now() - start);
    if (!got || got->sha256 != digest) {
      std::fprintf(stderr, "download: %s\n", got ? "digest differs" : got.error().Message().c_str());
      return 1;
    }
    bestOurs = std::min(bestOurs, t);
    bestTheirs = std::min(bestTheirs, timeCommand(curl + " && sha256sum '" + theirs + "' >/dev/null"));
    bestCurl = std::min(bestCurl, timeCommand(curl));
    bestSum = std::min(bestSum, timeCommand("sha256sum '" + theirs + "' >/dev/null"));
  }

  // The flush's share: the same bytes replaced with and without fsync.
  const std::string bytes = testsupport::ReadFile(object);
  double synced = 1e9, unsynced = 1e9;
  for (int i = 0; i < runs; ++i) {
    for (bool sync : {true, false}) {
      const auto start = Clock::now();
      if (!base::ReplaceFile((tmp.Path() / "flush.bin").string(), bytes, {.syncFile = sync, .syncDir = sync})) return 1;
      double& best = sync ? synced : unsynced;
      best = std::min(best, seconds(Clock::now() - start));
    }
  }

  std::printf("%lld MiB, best of %d\n", static_cast<long long>(mib), runs);
  std::printf("DownloadArtifact                 %.3f s\n", bestOurs);
  std::printf("curl -o F URL && sha256sum F     %.3f s  (curl %.3f s, sha256sum %.3f s)\n", bestTheirs, bestCurl,
              bestSum);
  std::printf("ratio                            %.2f  (goal <= 0.6)\n", bestOurs / bestTheirs);
  std::printf("flush of the same bytes          %.3f s  (write with flush %.3f s, without %.3f s)\n",
              synced - unsynced, synced, unsynced);
  return 0;
}
