// The media tools: their listing over a cached catalogue, and the calls that go to the provider.

#include "mcp/media.h"

#include <algorithm>
#include <chrono>
#include <set>

#include "base/text.h"
#include "json/bind.h"
#include "json/reader.h"
#include "json/writer.h"
#include "mcp/schema.h"
#include "mcp/server.h"
#include "platform/error.h"

namespace tarvinex::mcp {
namespace {

using json::Member;
using json::Value;

// Both a successful and a failed fetch are reused only while less than this much time has passed
// since they finished, so a fetch made 30 s after the last one goes to the provider again.
constexpr std::chrono::seconds kCatalogTTL{30};
// HTML characters are escaped and no indentation is added, so each result document is written on
// one line.
constexpr json::WriteOptions kEscaped{.escapeHTML = true, .indent = false};
// IsMediaTool matches these six names exactly; fixedMediaTools defines the same six and
// callMediaTool handles each of them.
constexpr std::string_view kFixedMediaTools[] = {"media.capabilities", "media.job.status",  "media.job.cancel",
                                                  "media.job.receipt",  "media.job.artifact", "media.reconciling"};
// Starts with a space because generationTool appends it directly to the tier's trimmed
// description.
constexpr std::string_view kFundingSentence =
    " fundingMode is required and is never defaulted. This route is funded by platform points and rejects any "
    "user provider credential.";
// Attached unchanged to every successful media.reconciling result.
constexpr std::string_view kReconcilingNote =
    "These jobs are neither charged nor refunded. Do not resubmit the same work; poll until the platform settles "
    "them.";

// Adapts the platform client to MediaProvider by forwarding each call and its arguments straight
// to the held client and returning its result as is.
class clientProvider final : public MediaProvider {
 public:
  explicit clientProvider(platform::Client c) : c_(std::move(c)) {}
  base::Expected<platform::Job> CancelJob(const base::Context& ctx, std::string_view id) const override {
    return c_.CancelJob(ctx, id);
  }
  base::Expected<platform::Catalog> Capabilities(const base::Context& ctx) const override {
    return c_.Capabilities(ctx);
  }
  base::Expected<platform::Job> CreateJob(const base::Context& ctx, const platform::CreateRequest& r) const override {
    return c_.CreateJob(ctx, r);
  }
  base::Expected<platform::DownloadedArtifact> DownloadArtifact(const base::Context& ctx, std::string_view id,
                                                                std::string_view dir) const override {
    return c_.DownloadArtifact(ctx, id, dir);
  }
  base::Expected<platform::Job> Job(const base::Context& ctx, std::string_view id) const override {
    return c_.Job(ctx, id);
  }
  base::Expected<platform::Receipt> Receipt(const base::Context& ctx, std::string_view id) const override {
    return c_.Receipt(ctx, id);
  }
  base::Expected<std::vector<platform::Job>> Reconciling(const base::Context& ctx) const override {
    return c_.Reconciling(ctx);
  }

