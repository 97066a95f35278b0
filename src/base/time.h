#pragma once
// Wall-clock instants with Go's time.Time semantics in UTC: nanosecond precision and a range that
// includes year 1, whose first instant is the zero value. RFC 3339 text and Go duration text.

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::base {

class Time {
 public:
  // 0001-01-01T00:00:00Z, Go's zero time.
  Time() = default;

  static Time Now();
  // sec seconds and nsec nanoseconds after the Unix epoch; nsec may be outside [0, 1e9).
  static Time FromUnix(int64_t sec, int64_t nsec);
  static Time FromUnixNano(int64_t ns);

  bool IsZero() const { return sec_ == kZeroUnix && nsec_ == 0; }
  int64_t Unix() const { return sec_; }
  // Saturates outside the years 1678..2262, which an int64 of nanoseconds cannot hold.
  int64_t UnixNano() const;
  // The nanoseconds within the second, in [0, 1e9).
  int32_t Nanosecond() const { return nsec_; }

  Time Add(std::chrono::nanoseconds d) const;
  // t - u, saturating at the limits of std::chrono::nanoseconds.
  std::chrono::nanoseconds Sub(Time u) const;

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZeroUnix = -62135596800;
  int64_t sec_ = kZeroUnix;
  int32_t nsec_ = 0;
};

// "2006-01-02T15:04:05.999999999Z": the fraction without trailing zeros, none when zero.
std::string FormatRFC3339Nano(Time t);
// "2006-01-02T15:04:05Z" or with a "±07:00" offset, an optional fraction of 1 to 9 digits;
// the result is in UTC.
Expected<Time> ParseRFC3339(std::string_view s);

struct ZoneInfo {
  std::string abbreviation;
  int offsetSeconds = 0;
};
// The local time zone in effect at t (TZ honoured).
ZoneInfo LocalZone(Time t);

// Go's time.ParseDuration and Duration.String.
Expected<std::chrono::nanoseconds> ParseDuration(std::string_view s);
std::string FormatDuration(std::chrono::nanoseconds d);

}  // namespace tarvinex::base
