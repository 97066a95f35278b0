// Files made by sox measure as sox reports them: peak and RMS level of the mono mix, duration and
// format.

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "base/process.h"
#include "testsupport/peers.h"
#include "voicesample/measure.h"
#include "voicesample/wav.h"

namespace tarvinex::voicesample {
namespace {

// sox's standard output and standard error together.
std::string sox(std::vector<std::string> args) {
  // The argument vector begins with the program's own name, as argv[0] does, ahead of the caller's
  // options, while .path alone picks the binary that runs.
  args.insert(args.begin(), "sox");
  // The stats effect prints its report on standard error, so both streams are merged into
  // stdoutData, which is where statsValue and the --i queries read from.
  auto r = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/sox", .argv = args, .combineOutput = true});
  // A failed run is recorded, but the test goes on with an empty string; statsValue then reports
  // the key as missing instead of crashing.
  EXPECT_TRUE(r && r->FailureText().empty()) << (r ? r->stdoutData : r.error().Message());
  return r ? r->stdoutData : "";
}

// The value of one line of `sox FILE -n stats`, e.g. "Pk lev dB      -3.11".
double statsValue(const std::string& stats, const std::string& key) {
  std::istringstream lines(stats);
  std::string line;
  while (std::getline(lines, line)) {
    // The first line that starts with the key wins, and stod skips the blanks after it: "Pk lev dB
    // -3.11" minus the key parses as -3.11.
    if (line.starts_with(key)) return std::stod(line.substr(key.size()));
  }
  ADD_FAILURE() << key << " not in " << stats;
  // Returning 0 after the recorded failure lets the caller's EXPECT_NEAR still run and report both
  // numbers.
  return 0;
}

struct SoxCase {
  std::string name;
  std::vector<std::string> format;  // sox's output format options
  std::vector<std::string> effects;
  // Only 2 is acted on: it makes the stats run mix the file to mono first.
  int channels;
};

TEST(SoxFiles, MeasureAsSoxReports) {
  testsupport::TempDir dir;
  const std::vector<SoxCase> cases = {
      {"mono 16-bit sine", {"-r", "16000", "-c", "1", "-b", "16"}, {"synth", "3", "sine", "440", "vol", "0.5"}, 1},
      {"stereo 24-bit", {"-r", "48000", "-c", "2", "-b", "24"}, {"synth", "1", "sine", "440", "sine", "660", "vol", "0.8"}, 2},
      {"mono 8-bit", {"-r", "8000", "-c", "1", "-b", "8", "-e", "unsigned"}, {"synth", "1", "sine", "300", "vol", "0.3"}, 1},
      {"mono float", {"-r", "22050", "-c", "1", "-b", "32", "-e", "floating-point"},
       {"synth", "1", "pinknoise", "vol", "0.2"}, 1},
      {"stereo 32-bit with silence", {"-r", "44100", "-c", "2", "-b", "32"},
       {"synth", "0.5", "sine", "200", "square", "100", "vol", "0.4", "pad", "0.25", "0.5"}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case writes the same file name; sox overwrites it, so only the current case's file is
    // ever read.
    const std::string path = (dir.Path() / "f.wav").string();
    // The command is sox -n FORMAT PATH EFFECTS: a null input, output options before the output
    // file and effects after it, e.g. sox -n -r 16000 -c 1 -b 16 f.wav synth 3 sine 440 vol 0.5.
    std::vector<std::string> make = {"-n"};
    make.insert(make.end(), c.format.begin(), c.format.end());
    make.push_back(path);
    make.insert(make.end(), c.effects.begin(), c.effects.end());
    sox(make);
    const std::string bytes = testsupport::ReadFile(path);
    auto pcm = DecodeWAV(bytes);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().Message();
    Measurement m = Measure(*pcm, static_cast<int64_t>(bytes.size()));

    std::vector<std::string> stats = {path, "-n"};
    // remix 1v0.5,2v0.5 averages the two channels into one, so sox measures the same mono mix
    // whose peak and RMS Measure reports.
    if (c.channels == 2) stats.insert(stats.end(), {"remix", "1v0.5,2v0.5"});
    stats.push_back("stats");
    const std::string report = sox(stats);
    // Levels only have to agree to within 0.01 dB; duration, below, to within a microsecond.
    EXPECT_NEAR(m.peakDbfs, statsValue(report, "Pk lev dB"), 0.01);
    EXPECT_NEAR(m.rmsDbfs, statsValue(report, "RMS lev dB"), 0.01);
    EXPECT_NEAR(m.durationSeconds, std::stod(sox({"--i", "-D", path})), 1e-6);
    EXPECT_EQ(m.sampleRateHz, std::stol(sox({"--i", "-r", path})));
    EXPECT_EQ(m.channels, std::stol(sox({"--i", "-c", path})));
    EXPECT_EQ(m.bitDepth, std::stol(sox({"--i", "-b", path})));
    EXPECT_EQ(m.sizeBytes, static_cast<int64_t>(bytes.size()));
  }
}

}  // namespace
}  // namespace tarvinex::voicesample