 private:
  // Every forwarding method is const, so each of these client calls is made through a const
  // client.
  platform::Client c_;
};

// The jobId property shared by the four job tools: a string of 1 to 256 characters.
Value jobIDSchema() {
  return Value::Object({{"maxLength", Value::Number("256")},
                        {"minLength", Value::Number("1")},
                        {"type", Value::String("string")}});
}

// A record's JSON form as a value to place inside a document.
template <class T>
Value asValue(const T& v) {
  // Round-trips through JSON text; if marshalling or parsing fails, an empty object is placed in
  // the document so the result can still be built.
  auto text = json::Marshal(v);
  if (!text) return Value::Object({});
  auto parsed = json::Parse(*text);
  return parsed ? std::move(*parsed) : Value::Object({});
}

// Writes the document with keys in sorted order and puts the same text in both text and
// structuredContent; error documents therefore read code, message, outcome in that order.
CallToolResult structuredResult(const Value& doc, bool isError) {
  json::Writer w(kEscaped);
  WriteSorted(w, doc);
  CallToolResult r;
  r.text = w.Take();
  r.structuredContent = r.text;
  r.isError = isError;
  return r;
}

// The classified kind becomes "outcome" (for example "invalid" or "blocked"); results built here
// always carry isError.
CallToolResult mediaErrorResult(const base::Error& err) {
  const platform::Error e = platform::Classify(err);
  return structuredResult(Value::Object({{"outcome", Value::String(e.kind)},
                                         {"code", Value::String(e.code)},
                                         {"message", Value::String(e.message)}}),
                          true);
}

// "terminal" comes from TerminalJobState, while isError is set only for the exact state "failed",
// so a cancelled job is terminal without being an error.
CallToolResult jobResult(const platform::Job& job) {
  return structuredResult(
      Value::Object({{"job", asValue(job)}, {"terminal", Value::Bool(platform::TerminalJobState(job.state))}}),
      job.state == "failed");
}

std::string trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

// Name is the prefix plus the tier id. The title is trimmed "Title (id)", so a tier with no title
// gets "(id)". The description falls back to the title, and with both empty it is only the funding
// sentence with its leading space.
ToolDefinition generationTool(const platform::Tier& tier) {
  std::string description = tier.description.empty() ? tier.title : tier.description;
  return {std::string(kGeneratePrefix) + tier.id, trimmed(tier.title + " (" + tier.id + ")"),
          trimmed(description) + std::string(kFundingSentence), tier.InputSchema(), schema::Type("object")};
}

// Describes every tier of the catalogue, disabled ones included, with the same input schema the
// generation tools use.
Value catalogDocument(const platform::Catalog& catalog) {
  std::vector<Value> tiers;
  for (const auto& t : catalog.tiers) {
    std::vector<Value> modes;
    for (const auto& m : t.fundingModes) modes.push_back(Value::String(m));
    tiers.push_back(Value::Object({{"id", Value::String(t.id)},
                                   {"product", Value::String(t.product)},
                                   {"feature", Value::String(t.feature)},
                                   {"title", Value::String(t.title)},
                                   {"enabled", Value::Bool(t.enabled)},
                                   {"disabledCode", Value::String(t.disabledCode)},
                                   {"fundingModes", Value::Array(std::move(modes))},
                                   {"options", asValue(t.options)},
                                   {"inputSchema", t.InputSchema()}}));
  }
  return Value::Object({{"tiers", Value::Array(std::move(tiers))}, {"version", Value::String(catalog.version)}});
}

// The only member the job tools accept; DecodeStrict in callMediaTool rejects any other member.
struct jobArguments {
  std::string jobId;
  static constexpr std::string_view kJsonName = "arguments";
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("jobId", &jobArguments::jobId)); }
};

}  // namespace

std::shared_ptr<const MediaProvider> ClientMediaProvider(platform::Client client) {
  return std::make_shared<clientProvider>(std::move(client));
}

// Any name with the generation prefix counts as a media tool even when no tier has that id; an
// unknown tier is only found out when the call is made.
bool IsMediaTool(std::string_view name) {
  return std::find(std::begin(kFixedMediaTools), std::end(kFixedMediaTools), name) != std::end(kFixedMediaTools) ||
         name.starts_with(kGeneratePrefix);
}

// The lock is held through the provider fetch, so callers arriving during a fetch wait for it and
// then read its stored outcome instead of fetching again. A stored catalogue is checked before a
// stored failure, and the catalogue is returned as a copy.
base::Expected<platform::Catalog> Server::cachedCatalog(const base::Context& ctx) const {
  std::lock_guard lock(catalog_->mu);
  const base::Time now = opts_.clock();
  if (catalog_->valid && now.Sub(catalog_->fetchedAt) < kCatalogTTL) return catalog_->catalog;
  // A failed fetch stands for its 30 s too: a service that does not answer would otherwise stall
  // every listing for the transport's whole time limit.
  if (catalog_->failure && now.Sub(catalog_->failedAt) < kCatalogTTL) return base::Fail(*catalog_->failure);
  auto fetched = opts_.media->Capabilities(ctx);
  // The window is counted from when the fetch finished, not from when it began.
  const base::Time after = opts_.clock();
  if (!fetched) {
    // On failure the old catalogue is kept but ignored once its own window has passed, because the
    // failure is checked next.
    catalog_->failure = fetched.error();
    catalog_->failedAt = after;
    return base::Fail(std::move(fetched).error());
  }
  // A successful fetch clears any remembered failure so it cannot outlast the new catalogue.
  catalog_->failure.reset();
  catalog_->catalog = *fetched;
  catalog_->fetchedAt = after;
  catalog_->valid = true;
  return std::move(*fetched);
}

