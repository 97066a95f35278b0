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

#include "audiocapture/recorder.h"
#include "base/time.h"
#include "capabilitypack/ref.h"
#include "cli/runtime.h"
#include "json/time.h"
#include "localaction/result.h"
#include "platform/media_client.h"
#include "platform/token.h"
#include "voicesample/check.h"

namespace tarvinex::cli {

struct PlatformDiagnostic {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &PlatformDiagnostic::code),
                           json::Field("message", &PlatformDiagnostic::message));
  }
};

// One tier of the catalog as `media capabilities` shows it.
struct TierView {
  std::string id;
  std::string product;
  std::string feature;
  std::string title;
  bool enabled = false;
  std::string disabledCode;
  std::vector<std::string> fundingModes;
  std::vector<platform::Option> options;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &TierView::id), json::OptField("product", &TierView::product),
                           json::OptField("feature", &TierView::feature), json::OptField("title", &TierView::title),
                           json::Field("enabled", &TierView::enabled),
                           json::OptField("disabledCode", &TierView::disabledCode),
                           json::Field("fundingModes", &TierView::fundingModes),
                           json::Field("options", &TierView::options));
  }
};

struct TierSchema {
  std::string tier;
  json::Value inputSchema;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("tier", &TierSchema::tier), json::Field("inputSchema", &TierSchema::inputSchema));
  }
};

// A media capability of an installed pack, used with the user's own provider account.
struct LocalCapabilityView {
  std::string id;
  std::string version;
  bool available = false;
  std::string reason;
  capabilitypack::Ref pack;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &LocalCapabilityView::id),
                           json::Field("version", &LocalCapabilityView::version),
                           json::Field("available", &LocalCapabilityView::available),
                           json::OptField("reason", &LocalCapabilityView::reason),
                           json::Field("pack", &LocalCapabilityView::pack));
  }
};

struct CatalogView {
  std::string version;
  std::vector<TierView> tiers;
  std::vector<TierSchema> schemas;
  std::vector<LocalCapabilityView> localCapabilities;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("version", &CatalogView::version), json::Field("tiers", &CatalogView::tiers),
                           json::OptField("schemas", &CatalogView::schemas),
                           json::Field("localCapabilities", &CatalogView::localCapabilities));
  }
};

// Where a job paid through the user's own provider account goes instead.
struct UserConnectionHandoff {
  std::string fundingMode;
  std::string route;
  std::string command;
  std::vector<std::string> requiredInvocationFields;
  std::string reason;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("fundingMode", &UserConnectionHandoff::fundingMode),
                           json::Field("route", &UserConnectionHandoff::route),
                           json::Field("command", &UserConnectionHandoff::command),
                           json::Field("requiredInvocationFields", &UserConnectionHandoff::requiredInvocationFields),
                           json::Field("reason", &UserConnectionHandoff::reason));
  }
};

// What `voice capture` did: the requirements it worked against, the last sample's report and
// what became of the sample.
struct VoiceResultView {
  std::string tier;
  std::string voiceId;
  std::string name;
  std::string status;
  std::string jobId;
  std::string consentDigest;
  std::optional<base::Time> consentConfirmedAt;
  std::optional<voicesample::Report> quality;
  std::string retainedSamplePath;
  bool sampleRemoved = false;
  int64_t attempts = 0;
  std::optional<platform::SampleRequirements> requirements;
  static constexpr auto JsonFields() {
    using V = VoiceResultView;
    return std::make_tuple(json::Field("tier", &V::tier), json::OptField("voiceId", &V::voiceId),
                           json::OptField("name", &V::name), json::OptField("status", &V::status),
                           json::OptField("jobId", &V::jobId), json::OptField("consentDigest", &V::consentDigest),
                           json::OptField("consentConfirmedAt", &V::consentConfirmedAt),
                           json::OptField("quality", &V::quality),
                           json::OptField("retainedSamplePath", &V::retainedSamplePath),
                           json::Field("sampleRemoved", &V::sampleRemoved), json::OptField("attempts", &V::attempts),
                           json::OptField("requirements", &V::requirements));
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
  std::optional<CatalogView> catalog;
  std::optional<platform::Job> job;
  std::vector<platform::Job> jobs;
  std::optional<platform::Receipt> receipt;
  std::optional<platform::DownloadedArtifact> artifact;
  std::optional<VoiceResultView> voice;
  std::vector<audiocapture::Availability> recorders;  // one row per probed recorder
  std::optional<UserConnectionHandoff> userConnectionHandoff;
  std::vector<PlatformDiagnostic> diagnostics;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &PlatformResult::apiVersion),
                           json::Field("kind", &PlatformResult::kind), json::Field("action", &PlatformResult::action),
                           json::Field("outcome", &PlatformResult::outcome), json::Field("tool", &PlatformResult::tool),
                           json::Field("recordedAt", &PlatformResult::recordedAt),
                           json::OptField("auth", &PlatformResult::auth),
                           json::OptField("catalog", &PlatformResult::catalog),
                           json::OptField("job", &PlatformResult::job), json::OptField("jobs", &PlatformResult::jobs),
                           json::OptField("receipt", &PlatformResult::receipt),
                           json::OptField("artifact", &PlatformResult::artifact),
                           json::OptField("voice", &PlatformResult::voice),
                           json::OptField("recorders", &PlatformResult::recorders),
                           json::OptField("userConnectionHandoff", &PlatformResult::userConnectionHandoff),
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

// The same with the given job in the document (the last one polled, say).
base::Expected<int> WritePlatformFailureWithJob(const base::Context& ctx, CommandRuntime& rt, std::string action,
                                                const base::Error& err, const platform::Job& job);

// The first text that is not blank, trimmed; empty when there is none.
std::string FirstNonEmpty(std::initializer_list<std::string_view> texts);

// One line for people (standard error); write errors are ignored.
template <class... Args>
void PrintLine(std::ostream& out, fmt::format_string<Args...> f, Args&&... args) {
  out << fmt::format(f, std::forward<Args>(args)...) << '\n';
  out.flush();
}

}  // namespace tarvinex::cli
