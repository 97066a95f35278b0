// The local quality check of a voice sample beside `sox FILE -n stats` on the same file: reading
// the file, DecodeWAV, Measure and Check in this process against one sox process (for stereo
// through `remix 1v0.5,2v0.5`, the mono mix that both measure). Two files made by sox at start:
// a 60 s 48 kHz mono 16-bit sample and a 10-minute 48 kHz stereo 24-bit recording. Warm caches,
// best of a few runs; prints each side's time and their ratio (goal: at most 0.5), our steps'
// times, and the peak and RMS levels of both sides, which must agree. The file is read through
// base::ReadFileLimited, the program's bounded reader; our side is also timed on bytes read once,
// without the read.
//
//   voicesample_bench [--runs N] [--dir DIR]

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/file.h"
#include "voicesample/check.h"
#include "voicesample/measure.h"
#include "voicesample/wav.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace vs = tarvinex::voicesample;
using Clock = std::chrono::steady_clock;

constexpr double kGoal = 0.5;
// Far above both files; the sample reader of the voice commands has its own, smaller cap.
constexpr int64_t kReadLimit = int64_t{1} << 30;

// Runs argv to completion with standard output and error sent to `out` (or /dev/null); true when
// it exits 0.
bool run(const std::vector<std::string>& argv, const std::string& out = "/dev/null") {
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, a[0], &fa, nullptr, a.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds fn takes; exits when it fails.
double seconds(const std::function<bool()>& fn) {
  const auto start = Clock::now();
  if (!fn()) {
    std::fprintf(stderr, "a measured run failed\n");
    std::exit(2);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// What a voice tier might declare; the verdict does not matter here, only that every finding is
// worked out.
vs::Requirements requirements() {
  return {.container = "wav",
          .sampleRateHz = 48000,
          .channels = 1,
          .minDurationSeconds = 10,
          .maxDurationSeconds = 120,
          .maxSilenceRatio = 0.5,
          .maxClippingRatio = 0.01,
          .minSignalToNoiseDb = 15,
          .minPeakDbfs = -30,
          .maxBytes = 20 << 20};
}

// Seconds of each step of our side, best over runs.
struct Steps {
  double read = 1e9;
  double decode = 1e9;
  double judge = 1e9;
};

double since(Clock::time_point& t) {
  const auto now = Clock::now();
  const double s = std::chrono::duration<double>(now - t).count();
  t = now;
  return s;
}

// Decoding, measuring and judging bytes read before.
bool judge(const std::string& bytes, vs::Report& report, Steps& steps) {
  auto t = Clock::now();
  auto pcm = vs::DecodeWAV(bytes);
  steps.decode = std::min(steps.decode, since(t));
  if (!pcm) {
    std::fprintf(stderr, "%s\n", pcm.error().Message().c_str());
    return false;
  }
  report = vs::Check(vs::Measure(*pcm, static_cast<int64_t>(bytes.size())), "wav", requirements());
  steps.judge = std::min(steps.judge, since(t));
  return true;
}

// Our side once: the file read whole, decoded, measured and judged.
bool ours(const std::string& path, vs::Report& report, Steps& steps) {
  auto t = Clock::now();
  auto bytes = tarvinex::base::ReadFileLimited(path, kReadLimit);
  if (!bytes) {
    std::fprintf(stderr, "%s\n", bytes.error().Message().c_str());
    return false;
  }
  steps.read = std::min(steps.read, since(t));
  return judge(*bytes, report, steps);
}

// The value of one line of sox's stats, e.g. "Pk lev dB      -3.11"; NaN when missing.
double statsValue(const std::string& stats, const std::string& key) {
  const size_t at = stats.find(key);
  if (at == std::string::npos) return std::nan("");
  return std::strtod(stats.c_str() + at + key.size(), nullptr);
}

struct Fixture {
  const char* name;
  std::string file;
  std::vector<std::string> format;   // sox's output format options
  std::vector<std::string> effects;
  int channels;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  std::string base;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view f = argv[i];
    if (f == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
    if (f == "--dir") base = argv[i + 1];
  }
  std::string tmpl = (base.empty() ? fs::temp_directory_path() : fs::path(base)) / "voicesample-bench-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 2;
  }
  const fs::path dir = tmpl;
  // Speech-like material: modulated noise with pauses, a little silence at both ends.
  const std::vector<Fixture> fixtures = {
      {"60 s 48 kHz mono 16-bit",
       (dir / "mono.wav").string(),
       {"-r", "48000", "-c", "1", "-b", "16"},
       {"synth", "58", "pinknoise", "vol", "0.5", "tremolo", "2", "90", "pad", "1", "1"},
       1},
      {"10 min 48 kHz stereo 24-bit",
       (dir / "stereo.wav").string(),
       {"-r", "48000", "-c", "2", "-b", "24"},
       {"synth", "598", "pinknoise", "sine", "220", "vol", "0.5", "tremolo", "2", "90", "pad", "1", "1"},
       2},
  };
  for (const Fixture& f : fixtures) {
    std::vector<std::string> make = {"/usr/bin/sox", "-n"};
    make.insert(make.end(), f.format.begin(), f.format.end());
    make.push_back(f.file);
    make.insert(make.end(), f.effects.begin(), f.effects.end());
    if (!run(make)) {
      std::fprintf(stderr, "sox could not make %s\n", f.file.c_str());
      fs::remove_all(dir);
      return 2;
    }
    std::vector<std::string> stats = {"/usr/bin/sox", f.file, "-n"};
    if (f.channels == 2) stats.insert(stats.end(), {"remix", "1v0.5,2v0.5"});
    stats.push_back("stats");

    // One untimed run of each side warms the page cache and gives the levels to compare.
    vs::Report report;
    Steps steps;
    const std::string statsFile = (dir / "stats.txt").string();
    if (!ours(f.file, report, steps) || !run(stats, statsFile)) {
      fs::remove_all(dir);
      return 2;
    }
    auto text = tarvinex::base::ReadFileLimited(statsFile, 1 << 20);
    const std::string soxStats = text ? *text : "";

    steps = {};
    // Each side's runs back to back. Alternating would let the memory our side freed go cold
    // between its runs: on a virtual machine that hands freed pages back to its host after a
    // couple of seconds, touching them again costs several times the decoding.
    double a = 1e9;
    double b = 1e9;
    for (int i = 0; i < runs; ++i) a = std::min(a, seconds([&] { return ours(f.file, report, steps); }));
    for (int i = 0; i < runs; ++i) b = std::min(b, seconds([&] { return run(stats); }));
    // Our side again on bytes read once: the work of DecodeWAV, Measure and Check alone.
    auto bytes = tarvinex::base::ReadFileLimited(f.file, kReadLimit);
    Steps inMemory;
    double c = 1e9;
    for (int i = 0; bytes && i < runs; ++i) {
      c = std::min(c, seconds([&] { return judge(*bytes, report, inMemory); }));
    }
    const double ratio = a / b;
    std::printf("%s (%.1f MB)\n", f.name, static_cast<double>(fs::file_size(f.file)) / 1e6);
    std::printf("  read+decode+measure+check %8.3f s   peak %7.2f dBFS  RMS %7.2f dBFS\n", a,
                report.measurement.peakDbfs, report.measurement.rmsDbfs);
    std::printf("    read %.3f s, DecodeWAV %.3f s, Measure and Check %.3f s (each its best)\n", steps.read,
                steps.decode, steps.judge);
    std::printf("  sox stats                 %8.3f s   peak %7.2f dBFS  RMS %7.2f dBFS\n", b,
                statsValue(soxStats, "Pk lev dB"), statsValue(soxStats, "RMS lev dB"));
    std::printf("  ratio %.2f (goal <= %.1f): %s\n", ratio, kGoal, ratio <= kGoal ? "met" : "missed");
    std::printf("  bytes already read: decode+measure+check %.3f s (DecodeWAV %.3f s), ratio %.2f\n", c,
                inMemory.decode, c / b);
  }
  fs::remove_all(dir);
  return 0;
}