// "none" is an object schema with no properties and "job" requires jobId; every fixed tool
// declares an object output schema.
std::vector<ToolDefinition> Server::fixedMediaTools() {
  std::vector<ToolDefinition> tools;
  const Value none = ObjectSchema({}, {});
  const Value job = ObjectSchema({{"jobId", jobIDSchema()}}, {"jobId"});
  tools.push_back({"media.capabilities", "Media capabilities",
                   "List the live media tiers and the parameters each one accepts. Parameter sets differ per tier and "
                   "are read fresh from the platform.",
                   none, schema::Type("object")});
  tools.push_back({"media.job.status", "Media job status",
                   "Read one media job's current state. reconciling means the outcome is not yet known: it is neither "
                   "charged nor refunded and must not be resubmitted.",
                   job, schema::Type("object")});
  tools.push_back({"media.job.cancel", "Cancel media job", "Ask the platform to stop a media job that has not settled.",
                   job, schema::Type("object")});
  tools.push_back({"media.job.receipt", "Media job receipt",
                   "Read the settlement record for one media job, including funding mode, provider and pricing.", job,
                   schema::Type("object")});
  tools.push_back({"media.job.artifact", "Fetch media artifact",
                   "Exchange a finished job's artifact reference for a single-use signed address and store the result "
                   "locally. The address is never returned.",
                   job, schema::Type("object")});
  tools.push_back({"media.reconciling", "Unsettled media jobs",
                   "List media jobs whose outcome the platform has not decided yet.", none, schema::Type("object")});
  return tools;
}

// When the catalogue cannot be had, the listing gets no generation tools rather than an error, so
// it still holds the fixed tools.
std::vector<ToolDefinition> Server::generationTools(const base::Context& ctx) const {
  std::vector<ToolDefinition> tools;
  if (auto catalog = cachedCatalog(ctx)) {
    // A tier id that repeats would give two tools of one name: the first enabled one stands.
    std::set<std::string> seen;
    for (const auto& tier : catalog->EnabledTiers()) {
      if (seen.insert(tier.id).second) tools.push_back(generationTool(tier));
    }
  }
  return tools;
}

