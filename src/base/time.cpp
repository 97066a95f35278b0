/*
 * Keeps an instant as whole Unix seconds plus nanoseconds in [0, 1e9), a split that Now,
 * FromUnixNano, Add and ParseRFC3339 get by going through FromUnix. Dates come from pure day
 * arithmetic between Unix day numbers and proleptic Gregorian dates, with no zone data.
 * FormatRFC3339Nano always writes UTC with a trailing Z, and ParseRFC3339 subtracts the parsed
 * offset from the seconds. Durations are parsed from and printed as numbers with h, m, s, ms, µs
 * or ns units. Magnitudes are held in uint64 up to 2^63 so the most negative value can be parsed.
 * LocalZone alone consults the system's local zone.
 */
#include "base/time.h"

#include <time.h>

#include <array>
#include <limits>

namespace tarvinex::base {

namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;
constexpr int64_t kSecondsPerDay = 86400;

// Rounds toward negative infinity: floorDiv(-1, 86400) is -1 where plain division gives 0, which
// keeps negative Unix times in the right day.
int64_t floorDiv(int64_t a, int64_t b) {
  int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, int m, int d) {
  // Counting years from March puts the leap day last; e.g. 1970-01-01 becomes y=1969, doy=306,
  // era=4, yoe=369, doe=135080, and 4*146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  int64_t era = floorDiv(y, 400);
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  int64_t year;
  int month, day;
};

// Inverse of daysFromCivil: mp counts months from March, so mp 10 and 11 become January and
// February and the year needs the + (month <= 2) correction.
Civil civilFromDays(int64_t z) {
  z += 719468;
  int64_t era = floorDiv(z, 146097);
  int64_t doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

bool isLeap(int64_t y) { return y % 4 == 0 && (y % 100 != 0 || y % 400 == 0); }

int daysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && isLeap(year) ? 29 : kDays[month - 1];
}

// The time package's own quoting in its error texts: ASCII as is (with \" and \\), every other
// byte of a non-ASCII or control rune as \xNN.
std::string timeQuote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    // Works per byte, so a two-byte UTF-8 rune becomes two \xNN escapes.
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
      continue;
    }
    if (c == '"' || c == '\\') out += '\\';
    out += ch;
  }
  out += '"';
  return out;
}

void appendPadded(std::string& out, int64_t v, int width) {
  // The sign goes before the zero padding, so year -5 prints as -0005.
  if (v < 0) {
    out += '-';
    v = -v;
  }
  std::string digits = std::to_string(v);
  if (static_cast<int>(digits.size()) < width) out.append(width - digits.size(), '0');
  out += digits;
}

}  // namespace

Time Time::Now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return FromUnix(ts.tv_sec, ts.tv_nsec);
}

// Moves whole seconds out of nsec and borrows one when the remainder is negative; e.g. FromUnix(5,
// -1) gives 4 seconds and 999999999 ns.
Time Time::FromUnix(int64_t sec, int64_t nsec) {
  int64_t carry = nsec / kNanosPerSecond;
  nsec %= kNanosPerSecond;
  if (nsec < 0) {
    nsec += kNanosPerSecond;
    --carry;
  }
  sec += carry;
  Time t;
  t.sec_ = sec;
  t.nsec_ = static_cast<int32_t>(nsec);
  return t;
}

Time Time::FromUnixNano(int64_t ns) { return FromUnix(0, ns); }

int64_t Time::UnixNano() const {
  int64_t ns;
  // Saturates to the int64 limit on the side of sec_ instead of wrapping.
  if (__builtin_mul_overflow(sec_, kNanosPerSecond, &ns) || __builtin_add_overflow(ns, nsec_, &ns)) {
    return sec_ < 0 ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
  }
  return ns;
}

Time Time::Add(std::chrono::nanoseconds d) const {
  int64_t n = d.count();
  return FromUnix(sec_ + n / kNanosPerSecond, int64_t{nsec_} + n % kNanosPerSecond);
}

std::chrono::nanoseconds Time::Sub(Time u) const {
  using std::chrono::nanoseconds;
  int64_t ns;
  // Saturates on overflow, taking the sign from comparing the two times.
  if (__builtin_sub_overflow(sec_, u.sec_, &ns) || __builtin_mul_overflow(ns, kNanosPerSecond, &ns) ||
      __builtin_add_overflow(ns, int64_t{nsec_} - u.nsec_, &ns)) {
    return *this < u ? nanoseconds::min() : nanoseconds::max();
  }
  return nanoseconds(ns);
}

