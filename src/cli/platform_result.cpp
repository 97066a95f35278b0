/*
 * Builds the platform result document, writes it as JSON to standard output and turns its outcome
 * into the command's exit code. The failure helpers classify an error into that outcome plus one
 * diagnostic, and echo the message to standard error. The CommandRuntime methods stack on each
 * other: MediaClient calls PlatformSession, which calls Endpoints and PlatformTransport, so an
 * error at any level stops everything above it.
 */
#include "cli/platform_result.h"

#include <cstdlib>

#include "base/text.h"
#include "platform/error.h"

namespace tarvinex::cli {

TX_JSON_DEFINE(PlatformResult);

// Every field not set here keeps its default, so each optional section starts absent and
// diagnostics starts empty.
PlatformResult NewPlatformResult(std::string action) {
  return PlatformResult{.apiVersion = "tarvinex.platform-media/v1",
                        .kind = "PlatformMediaResult",
                        .action = std::move(action),
                        .outcome = "passed",
                        .tool = ToolIdentity(),
                        .recordedAt = base::Time::Now()};
}

// The JSON is encoded first, so a write error comes back as an error and no exit code is produced;
// for example, outcome "blocked" is written and then 2 is returned.
base::Expected<int> WritePlatformResult(const base::Context& ctx, CommandRuntime& rt, const PlatformResult& doc) {
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  if (doc.outcome == "failed") return 1;
  if (doc.outcome == "blocked") return 2;
  if (doc.outcome == "invalid") return 3;
  return 0;
}

namespace {

// The outcome comes from Classify rather than being fixed to "failed", so the exit code follows
// whatever classification the error gets. A non-null job is copied into the document.
base::Expected<int> writeFailure(const base::Context& ctx, CommandRuntime& rt, std::string action,
                                 const base::Error& err, const platform::Job* job) {
  const platform::Error e = platform::Classify(err);
  PlatformResult doc = NewPlatformResult(std::move(action));
  doc.outcome = e.Outcome();
  if (job != nullptr) doc.job = *job;
  doc.diagnostics.push_back({e.code, e.message});
  // The person-readable line goes to standard error before the document goes to standard output.
  PrintLine(*rt.stderrStream, "{}", e.message);
  return WritePlatformResult(ctx, rt, doc);
}

}  // namespace

base::Expected<int> WritePlatformFailure(const base::Context& ctx, CommandRuntime& rt, std::string action,
                                         const base::Error& err) {
  return writeFailure(ctx, rt, std::move(action), err, nullptr);
}

base::Expected<int> WritePlatformFailureWithJob(const base::Context& ctx, CommandRuntime& rt, std::string action,
                                                const base::Error& err, const platform::Job& job) {
  return writeFailure(ctx, rt, std::move(action), err, &job);
}

std::string FirstNonEmpty(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!base::IsBlank(t)) return std::string(base::TrimSpace(t));
  }
  return {};
}

// The runtime field wins over the environment variable. An unset variable reads as empty, and when
// both are blank ResolveEndpoints receives an empty string.
base::Expected<platform::Endpoints> CommandRuntime::Endpoints() const {
  auto env = [](const char* name) -> std::string_view {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
  };
  return platform::ResolveEndpoints(FirstNonEmpty({accountBaseURL, env("TARVINEX_ACCOUNT_BASE_URL")}),
                                    FirstNonEmpty({mediaBaseURL, env("TARVINEX_MEDIA_BASE_URL")}));
}

// Returns null when no HTTP client is set; otherwise it wraps the runtime's own client object by
// address.
std::shared_ptr<const platform::Transport> CommandRuntime::PlatformTransport() const {
  if (!httpClient) return nullptr;
  return platform::NewTransport(&*httpClient);
}

// Endpoints are resolved first, then the token store in platformStateDir is opened, then the
// session is built from both, and the first failure is returned.
base::Expected<PlatformSessionParts> CommandRuntime::PlatformSession(const std::vector<std::string>& scopes) const {
  TX_TRY(platform::Endpoints endpoints, Endpoints());
  TX_TRY(platform::TokenStore store, platform::TokenStore::New(platformStateDir));
  TX_TRY(std::shared_ptr<platform::Session> session,
         platform::Session::New(endpoints, std::move(store), PlatformTransport(), nullptr, scopes));
  return PlatformSessionParts{std::move(session), std::move(endpoints)};
}

// The client gets its own PlatformTransport call, so it and the session each wrap the same runtime
// HTTP client. The session is returned alongside the client.
base::Expected<MediaClientParts> CommandRuntime::MediaClient(const std::vector<std::string>& scopes) const {
  TX_TRY(PlatformSessionParts parts, PlatformSession(scopes));
  TX_TRY(platform::Client client, platform::NewClient(parts.endpoints, PlatformTransport(), parts.session));
  return MediaClientParts{std::move(client), std::move(parts.session)};
}

}  // namespace tarvinex::cli
