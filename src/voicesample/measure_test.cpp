// Measures of recordings built value by value: levels of the mono mix, 20 ms windows, silence
// and the signal-to-noise rules.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "voicesample/measure.h"

namespace tarvinex::voicesample {
namespace {

// `frames` frames of `channels` values at `rate`, each value given by fn(frame, channel).
PCM make(uint32_t rate, uint16_t channels, size_t frames, const std::function<double(size_t, size_t)>& fn) {
  PCM p;
  p.sampleRateHz = rate;
  p.channels = channels;
  p.bitDepth = 16;
  for (size_t i = 0; i < frames; ++i) {
    for (size_t j = 0; j < channels; ++j) p.values.push_back(fn(i, j));
  }
  p.samples = static_cast<int64_t>(p.values.size());
  return p;
}

// Windows of 320 frames at 16 kHz; window i holds the constant value levels[i].
PCM windows(const std::vector<double>& levels) {
  return make(16000, 1, levels.size() * 320, [&](size_t i, size_t) { return levels[i / 320]; });
}

struct MeasureCase {
  std::string name;
  PCM pcm;
  double duration;
  double peakDbfs;
  double rmsDbfs;
  double silenceRatio;
  double leading;
  double trailing;
  std::optional<double> snr;
};

TEST(Measure, Table) {
  const double w44 = 882.0 / 44100;
  const double w16 = 320.0 / 16000;
  PCM clipped = windows({0.5, 0.5});
  clipped.clipped = 64;
  const std::vector<MeasureCase> cases = {
      {"no frames", make(16000, 1, 0, {}), 0, -120, -120, 0, 0, 0, std::nullopt},
      {"no rate", make(0, 1, 10, [](size_t, size_t) { return 0.5; }), 0, -120, -120, 0, 0, 0, std::nullopt},
      // 44,100 Hz: windows of 882 frames, the last one shorter and counted whole.
      {"all zero at 44.1 kHz", make(44100, 1, 44100 + 10, [](size_t, size_t) { return 0.0; }), (44100 + 10) / 44100.0,
       -120, -120, 1, 51 * w44, 0, std::nullopt},
      {"all zero at 16 kHz", windows({0, 0, 0}), 0.06, -120, -120, 1, 3 * w16, 0, std::nullopt},
      // Below 50 Hz a window is one frame.
      {"all zero at 40 Hz", make(40, 1, 10, [](size_t, size_t) { return 0.0; }), 0.25, -120, -120, 1, 10 / 40.0, 0,
       std::nullopt},
      // The largest rate: a window of 85,899,345 frames, which 32 bits would get wrong.
      {"largest rate", make(4294967295u, 1, 10, [](size_t, size_t) { return 0.0; }), 10 / 4294967295.0, -120, -120, 1,
       85899345 / 4294967295.0, 0, std::nullopt},
      {"stereo cancelling out", make(16000, 2, 640, [](size_t, size_t j) { return j == 0 ? 0.5 : -0.5; }), 0.04, -120,
       -120, 1, 2 * w16, 0, std::nullopt},
      {"stereo mix", make(16000, 2, 320, [](size_t, size_t j) { return j == 0 ? 0.5 : 0.0; }), 0.02,
       20 * std::log10(0.25), 20 * std::log10(0.25), 0, 0, 0, std::nullopt},
      // Sound in every window, all alike: signal equals noise, 0 dB, below 3: not reported.
      {"sound everywhere alike", windows({0.5, 0.5, 0.5, 0.5}), 0.08, 20 * std::log10(0.5), 20 * std::log10(0.5), 0, 0,
       0, std::nullopt},
      // Sound in every window, the noise from the 5th percentile window.
      {"sound everywhere varied", windows({0.5, 0.1, 0.5, 0.1, 0.5}), 0.1, 20 * std::log10(0.5),
       20 * std::log10(std::sqrt((3 * 0.25 + 2 * 0.01) / 5)), 0, 0, 0, 20 * std::log10(5.0)},
      // Exactly one silent window: still the percentile rule.
      {"one silent window", windows({0.5, 0.0, 0.5}), 0.06, 20 * std::log10(0.5),
       20 * std::log10(std::sqrt(0.5 / 3)), 1 / 3.0, 0, 0, 120},
      // Two or more silent windows: the noise is their mean level; zero noise gives 120.
      {"silence around sound", windows({0, 0, 0.5, 0.5, 0}), 0.1, 20 * std::log10(0.5),
       20 * std::log10(std::sqrt(0.5 / 5)), 0.6, 2 * w16, w16, 120},
      {"quiet noise", windows({0.001, 0.5, 0.5, 0.003, 0.5}), 0.1, 20 * std::log10(0.5),
       20 * std::log10(std::sqrt((0.75 + 0.000001 + 0.000009) / 5)), 0.4, w16, 0, 20 * std::log10(0.5 / 0.002)},
      // Below one 16-bit step everything is silence, even 40 dB under a quiet peak.
      {"below one step", windows({0.00002, 0.00001}), 0.04, 20 * std::log10(0.00002),
       20 * std::log10(std::sqrt((4e-10 + 1e-10) / 2)), 1, 2 * w16, 0, 20 * std::log10(0.00001 / 0.000015)},
      {"clipping ratio", clipped, 0.04, 20 * std::log10(0.5), 20 * std::log10(0.5), 0, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Measurement m = Measure(c.pcm, 1234);
    EXPECT_EQ(m.method, "tarvinex.voicesample/v1");
    EXPECT_EQ(m.sizeBytes, 1234);
    EXPECT_EQ(m.sampleRateHz, c.pcm.sampleRateHz);
    EXPECT_EQ(m.channels, c.pcm.channels);
    EXPECT_EQ(m.bitDepth, 16);
    EXPECT_DOUBLE_EQ(m.durationSeconds, c.duration);
    EXPECT_NEAR(m.peakDbfs, c.peakDbfs, 1e-9);
    EXPECT_NEAR(m.rmsDbfs, c.rmsDbfs, 1e-9);
    EXPECT_DOUBLE_EQ(m.silenceRatio, c.silenceRatio);
    EXPECT_DOUBLE_EQ(m.leadingSilenceSeconds, c.leading);
    EXPECT_DOUBLE_EQ(m.trailingSilenceSeconds, c.trailing);
    ASSERT_EQ(m.signalToNoiseDb.has_value(), c.snr.has_value());
    if (c.snr) {
      EXPECT_NEAR(*m.signalToNoiseDb, *c.snr, 1e-9);
    }
    EXPECT_DOUBLE_EQ(m.clippingRatio, c.name == "clipping ratio" ? 0.1 : 0);
  }
}

TEST(Measure, JSONKeysInOrder) {
  auto doc = json::Marshal(Measure(windows({0, 0, 0.5, 0.5, 0}), 42));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"({"method":"tarvinex.voicesample/v1","durationSeconds":0.1,"sampleRateHz":16000,"channels":1,)"
            R"("bitDepth":16,"sizeBytes":42,"peakDbfs":-6.020599913279624,"rmsDbfs":-10,)"
            R"("clippingRatio":0,"silenceRatio":0.6,"leadingSilenceSeconds":0.04,"trailingSilenceSeconds":0.02,)"
            R"("signalToNoiseDb":120})");
  // Without a signal-to-noise the key is left out; zeros stay.
  auto empty = json::Marshal(Measure(PCM{}, 0));
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(*empty,
            R"({"method":"tarvinex.voicesample/v1","durationSeconds":0,"sampleRateHz":0,"channels":0,"bitDepth":0,)"
            R"("sizeBytes":0,"peakDbfs":-120,"rmsDbfs":-120,"clippingRatio":0,"silenceRatio":0,)"
            R"("leadingSilenceSeconds":0,"trailingSilenceSeconds":0})");
}

}  // namespace
}  // namespace tarvinex::voicesample