std::string FormatRFC3339Nano(Time t) {
  // Floor division keeps the time of day in [0, 86400) for times before 1970.
  int64_t days = floorDiv(t.Unix(), kSecondsPerDay);
  int64_t secOfDay = t.Unix() - days * kSecondsPerDay;
  Civil c = civilFromDays(days);
  std::string out;
  out.reserve(30);
  appendPadded(out, c.year, 4);
  out += '-';
  appendPadded(out, c.month, 2);
  out += '-';
  appendPadded(out, c.day, 2);
  out += 'T';
  appendPadded(out, secOfDay / 3600, 2);
  out += ':';
  appendPadded(out, secOfDay / 60 % 60, 2);
  out += ':';
  appendPadded(out, secOfDay % 60, 2);
  if (int32_t ns = t.Nanosecond(); ns != 0) {
    std::string frac;
    // Padding to nine digits and then trimming zeros turns 500000000 ns into .5 and 1200 ns into
    // .0000012.
    appendPadded(frac, ns, 9);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += '.';
    out += frac;
  }
  out += 'Z';
  return out;
}

Expected<Time> ParseRFC3339(std::string_view s) {
  static constexpr std::string_view kLayout = "2006-01-02T15:04:05Z07:00";
  std::string_view rest = s;
  // Messages quote the whole input, the layout, the unparsed rest and the expected element;
  // cannotParse reads rest as it stands at the call.
  auto cannotParse = [&](std::string_view elem) {
    return Fail(Error("parsing time " + timeQuote(s) + " as " + timeQuote(kLayout) + ": cannot parse " +
                      timeQuote(rest) + " as " + timeQuote(elem)));
  };
  auto outOfRange = [&](std::string_view what) {
    return Fail(Error("parsing time " + timeQuote(s) + ": " + std::string(what) + " out of range"));
  };
  // Consumes exactly n digits.
  auto number = [&](size_t n, int& v) {
    if (rest.size() < n) return false;
    v = 0;
    for (size_t i = 0; i < n; ++i) {
      if (rest[i] < '0' || rest[i] > '9') return false;
      v = v * 10 + (rest[i] - '0');
    }
    rest.remove_prefix(n);
    return true;
  };
  auto literal = [&](char c) {
    if (rest.empty() || rest[0] != c) return false;
    rest.remove_prefix(1);
    return true;
  };

  int year, month, day, hour, minute, second;
  // Fields are fixed-width and range-checked as soon as they are read, except the day, which is
  // checked only after the zone and the extra-text check.
  if (!number(4, year)) return cannotParse("2006");
  if (!literal('-')) return cannotParse("-");
  if (!number(2, month)) return cannotParse("01");
  if (month < 1 || month > 12) return outOfRange("month");
  if (!literal('-')) return cannotParse("-");
  if (!number(2, day)) return cannotParse("02");
  if (!literal('T')) return cannotParse("T");
  if (!number(2, hour)) return cannotParse("15");
  if (hour > 23) return outOfRange("hour");
  if (!literal(':')) return cannotParse(":");
  if (!number(2, minute)) return cannotParse("04");
  if (minute > 59) return outOfRange("minute");
  if (!literal(':')) return cannotParse(":");
  if (!number(2, second)) return cannotParse("05");
  if (second > 59) return outOfRange("second");

  int64_t nsec = 0;
  // A fraction needs a digit right after the point; more than nine digits are rejected and fewer
  // are right-padded, so .5 gives 500000000.
  if (rest.size() >= 2 && rest[0] == '.' && rest[1] >= '0' && rest[1] <= '9') {
    size_t n = 1;
    while (n < rest.size() && rest[n] >= '0' && rest[n] <= '9') ++n;
    if (n - 1 > 9) return cannotParse("Z07:00");
    for (size_t i = 1; i < 10; ++i) nsec = nsec * 10 + (i < n ? rest[i] - '0' : 0);
    rest.remove_prefix(n);
  }

  int offset = 0;
  if (literal('Z')) {
    // UTC
  } else if (!rest.empty() && (rest[0] == '+' || rest[0] == '-')) {
    bool negative = rest[0] == '-';
    std::string_view zone = rest;
    rest.remove_prefix(1);
    int oh, om;
    if (!number(2, oh) || !literal(':') || !number(2, om)) {
      // rest is reset so the error shows the whole zone text rather than what follows the sign.
      rest = zone;
      return cannotParse("Z07:00");
    }
    if (oh > 23 || om > 59) return outOfRange("time zone offset");
    // Offsets are seconds east of UTC and are subtracted below; e.g. +01:00 gives 3600, so
    // 12:00+01:00 becomes 11:00 UTC.
    offset = (oh * 60 + om) * 60 * (negative ? -1 : 1);
  } else {
    return cannotParse("Z07:00");
  }
  if (!rest.empty()) return Fail(Error("parsing time " + timeQuote(s) + ": extra text: " + timeQuote(rest)));
  if (day < 1 || day > daysIn(month, year)) return outOfRange("day");

  int64_t sec = daysFromCivil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  return Time::FromUnix(sec, nsec);
}

