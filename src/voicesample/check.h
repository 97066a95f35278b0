#pragma once
// Judges a measurement against the recording requirements a voice tier declares: one finding per
// aspect, with a Chinese label and, when it fails, Chinese advice for the speaker.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "json/bind.h"
#include "voicesample/measure.h"

namespace tarvinex::voicesample {

inline constexpr std::string_view kPassed = "passed";
inline constexpr std::string_view kFailed = "failed";
inline constexpr std::string_view kNotDeclared = "not-declared";  // the tier declares no limit
inline constexpr std::string_view kUndetermined = "undetermined";  // a limit, but nothing measured

struct Finding {
  std::string check;  // "container", "sampleRate", "channels", "duration", "clipping", "silence",
                      // "signalToNoise", "level", "size"
  std::string label;
  std::string status;
  std::string actual;
  std::string required;
  std::string advice;  // only on failed findings

  static constexpr std::string_view kJsonName = "Finding";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("check", &Finding::check), json::Field("label", &Finding::label),
                           json::Field("status", &Finding::status), json::OptField("actual", &Finding::actual),
                           json::OptField("required", &Finding::required),
                           json::OptField("advice", &Finding::advice));
  }
};
TX_JSON_DECLARE(Finding);

struct Report {
  std::string method;
  bool passed = false;
  Measurement measurement;
  std::vector<Finding> findings;  // in the fixed order of Check, never empty

  // The failed findings, in report order.
  std::vector<Finding> FailedFindings() const;

  static constexpr std::string_view kJsonName = "Report";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("method", &Report::method), json::Field("passed", &Report::passed),
                           json::Field("measurement", &Report::measurement),
                           json::Field("findings", &Report::findings));
  }
};
TX_JSON_DECLARE(Report);

// The thresholds a tier declares; a blank container, or a rate, channel count, maximum duration or
// size of 0 or less, declares nothing. There is no bit-depth requirement.
struct Requirements {
  std::string container;
  int64_t sampleRateHz = 0;
  int64_t channels = 0;
  double minDurationSeconds = 0;
  double maxDurationSeconds = 0;
  std::optional<double> maxSilenceRatio;
  std::optional<double> maxClippingRatio;
  std::optional<double> minSignalToNoiseDb;
  std::optional<double> minPeakDbfs;
  int64_t maxBytes = 0;
};

// Judges the measurement; container is the one the caller states for the sample. Never fails.
Report Check(const Measurement& m, std::string_view container, const Requirements& req);

}  // namespace tarvinex::voicesample