// Dispatch order matters: media.reconciling and media.capabilities return before the arguments are
// read, so they accept any arguments. The remaining names without the generation prefix must pass
// the jobId check, and the last of them is handled as an artifact download. Generation names go
// through the cached catalogue.
ToolAnswer Server::callMediaTool(const base::Context& ctx, const std::string& name, std::string_view arguments) const {
  const MediaProvider& media = *opts_.media;
  if (name == "media.reconciling") {
    auto jobs = media.Reconciling(ctx);
    if (!jobs) return mediaErrorResult(jobs.error());
    return structuredResult(Value::Object({{"jobs", asValue(*jobs)}, {"note", Value::String(std::string(kReconcilingNote))}}),
                            false);
  }
  if (name == "media.capabilities") {
    // Always asks the provider and neither reads nor updates the listing cache.
    auto catalog = media.Capabilities(ctx);
    if (!catalog) return mediaErrorResult(catalog.error());
    return structuredResult(catalogDocument(*catalog), false);
  }
  if (!name.starts_with(kGeneratePrefix)) {
    jobArguments a;
    // Checked before any provider call: a missing, non-string or blank jobId, an extra member or
    // non-object arguments all fail here.
    if (!json::DecodeStrict(arguments, a) || base::IsBlank(a.jobId)) {
      // -32602 is JSON-RPC's invalid-params code; this is a protocol error, not a tool result with
      // isError.
      return RPCError{-32602, "Invalid media job arguments"};
    }
    if (name == "media.job.status" || name == "media.job.cancel") {
      auto job = name == "media.job.status" ? media.Job(ctx, a.jobId) : media.CancelJob(ctx, a.jobId);
      if (!job) return mediaErrorResult(job.error());
      return jobResult(*job);
    }
    if (name == "media.job.receipt") {
      auto receipt = media.Receipt(ctx, a.jobId);
      if (!receipt) return mediaErrorResult(receipt.error());
      return structuredResult(Value::Object({{"receipt", asValue(*receipt)}}), false);
    }
    // Checked only after the arguments are valid, and before the provider is asked, so a blank
    // directory never starts a download.
    if (base::IsBlank(opts_.artifactDir)) {
      return mediaErrorResult(
          platform::Blocked("media_artifact_directory_unavailable", "no local artifact directory is configured"));
    }
    auto artifact = media.DownloadArtifact(ctx, a.jobId, opts_.artifactDir);
    if (!artifact) return mediaErrorResult(artifact.error());
    return structuredResult(Value::Object({{"artifact", asValue(*artifact)}}), false);
  }

  // Everything after the prefix is the tier id: "media.generate.speech.hd" gives "speech.hd".
  const std::string tierID = name.substr(kGeneratePrefix.size());
  // Within the window after a failed fetch this returns the remembered error without contacting
  // the provider.
  auto catalog = cachedCatalog(ctx);
  if (!catalog) return mediaErrorResult(catalog.error());
  // The lookup runs over the catalogue's tiers, not only the enabled ones that are listed, so a
  // disabled tier still gets a job request.
  auto tier = catalog->Tier(tierID);
  if (!tier) return RPCError{-32602, "Unknown tool"};
  // Null arguments are accepted and treated as an object with no members; anything else that is
  // not an object, or text that does not parse, is a protocol error.
  auto parsed = json::Parse(arguments);
  if (!parsed || !(parsed->IsObject() || parsed->IsNull())) {
    return RPCError{-32602, "Invalid media generation arguments"};
  }
  std::string fundingMode;
  std::string businessKey;
  std::vector<Member> rest;
  if (parsed->IsObject()) {
    // A non-string fundingMode is ignored here, so it ends up reported as missing.
    if (const Value* v = parsed->Find("fundingMode"); v && v->IsString()) fundingMode = v->text;
    if (const Value* v = parsed->Find("idempotencyKey"); v && v->IsString()) businessKey = v->text;
    // Both control members are dropped from the forwarded arguments whatever their type; members
    // are moved out because parsed is not read again.
    for (auto& m : parsed->members) {
      if (m.key != "fundingMode" && m.key != "idempotencyKey") rest.push_back(std::move(m));
    }
  }
  Value args = Value::Object(std::move(rest));
  // The checks run in a fixed order: funding mode present, not user_connection, no credential
  // field, then tier validation; only then is a job created.
  if (base::IsBlank(fundingMode)) {
    return mediaErrorResult(
        platform::Invalid("media_funding_mode_required", "fundingMode is required and is never chosen for you"));
  }
  if (fundingMode == "user_connection") {
    return mediaErrorResult(platform::Invalid(
        "media_funding_mode_not_served_by_platform_plane",
        "user_connection settles against your own provider account and runs through the workspace provider tool "
        "under a signed grant"));
  }
  // Looks only at the arguments left after fundingMode and idempotencyKey are removed.
  if (auto field = platform::FindUserCredentialField(args)) {
    return mediaErrorResult(platform::Invalid(
        "media_platform_path_rejects_user_credentials",
        "the platform-funded route does not accept a provider credential; remove the " + *field + " field"));
  }
  // Tier validation comes last, for example a missing required prompt.
  if (auto st = tier->ValidateArguments(args); !st) return mediaErrorResult(st.error());
  // The endpoint comes from the catalogue tier, and the idempotency key is empty when none was
  // given as a string.
  platform::CreateRequest req{.tier = tier->id,
                              .endpoint = tier->endpoint,
                              .fundingMode = fundingMode,
                              .idempotencyKey = businessKey,
                              .arguments = std::move(args)};
  auto job = media.CreateJob(ctx, req);
  if (!job) return mediaErrorResult(job.error());
  return jobResult(*job);
}

}  // namespace tarvinex::mcp