ZoneInfo LocalZone(Time t) {
  // tzset comes first because POSIX does not require localtime_r to pick up TZ itself.
  tzset();
  time_t tt = static_cast<time_t>(t.Unix());
  struct tm tm {};
  if (localtime_r(&tt, &tm) == nullptr) return {"UTC", 0};
  return {tm.tm_zone != nullptr ? tm.tm_zone : "", static_cast<int>(tm.tm_gmtoff)};
}

namespace {

// 2^63 is the magnitude of the most negative duration, so totals may reach it, and only a positive
// result is checked against 2^63 - 1.
constexpr uint64_t kOverflowLimit = uint64_t{1} << 63;

struct DurationUnit {
  std::string_view name;
  uint64_t nanos;
};
constexpr std::array<DurationUnit, 8> kUnits = {{
    {"ns", 1},
    {"us", 1'000},
    {"\u00b5s", 1'000},  // micro sign
    {"\u03bcs", 1'000},  // Greek mu
    {"ms", 1'000'000},
    {"s", 1'000'000'000},
    {"m", 60'000'000'000},
    {"h", 3'600'000'000'000},
}};

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Expected<std::chrono::nanoseconds> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  auto invalid = [&] { return Fail(Error("time: invalid duration " + timeQuote(orig))); };
  uint64_t total = 0;
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare zero, signed or not, is the only number accepted without a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // The integer part; overflow here is an error.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      if (v > kOverflowLimit / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kOverflowLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // The fraction; digits beyond what fits only stop adding precision.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      for (i = 0; i < s.size() && isDigit(s[i]); ++i) {
        if (overflow) continue;
        // Once f would exceed the limit, further fraction digits are skipped: precision stops
        // growing but the input is still accepted.
        if (f > (kOverflowLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[i] - '0');
        if (y > kOverflowLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = i > 0;
      s.remove_prefix(i);
    }
    if (!pre && !post) return invalid();
    // The unit runs up to the next digit or point, so "1h30m" yields "h" and then restarts at
    // "30m".
    for (i = 0; i < s.size() && !(s[i] == '.' || isDigit(s[i])); ++i) {
    }
    if (i == 0) return Fail(Error("time: missing unit in duration " + timeQuote(orig)));
    std::string_view name = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = 0;
    for (const auto& u : kUnits) {
      if (u.name == name) unit = u.nanos;
    }
    if (unit == 0) return Fail(Error("time: unknown unit " + timeQuote(name) + " in duration " + timeQuote(orig)));
    if (v > kOverflowLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // A double keeps fractions of an hour exact to the nanosecond.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kOverflowLimit) return invalid();
    }
    total += v;
    if (total > kOverflowLimit) return invalid();
  }
  // Negation is done in uint64, so a total of exactly 2^63 wraps to the int64 minimum.
  if (negative) return std::chrono::nanoseconds(static_cast<int64_t>(0 - total));
  if (total > kOverflowLimit - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

namespace {

// Writes the fraction of v / 10^prec (".12345") before `w` in buf, without trailing zeros and
// without the point when the fraction is zero; returns v / 10^prec.
uint64_t formatFraction(char* buf, size_t& w, uint64_t v, int prec) {
  // Digits are taken least significant first, and print stays false through trailing zeros, so
  // 500000 with prec 6 writes only '5' and the point.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return v;
}

void formatInt(char* buf, size_t& w, uint64_t v) {
  do {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v > 0);
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  // buf is filled from its end; the longest result, for the int64 minimum, is 25 bytes.
  char buf[32];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool negative = n < 0;
  uint64_t u = static_cast<uint64_t>(n);
  // 0 - u in uint64 gives the magnitude even for the int64 minimum, whose negation does not fit in
  // int64.
  if (negative) u = 0 - u;
  if (u < 1'000'000'000) {
    // Below a second the unit shrinks: 1.2ms, 3µs, 5ns.
    int prec;
    buf[--w] = 's';
    if (u == 0) return "0s";
    // Sub-second values pick ns, µs or ms with 0, 3 or 6 fraction digits, e.g. 1500000 ns gives
    // "1.5ms"; the micro sign's two bytes go in reverse because buf fills backwards.
    if (u < 1'000) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xb5';
      buf[--w] = '\xc2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    u = formatFraction(buf, w, u, prec);
    formatInt(buf, w, u);
  } else {
    buf[--w] = 's';
    u = formatFraction(buf, w, u, 9);
    // After nine fraction digits only whole seconds remain; e.g. 90e9 ns gives no fraction, then
    // 30s, then 1m and no hours: "1m30s".
    formatInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      formatInt(buf, w, u % 60);
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) {
        buf[--w] = 'h';
        formatInt(buf, w, u);
      }
    }
  }
  if (negative) buf[--w] = '-';
  return std::string(buf + w, sizeof(buf) - w);
}

}  // namespace tarvinex::base
