#pragma once
// The platform result document "tarvinex.platform-media/v1": the one document of every command
// that talks to the platform, begun, written with the exit code of its outcome, and written for
// a failure with one diagnostic.

#include <fmt/format.h>

#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "cli/runtime.h"
#include "json/time.h"
#include "localaction/result.h"
#include "platform/token.h"

namespace tarvinex::cli {

struct PlatformDiagnostic {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &PlatformDiagnostic::code),
                           json::Field("message", &PlatformDiagnostic::message));
  }
};

struct PlatformResult {
  std::string apiVersion;
  std::string kind;
  std::string action;
  std::string outcome;
  localaction::Tool tool;
  base::Time recordedAt;
  std::optional<platform::TokenView> auth;
  std::vector<PlatformDiagnostic> diagnostics;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &PlatformResult::apiVersion),
                           json::Field("kind", &PlatformResult::kind), json::Field("action", &PlatformResult::action),
                           json::Field("outcome", &PlatformResult::outcome), json::Field("tool", &PlatformResult::tool),
                           json::Field("recordedAt", &PlatformResult::recordedAt),
                           json::OptField("auth", &PlatformResult::auth),
                           json::Field("diagnostics", &PlatformResult::diagnostics));
  }
};
TX_JSON_DECLARE(PlatformResult);

// Outcome "passed", the tool identity, recordedAt now (UTC), no diagnostics.
PlatformResult NewPlatformResult(std::string action);
// Writes the document; its value is the exit code of the outcome: "failed" 1, "blocked" 2,
// "invalid" 3, anything else 0.
base::Expected<int> WritePlatformResult(const base::Context& ctx, CommandRuntime& rt, const PlatformResult& doc);
// The classified error as the document's outcome and one diagnostic; its message also goes to
// standard error.
base::Expected<int> WritePlatformFailure(const base::Context& ctx, CommandRuntime& rt, std::string action,
                                         const base::Error& err);

// The first text that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// One line for people (standard error); write errors are ignored.
template <class... Args>
void PrintLine(std::ostream& out, fmt::format_string<Args...> f, Args&&... args) {
  out << fmt::format(f, std::forward<Args>(args)...) << '\n';
  out.flush();
}

}  // namespace tarvinex::cli
