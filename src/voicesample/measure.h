#pragma once
// The measured properties of a decoded recording: duration, peak and RMS level of the mono mix,
// clipping, silence in 20 ms windows and signal-to-noise.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "json/bind.h"
#include "voicesample/wav.h"

namespace tarvinex::voicesample {

inline constexpr std::string_view kMethod = "tarvinex.voicesample/v1";
// The level written for silence and for amplitudes below it.
inline constexpr double kFloorDbfs = -120;

struct Measurement {
  std::string method;
  double durationSeconds = 0;
  int64_t sampleRateHz = 0;
  int64_t channels = 0;
  int64_t bitDepth = 0;
  int64_t sizeBytes = 0;
  double peakDbfs = kFloorDbfs;
  double rmsDbfs = kFloorDbfs;
  double clippingRatio = 0;
  double silenceRatio = 0;
  double leadingSilenceSeconds = 0;
  double trailingSilenceSeconds = 0;
  std::optional<double> signalToNoiseDb;

  static constexpr std::string_view kJsonName = "Measurement";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("method", &Measurement::method),
                           json::Field("durationSeconds", &Measurement::durationSeconds),
                           json::Field("sampleRateHz", &Measurement::sampleRateHz),
                           json::Field("channels", &Measurement::channels),
                           json::Field("bitDepth", &Measurement::bitDepth),
                           json::Field("sizeBytes", &Measurement::sizeBytes),
                           json::Field("peakDbfs", &Measurement::peakDbfs),
                           json::Field("rmsDbfs", &Measurement::rmsDbfs),
                           json::Field("clippingRatio", &Measurement::clippingRatio),
                           json::Field("silenceRatio", &Measurement::silenceRatio),
                           json::Field("leadingSilenceSeconds", &Measurement::leadingSilenceSeconds),
                           json::Field("trailingSilenceSeconds", &Measurement::trailingSilenceSeconds),
                           json::OptField("signalToNoiseDb", &Measurement::signalToNoiseDb));
  }
};
TX_JSON_DECLARE(Measurement);

// Measures the recording; sizeBytes is the whole file's size. Never fails: an empty recording
// measures as silence at -120 dBFS lasting 0 s. Every number is finite for any decoded input.
Measurement Measure(const PCM& pcm, int64_t sizeBytes);

}  // namespace tarvinex::voicesample
