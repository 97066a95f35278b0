/*
 * Checks Time and the duration helpers against Go's time package: the year-one zero value,
 * normalisation of the nanosecond field, saturation where an int64 of nanoseconds overflows, RFC
 * 3339 text down to the exact error messages, local zone lookup under TZ, and ParseDuration and
 * FormatDuration. Most tests loop over tables and echo each input on failure. The LocalZoneTest
 * fixture saves TZ before each test and restores or unsets it afterwards, so a test body may set
 * TZ freely.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <optional>

namespace tarvinex::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(TimeTest, ZeroValueIsYearOne) {
  Time zero;
  EXPECT_TRUE(zero.IsZero());
  EXPECT_EQ(FormatRFC3339Nano(zero), "0001-01-01T00:00:00Z");
  EXPECT_FALSE(zero.Add(1ns).IsZero());
  EXPECT_FALSE(Time::FromUnix(0, 0).IsZero());
  // FromUnixNano of the smallest int64 lies in 1677, so the zero value sorts below every instant a
  // nanosecond count can name.
  EXPECT_LT(zero, Time::FromUnixNano(std::numeric_limits<int64_t>::min()));
  // Year one is outside that range, so UnixNano saturates instead of wrapping.
  EXPECT_EQ(zero.UnixNano(), std::numeric_limits<int64_t>::min());
}

TEST(TimeTest, UnixConversions) {
  // One nanosecond before the epoch is second -1 plus 999999999 ns, which keeps Nanosecond in [0,
  // 1e9).
  Time t = Time::FromUnixNano(-1);
  EXPECT_EQ(t.Unix(), -1);
  EXPECT_EQ(t.Nanosecond(), 999'999'999);
  EXPECT_EQ(t.UnixNano(), -1);
  // A negative nsec borrows from the seconds (5 s - 1 ns = 4 s + 999999999 ns); one over 1e9
  // carries (1 s + 2.5e9 ns = 3.5e9 ns).
  EXPECT_EQ(Time::FromUnix(5, -1), Time::FromUnix(4, 999'999'999));
  EXPECT_EQ(Time::FromUnix(1, 2'500'000'000), Time::FromUnixNano(3'500'000'000));

  Time a = Time::FromUnix(1136214245, 0);
  EXPECT_EQ(a.Add(-1500ms).Sub(a), -1500ms);
  // Going 1.5 s back from a whole second borrows one: 1136214243 s plus 500000000 ns.
  EXPECT_EQ(a.Add(-1500ms), Time::FromUnix(1136214243, 500'000'000));
  EXPECT_GT(a.Add(1ns), a);
  // Sub saturates where the difference does not fit.
  Time last = Time::FromUnix(253402300799, 999'999'999);
  // Year one to the end of 9999 spans about 10,000 years, far past the roughly 292 an int64 of
  // nanoseconds holds, so both directions saturate.
  EXPECT_EQ(Time().Sub(last), nanoseconds::min());
  EXPECT_EQ(last.Sub(Time()), nanoseconds::max());

  Time now = Time::Now();
  EXPECT_GT(now, Time::FromUnix(1'600'000'000, 0));
}

// Fractions lose trailing zeros: 120000000 ns prints ".12", 100 ns ".0000001", and a zero fraction
// nothing. One nanosecond before the zero value still prints year 0 in four digits.
TEST(TimeTest, FormatRFC3339Nano) {
  struct Case {
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {Time::FromUnix(0, 0), "1970-01-01T00:00:00Z"},
      {Time::FromUnixNano(1), "1970-01-01T00:00:00.000000001Z"},
      {Time::FromUnixNano(-1), "1969-12-31T23:59:59.999999999Z"},
      {Time::FromUnix(1136214245, 120'000'000), "2006-01-02T15:04:05.12Z"},
      {Time::FromUnix(951825600, 100), "2000-02-29T12:00:00.0000001Z"},
      {Time::FromUnix(253402300799, 999'999'999), "9999-12-31T23:59:59.999999999Z"},
      {Time().Add(-1ns), "0000-12-31T23:59:59.999999999Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRFC3339Nano(c.t), c.want);
}

// Layout mismatches quote the unparsed remainder and the layout element expected there; trailing
// text and range errors follow a colon instead. Offsets are subtracted to reach UTC:
// 15:04:05+07:00 becomes 08:04:05Z, and a late evening at -02:00 rolls into the next year.
TEST(TimeTest, ParseRFC3339) {
  struct Case {
    std::string in;
    std::string want;  // formatted result, or the error text
    bool ok = true;
  };
  const std::string layout = R"(as "2006-01-02T15:04:05Z07:00": )";
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", "0001-01-01T00:00:00Z"},
      {"9999-12-31T23:59:59.999999999Z", "9999-12-31T23:59:59.999999999Z"},
      {"2006-01-02T15:04:05.120000000Z", "2006-01-02T15:04:05.12Z"},
      {"2006-01-02T15:04:05.5Z", "2006-01-02T15:04:05.5Z"},
      {"2006-01-02T15:04:05.000Z", "2006-01-02T15:04:05Z"},
      {"2006-01-02T15:04:05+07:00", "2006-01-02T08:04:05Z"},
      {"2006-01-02T00:30:00-01:30", "2006-01-02T02:00:00Z"},
      {"2005-12-31T23:00:00-02:00", "2006-01-01T01:00:00Z"},
      {"2006-01-02T15:04:05.123456789-00:00", "2006-01-02T15:04:05.123456789Z"},
      {"2000-02-29T00:00:00Z", "2000-02-29T00:00:00Z"},
      {"", R"(parsing time "" )" + layout + R"(cannot parse "" as "2006")", false},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" )" + layout + R"(cannot parse " 15:04:05Z" as "T")", false},
      {"2006-1-02T15:04:05Z", R"(parsing time "2006-1-02T15:04:05Z" )" + layout + R"(cannot parse "1-02T15:04:05Z" as "01")",
       false},
      {"2006-01-02T15:04:05", R"(parsing time "2006-01-02T15:04:05" )" + layout + R"(cannot parse "" as "Z07:00")", false},
      {"2006-01-02T15:04:05.Z", R"(parsing time "2006-01-02T15:04:05.Z" )" + layout + R"(cannot parse ".Z" as "Z07:00")",
       false},
      {"2006-01-02T15:04:05.1234567890Z",
       R"(parsing time "2006-01-02T15:04:05.1234567890Z" )" + layout + R"(cannot parse ".1234567890Z" as "Z07:00")", false},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" )" + layout + R"(cannot parse "+0700" as "Z07:00")", false},
      {"2006-01-02T15:04:05z", R"(parsing time "2006-01-02T15:04:05z" )" + layout + R"(cannot parse "z" as "Z07:00")", false},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")", false},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)", false},
      {"2006-00-02T15:04:05Z", R"(parsing time "2006-00-02T15:04:05Z": month out of range)", false},
      {"2001-02-29T00:00:00Z", R"(parsing time "2001-02-29T00:00:00Z": day out of range)", false},
      {"2006-04-31T00:00:00Z", R"(parsing time "2006-04-31T00:00:00Z": day out of range)", false},
      {"2006-01-00T00:00:00Z", R"(parsing time "2006-01-00T00:00:00Z": day out of range)", false},
      {"2006-01-02T24:00:00Z", R"(parsing time "2006-01-02T24:00:00Z": hour out of range)", false},
      {"2006-01-02T15:60:00Z", R"(parsing time "2006-01-02T15:60:00Z": minute out of range)", false},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)", false},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)", false},
      {"2006-01-02T15:04:05\xc3\xa9", R"(parsing time "2006-01-02T15:04:05\xc3\xa9" )" + layout +
                                          R"(cannot parse "\xc3\xa9" as "Z07:00")",
       false},
  };
  for (const auto& c : cases) {
    auto got = ParseRFC3339(c.in);
    if (c.ok) {
      // gtest builds the streamed message only on failure, so error() is reached only when there
      // is no value.
      ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
      EXPECT_EQ(FormatRFC3339Nano(*got), c.want) << c.in;
    } else {
      ASSERT_FALSE(got.has_value()) << c.in;
      EXPECT_EQ(got.error().Message(), c.want);
    }
  }
  EXPECT_TRUE(ParseRFC3339("0001-01-01T00:00:00Z")->IsZero());
}

// Format then parse must return the same instant at both ends of the range, before the epoch, and
// with a nine-digit fraction.
TEST(TimeTest, RFC3339RoundTrip) {
  for (Time t : {Time(), Time::FromUnix(0, 0), Time::FromUnixNano(1'700'000'000'123'456'789),
                 Time::FromUnix(-50'000'000'000, 10), Time::FromUnix(253402300799, 999'999'999)}) {
    auto back = ParseRFC3339(FormatRFC3339Nano(t));
    ASSERT_TRUE(back.has_value()) << FormatRFC3339Nano(t);
    EXPECT_EQ(*back, t) << FormatRFC3339Nano(t);
  }
}

// Runs the body with TZ set, restoring the previous value afterwards.
class LocalZoneTest : public ::testing::Test {
 protected:
  // saved_ stays empty when TZ is unset, which tells TearDown to unset it rather than set it, so a
  // test's TZ never leaks into later tests.
  void SetUp() override {
    if (const char* tz = getenv("TZ")) saved_ = tz;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
  }
  std::optional<std::string> saved_;
};

TEST_F(LocalZoneTest, HonoursTZ) {
  // POSIX TZ signs are inverted: "XST-3" is three hours east of UTC, an offset of +10800 seconds.
  setenv("TZ", "XST-3", 1);
  ZoneInfo z = LocalZone(Time::Now());
  EXPECT_EQ(z.abbreviation, "XST");
  EXPECT_EQ(z.offsetSeconds, 3 * 3600);

  // A rule with summer time: the answer depends on the instant asked about.
  setenv("TZ", "ABC+5DEF,M3.2.0,M11.1.0", 1);
  // Under this rule ABC is five hours west; DEF, having no offset of its own, runs one hour ahead
  // of it from the second Sunday of March to the first Sunday of November, so January gives -18000
  // seconds and July -14400.
  ZoneInfo winter = LocalZone(*ParseRFC3339("2006-01-15T12:00:00Z"));
  ZoneInfo summer = LocalZone(*ParseRFC3339("2006-07-15T12:00:00Z"));
  EXPECT_EQ(winter.abbreviation, "ABC");
  EXPECT_EQ(winter.offsetSeconds, -5 * 3600);
  EXPECT_EQ(summer.abbreviation, "DEF");
  EXPECT_EQ(summer.offsetSeconds, -4 * 3600);
}

// The int64 limits, which ParseDuration must reach and not pass.
constexpr int64_t kMaxNs = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinNs = std::numeric_limits<int64_t>::min();

// A sign is optional, a fraction may lack digits on either side, units are ns, us, µs as micro
// sign or Greek mu, ms, s, m and h, and components are summed: "10.5s4m" is 250.5 s. The fraction
// is not truncated digit by digit: "0.3333333333333333333h" gives exactly 20 minutes where exact
// truncation would give 1 ns less. Negative text reaches the int64 minimum, whose magnitude is one
// past the maximum.
TEST(DurationTest, ParseDurationGoCases) {
  struct Case {
    std::string in;
    int64_t want;
  };
  const Case cases[] = {
      {"0", 0},
      {"5s", 5'000'000'000},
      {"1478s", 1478'000'000'000},
      {"-5s", -5'000'000'000},
      {"+5s", 5'000'000'000},
      {"-0", 0},
      {"+0", 0},
      {"5.0s", 5'000'000'000},
      {"5.6s", 5'600'000'000},
      {"5.s", 5'000'000'000},
      {".5s", 500'000'000},
      {"1.004s", 1'004'000'000},
      {"100.00100s", 100'001'000'000},
      {"10ns", 10},
      {"11us", 11'000},
      {"12\u00b5s", 12'000},
      {"12\u03bcs", 12'000},
      {"13ms", 13'000'000},
      {"15m", 15 * 60'000'000'000},
      {"16h", 16 * 3'600'000'000'000},
      {"1m30s", 90'000'000'000},
      {"1.5h", 5'400'000'000'000},
      {"300ms", 300'000'000},
      {"-2us", -2'000},
      {"3h30m", 12'600'000'000'000},
      {"10.5s4m", 250'500'000'000},
      {"-2m3.4s", -123'400'000'000},
      {"1h2m3s4ms5us6ns", 3'723'004'005'006},
      {"39h9m14.425s", 140'954'425'000'000},
      {"52763797000ns", 52763797000},
      {"0.3333333333333333333h", 20 * 60'000'000'000},
      {"9007199254740993ns", 9007199254740993},
      {"9223372036854775807ns", kMaxNs},
      {"9223372036854775.807us", kMaxNs},
      {"9223372036s854ms775us807ns", kMaxNs},
      {"-9223372036854775808ns", kMinNs},
      {"-9223372036854775.808us", kMinNs},
      {"-9223372036s854ms775us808ns", kMinNs},
      {"-2562047h47m16.854775808s", kMinNs},
      {"0.100000000000000000000h", 6 * 60'000'000'000},
      {"0.830103483285477580700h", 2'988'372'539'827},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_TRUE(got.has_value()) << c.in << ": " << got.error().Message();
    EXPECT_EQ(got->count(), c.want) << c.in;
  }
}

// A number without a unit fails unless it is a bare zero, and so does a number left after the last
// unit. Units and bad input are quoted with each non-ASCII byte escaped as a backslash, x and two
// hex digits. A total one past the int64 range fails, whether in one component or only once
// summed, as in "9223372036854ms775us808ns".
TEST(DurationTest, ParseDurationErrors) {
  struct Case {
    std::string in, want;
  };
  // The "hello" input is two adjacent literals because a C++ hex escape would otherwise swallow
  // the following "ff".
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {"-.", R"(time: invalid duration "-.")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"1.5x2s", R"(time: unknown unit "x" in duration "1.5x2s")"},
      {"1s2", R"(time: missing unit in duration "1s2")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"hello \xff" "ff world", R"(time: invalid duration "hello \xffff world")"},
      {"\ufffd", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\u00e9", R"(time: unknown unit "\xc3\xa9" in duration "1\xc3\xa9")"},
      {"9223372036854775810ns", R"(time: invalid duration "9223372036854775810ns")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854776us", R"(time: invalid duration "9223372036854776us")"},
      {"3000000h", R"(time: invalid duration "3000000h")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"9223372036854ms775us808ns", R"(time: invalid duration "9223372036854ms775us808ns")"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

// Under a second the largest fitting unit is used with a trimmed fraction (1100 ns is "1.1µs");
// from a second up it is hours, minutes and seconds, leading zero units dropped but later ones
// kept, so an hour is "1h0m0s". The int64 minimum prints its full magnitude.
TEST(DurationTest, FormatDurationGoCases) {
  struct Case {
    int64_t d;
    std::string want;
  };
  const Case cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {1100, "1.1\u00b5s"},
      {-2000, "-2\u00b5s"},
      {2'200'000, "2.2ms"},
      {300'000'000, "300ms"},
      {3'300'000'000, "3.3s"},
      {90'000'000'000, "1m30s"},
      {245'000'000'000, "4m5s"},
      {245'001'000'000, "4m5.001s"},
      {18'367'001'000'000, "5h6m7.001s"},
      {480'000'000'001, "8m0.000000001s"},
      {3'600'000'000'000, "1h0m0s"},
      {kMaxNs, "2562047h47m16.854775807s"},
      {kMinNs, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatDuration(nanoseconds(c.d)), c.want);
    // Each formatted string, micro sign included, must parse back to the same count.
    auto back = ParseDuration(c.want);
    ASSERT_TRUE(back.has_value()) << c.want;
    EXPECT_EQ(back->count(), c.d) << c.want;
  }
}

}  // namespace
}  // namespace tarvinex::base
