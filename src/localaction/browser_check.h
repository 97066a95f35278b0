#pragma once
// The browser.check action: the runtime measures the page-quality checks, the engine judges each
// value against the spec's threshold and writes the judgement as assertions and as a check report.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "json/bind.h"
#include "localaction/registry.h"

namespace tarvinex::localaction {

inline constexpr std::string_view kBrowserCheckReportAPIVersion = "tarvinex.browser-check-report/v1";

// The algorithm id that measures a check kind, written beside every value so that a report says
// how its numbers were obtained; "" for a kind outside the suite. The runtime stamps its results
// with it and the engine refuses results stamped otherwise.
std::string_view BrowserCheckAlgorithm(std::string_view kind);

struct BrowserCheckReportItem {
  std::string id;
  std::string kind;
  std::string algorithm;
  int64_t expected = 0;
  int64_t actual = 0;
  bool result = false;
  static constexpr std::string_view kJsonName = "BrowserCheckReportItem";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &BrowserCheckReportItem::id),
                           json::Field("kind", &BrowserCheckReportItem::kind),
                           json::Field("algorithm", &BrowserCheckReportItem::algorithm),
                           json::Field("expected", &BrowserCheckReportItem::expected),
                           json::Field("actual", &BrowserCheckReportItem::actual),
                           json::Field("result", &BrowserCheckReportItem::result));
  }
};

struct BrowserCheckReport {
  std::string apiVersion;
  std::string suite;
  std::vector<BrowserCheckReportItem> checks;
  static constexpr std::string_view kJsonName = "BrowserCheckReport";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &BrowserCheckReport::apiVersion),
                           json::Field("suite", &BrowserCheckReport::suite),
                           json::Field("checks", &BrowserCheckReport::checks));
  }
};

// Handler of browser.check. The checks are taken in id order (byte order) everywhere: in the
// runtime request, the assertions and the report. The report, compact and without a trailing
// newline, is the result's only artifact.
ActionResult RunBrowserCheck(const ActionCall& call);

}  // namespace tarvinex::localaction
