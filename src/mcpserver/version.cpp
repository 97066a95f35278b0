/*
 * Turns a list of protocol version strings into a VersionSet and picks a version for a client's
 * request. NewVersionSet trims and checks each entry, then fills members_ for lookup and ordered_
 * for newest-first listing. Latest() relies on ordered_ being non-empty. Negotiate and Supports
 * trim their input in the same way, so a padded request still matches a stored entry.
 */
#include "mcpserver/version.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "base/text.h"

namespace tarvinex::mcpserver {
namespace {

base::Error versionRequired() {
  return base::Error("mcpserver: protocol version is required").WithCode(std::string(kVersionRequiredCode));
}

base::Error noVersions() { return base::Error("mcpserver: at least one supported protocol version is required"); }

bool digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Only called on digit runs of at most four characters, so n stays below 10000 and cannot
// overflow.
int number(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

// A date that reads back as itself: 2025-02-30, 2025-1-05 and 2025-01-05T00 are not.
bool calendarDate(std::string_view s) {
  // The fixed width and zero-padded fields are what let NewVersionSet sort the strings as text and
  // still get them in date order.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
  const auto y = s.substr(0, 4), m = s.substr(5, 2), d = s.substr(8, 2);
  if (!digits(y) || !digits(m) || !digits(d)) return false;
  const int year = number(y), month = number(m), day = number(d);
  if (month < 1 || month > 12 || day < 1) return false;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: a year divisible by 100 but not by 400 is not leap, so its February ends at
  // 28.
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  const int last = month == 2 && leap ? 29 : kDays[month - 1];
  return day <= last;
}

}  // namespace

bool VersionSet::Supports(std::string_view version) const {
  return members_.contains(base::TrimSpace(version));
}

base::Expected<Negotiation> VersionSet::Negotiate(std::string_view requested) const {
  // A default-constructed VersionSet is empty, and Latest() below reads its first element.
  if (ordered_.empty()) return base::Fail(noVersions());
  Negotiation n;
  n.requested = std::string(base::TrimSpace(requested));
  if (n.requested.empty()) return base::Fail(versionRequired());
  n.supported = members_.contains(n.requested);
  n.selected = n.supported ? n.requested : Latest();
  return n;
}

base::Expected<VersionSet> NewVersionSet(const std::vector<std::string>& versions) {
  if (versions.empty()) return base::Fail(noVersions());
  VersionSet set;
  for (const auto& entry : versions) {
    std::string v(base::TrimSpace(entry));
    if (v.empty()) {
      // The blank-entry error wraps versionRequired as its cause, so that error's code stays
      // findable through the wrapper.
      base::Error cause = versionRequired();
      std::string text = cause.Message() + ": blank entry";
      return base::Fail(base::Error(std::move(text), std::move(cause)));
    }
    if (!calendarDate(v)) {
      return base::Fail(base::Errorf("mcpserver: invalid protocol version {}: expected YYYY-MM-DD", base::Quote(v)));
    }
    // Checked after trimming, so entries that differ only in surrounding space count as
    // duplicates.
    if (set.members_.contains(v)) {
      return base::Fail(base::Errorf("mcpserver: duplicate protocol version {}", base::Quote(v)));
    }
    set.members_.insert(v);
    set.ordered_.push_back(std::move(v));
  }
  // For YYYY-MM-DD, descending text order is descending date order, which puts Latest() first.
  std::sort(set.ordered_.begin(), set.ordered_.end(), std::greater<>());
  return set;
}

VersionSet MustVersionSet(const std::vector<std::string>& versions) {
  auto set = NewVersionSet(versions);
  if (!set) {
    std::fprintf(stderr, "%s\n", set.error().Message().c_str());
    std::abort();
  }
  return std::move(*set);
}

VersionSet DefaultVersionSet() { return MustVersionSet({"2025-11-25", "2025-06-18", "2025-03-26"}); }

}  // namespace tarvinex::mcpserver
