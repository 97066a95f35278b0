// Admission of one provider call against the pack's provider manifest and the caller's grant
// facts, the secrets of exactly the declared credentials, the transport call, and the
// normalisation of its reply. The first failing step decides the RuntimeError.

#include "provider/runtime.h"

#include <algorithm>

#include "base/digest.h"
#include "base/file.h"
#include "base/file_digest.h"
#include "base/text.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/schema.h"
#include "json/reader.h"
#include "json/writer.h"
#include "provider/artifacts.h"
#include "provider/mapping.h"

namespace tarvinex::provider {

// Admits one provider call and turns its reply into an ExecutionResult. Runtime::Execute runs its
// checks in a fixed order (request shape, network domains, then for a call the tool, scopes,
// operation, confirmation, arguments and stdio command) and resolves credentials only after all of
// these pass; the first failure becomes a RuntimeError built by NewRuntimeError. The transport
// then performs the call or discovery, foldTransport turns its failures into runtime errors, and
// normalize applies the tool's response mode, state, schema and cost rules and collects artifacts.
// NewRuntime fills in the client, transport, clock and resolver these steps share.
base::Error NewRuntimeError(std::string_view kind, std::string_view code) {
  return base::Error(std::string(code)).WithKind(std::string(kind)).WithCode(std::string(code)).WithDetail(RuntimeError(kind, code));
}

// Null when the error carries no RuntimeError detail.
const RuntimeError* FindRuntimeError(const base::Error& err) { return err.Find<RuntimeError>(); }

namespace {

using capabilitypack::ProviderManifest;
using capabilitypack::ProviderTool;

// Upper bound, in bytes, on a poll or cancel job reference.
constexpr size_t kMaxJobRefBytes = 1024;

base::Unexpected<base::Error> invalid(std::string_view code) { return base::Fail(NewRuntimeError(kErrorInvalid, code)); }
base::Unexpected<base::Error> blocked(std::string_view code) { return base::Fail(NewRuntimeError(kErrorBlocked, code)); }

// ASCII only and independent of the locale, unlike the cctype functions.
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isAlnum(char c) { return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// ^[A-Za-z0-9][A-Za-z0-9._:@/-]{7,127}$
bool validIdempotencyKey(std::string_view key) {
  if (key.size() < 8 || key.size() > 128 || !isAlnum(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [](char c) { return isAlnum(c) || std::string_view("._:@/-").find(c) != std::string_view::npos; });
}

// ^(0|[1-9][0-9]*)(\.[0-9]+)?$
bool validDecimal(std::string_view s) {
  // Without a dot, whole is the entire text. E.g. 0 and 12.50 pass; 01, 1., .5 and 1.2.3 fail, the
  // last because its fraction contains a dot.
  const size_t dot = s.find('.');
  std::string_view whole = s.substr(0, dot);
  if (whole.empty() || !std::all_of(whole.begin(), whole.end(), isDigit) || (whole.size() > 1 && whole[0] == '0')) {
    return false;
  }
  if (dot == std::string_view::npos) return true;
  std::string_view frac = s.substr(dot + 1);
  return !frac.empty() && std::all_of(frac.begin(), frac.end(), isDigit);
}

bool validCurrency(std::string_view s) {
  return s.size() == 3 && std::all_of(s.begin(), s.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
}

// Units must be 1 to 64 bytes with no NUL. If either amount or currency is set, both must be valid
// and quantity is not looked at; otherwise quantity must be a decimal, e.g. quantity 5 in units
// characters.
bool validCost(const std::optional<Cost>& cost) {
  if (!cost || cost->units.empty() || cost->units.size() > 64 || base::HasNul(cost->units)) return false;
  if (!cost->amount.empty() || !cost->currency.empty()) return validDecimal(cost->amount) && validCurrency(cost->currency);
  return validDecimal(cost->quantity);
}

// Exactly the six states a result may report; normalize refuses any other state from a provider.
bool isState(std::string_view s) {
  return s == kStateStarted || s == kStateRunning || s == kStateSucceeded || s == kStateFailed ||
         s == kStateCancelled || s == kStateBlocked;
}

// Taking the list by value sorts a copy, so comparing two results ignores order while duplicates
// still count: {a,b} equals {b,a}, but {a,a} does not equal {a}.
std::vector<std::string> sortedCopy(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether an object anywhere in the value repeats a member name.
bool hasRepeatedMember(const json::Value& v) {
  if (v.IsObject()) {
    std::vector<std::string_view> keys;
    for (const auto& m : v.members) keys.push_back(m.key);
    std::sort(keys.begin(), keys.end());
    if (std::adjacent_find(keys.begin(), keys.end()) != keys.end()) return true;
    return std::any_of(v.members.begin(), v.members.end(), [](const json::Member& m) { return hasRepeatedMember(m.value); });
  }
  return std::any_of(v.items.begin(), v.items.end(), hasRepeatedMember);
}

// The arguments as one object with the output directory put under `field`, members sorted.
base::Expected<std::string> injectOutputDirectory(std::string_view arguments, std::string_view field,
                                                  std::string_view directory) {
  // The text is parsed again here to get byte offsets, and anything after the value is refused.
  size_t pos = 0;
  TX_TRY(json::Value args, json::Read(arguments, pos));
  TX_TRY_STATUS(json::RefuseTrailing(arguments, pos));
  if (!args.IsObject()) return base::Fail("arguments are not an object");
  // An argument already named like the field is refused, never overwritten.
  if (args.Find(field) != nullptr) return base::Fail("output directory is runtime-owned");
  std::map<std::string, std::string> members;
  // Values are copied as raw slices of the original text by their begin and end offsets, so
  // numbers and strings keep their exact spelling; the map sorts members by name.
  for (const auto& m : args.members) members[m.key] = std::string(arguments.substr(m.value.begin, m.value.end - m.value.begin));
  json::Writer dir;
  // Only the directory is newly encoded, as a JSON string; e.g. {"b":1,"a":2} with field out gives
  // members a, b, out in that order.
  dir.String(directory);
  members[std::string(field)] = dir.Take();
  json::Writer w;
  w.BeginObject();
  for (const auto& [key, raw] : members) {
    w.Key(key);
    w.Raw(raw);
  }
  w.EndObject();
  return w.Take();
}

// The registered executable of a stdio provider, hashed and held to the grant's executables.
base::Status commandRule(const ExecutionRequest& req, const ProviderManifest& provider) {
  // The first executable dependency with the transport's command name for linux, on amd64 or with
  // no arch given, is the one checked.
  const capabilitypack::ExecutableDependency* command = nullptr;
  for (const auto& dep : req.Capability.manifest.dependencies.executables) {
    if (dep.name == provider.transport.commandDependency && dep.os == "linux" && (dep.arch.empty() || dep.arch == "amd64")) {
      command = &dep;
      break;
    }
  }
  if (command == nullptr) return blocked("provider_command_unavailable");
  auto fd = base::OpenRead(command->path);
  if (!fd) return blocked("provider_command_unavailable");
  // Type and size come from the open descriptor, and the digest reads the same descriptor, so all
  // three describe one file.
  auto st = base::Fstat(fd->Get(), command->path);
  if (!st || !S_ISREG(st->st_mode)) return blocked("provider_command_unavailable");
  auto digest = base::DigestStream(fd->Get(), st->st_size, command->path);
  // A digest over fewer bytes than fstat reported means the file changed or was cut short during
  // the read.
  if (!digest || digest->count != st->st_size) return blocked("provider_command_unavailable");
  const std::string text = "sha256:" + base::HexEncode(digest->sha256);
  for (const auto& exe : req.Executables) {
    // The grant must list the same path; a grant entry with no SHA256 accepts any content,
    // otherwise its sha256:hex text must match.
    if (exe.Path == command->path && (exe.SHA256.empty() || exe.SHA256 == text)) return {};
  }
  // A missing or unreadable command is blocked, while a present one the grant does not cover is
  // invalid.
  return invalid("provider_command_unauthorized");
}

// A transport failure: its own runtime error, else unavailable.
base::Error foldTransport(const base::Error& err) {
  // Only kind and code are carried over, so the transport's own message and details do not reach
  // the caller; an error with no RuntimeError becomes blocked provider_transport_unavailable.
  if (const RuntimeError* re = FindRuntimeError(err)) return NewRuntimeError(re->Kind, re->Code);
  return NewRuntimeError(kErrorBlocked, "provider_transport_unavailable");
}

// The name under which the provider lists a tool: the start operation's path for REST, its
// remoteTool otherwise; empty when the tool has no start operation.
std::string remoteName(const ProviderManifest& provider, const ProviderTool& tool) {
  auto start = tool.Operation("start");
  if (!start) return {};
  return provider.transport.kind == capabilitypack::kTransportRESTHTTPS ? start->path : start->remoteTool;
}

base::Expected<std::vector<localaction::ProviderDiscovery>> discoveryRows(const ProviderManifest& provider,
                                                                          const std::vector<RemoteTool>& remote) {
  std::vector<localaction::ProviderDiscovery> rows;
  // Every declared tool must appear in the remote list with a matching input schema digest, else
  // the whole discovery is schema drift; remote tools that are not declared are ignored.
  for (const auto& tool : provider.tools) {
    const std::string name = remoteName(provider, tool);
    auto it = std::find_if(remote.begin(), remote.end(), [&](const RemoteTool& r) { return r.name == name; });
    if (it == remote.end()) return blocked("provider_schema_drift");
    // A declared remote digest, when present, is what the provider's schema is held to; the row
    // still reports the local inputSchemaDigest.
    const std::string& want = tool.remoteInputSchemaDigest.empty() ? tool.inputSchemaDigest : tool.remoteInputSchemaDigest;
    if (capabilitypack::SchemaDigest(it->inputSchema.bytes) != want) return blocked("provider_schema_drift");
    rows.push_back({tool.id, tool.version, tool.inputSchemaDigest, tool.outputSchemaDigest});
  }
  // Rows come out sorted by tool id, whatever the manifest order.
  std::sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.tool < b.tool; });
  return rows;
}

}  // namespace

base::Expected<Runtime> NewRuntime(RuntimeOptions options) {
  // An empty or blank tool name or version is refused.
  if (base::IsBlank(options.Tool.name) || base::IsBlank(options.Tool.version)) {
    return base::Fail("provider runtime requires tool identity");
  }
  Runtime rt;
  // The client is set first because the default transport is built from it, and normalize
  // downloads artifacts through the same client.
  rt.client_ = options.HTTPClient ? *options.HTTPClient : httpclient::Client();
  rt.transport_ = options.Transport ? std::move(options.Transport) : NewDefaultTransport(rt.client_);
  rt.now_ = options.Now ? std::move(options.Now) : NowFunc([] { return base::Time::Now(); });
  // The environment resolver is given the runtime's clock, so it must come after now_ is set.
  rt.resolver_ = options.CredentialResolver ? std::move(options.CredentialResolver)
                                            : std::make_shared<EnvironmentCredentialResolver>(rt.now_);
  rt.tool_ = std::move(options.Tool);
  return rt;
}

namespace {

// The secrets of the declared credentials, in declaration order; every secret gathered is wiped
// by its owner when this map ends.
base::Expected<Secrets> gatherSecrets(const base::Context& ctx, const ExecutionRequest& req,
                                      const ProviderManifest& provider, const CredentialResolver& resolver,
                                      base::Time now) {
  // Counting first refuses a request that supplies handles beyond the declared credentials.
  if (req.CredentialHandles.size() != provider.credentials.size()) return blocked("provider_credential_unavailable");
  Secrets secrets;
  for (const auto& cred : provider.credentials) {
    auto handle = req.CredentialHandles.find(cred.id);
    // Each declared credential needs a handle, and that handle must be in the grant's allowed
    // list.
    if (handle == req.CredentialHandles.end() || !contains(req.AllowedCredentialHandles, handle->second)) {
      return blocked("provider_credential_unauthorized");
    }
    auto resolved = resolver.Resolve(ctx, handle->second);
    // A failed resolution, an empty secret or an expiry at or before now all read as unavailable;
    // an expiry equal to now fails.
    if (!resolved || resolved->secret.Empty() || !(resolved->expiresAt > now)) {
      return blocked("provider_credential_unavailable");
    }
    secrets.insert_or_assign(cred.id, std::move(resolved->secret));
  }
  return secrets;
}

base::Status sideEffectRule(const ExecutionRequest& req, const ProviderTool& tool, base::Time now) {
  // Only a billable tool's start needs a confirmation; any other call that carries a confirmation
  // ID or an idempotency key is refused.
  if (!(tool.billable && req.Operation == "start")) {
    if (!req.ConfirmationID.empty() || !req.IdempotencyKey.empty()) return invalid("provider_confirmation_unexpected");
    return {};
  }
  if (req.ConfirmationID.empty() || !validIdempotencyKey(req.IdempotencyKey)) return invalid("provider_confirmation_required");
  const auto& m = req.Capability.manifest;
  // A confirmation must match the request's ID, the pack's exact id, version and digest, the tool,
  // start, scope media.generate and the key, and still be unexpired; the first full match admits
  // the call.
  for (const auto& c : req.Confirmations) {
    if (c.ID == req.ConfirmationID && c.Capability.id == m.id && c.Capability.version == m.version &&
        c.Capability.digest == m.digest && c.Tool == tool.id && c.Operation == "start" && c.Scope == "media.generate" &&
        c.IdempotencyKey == req.IdempotencyKey && c.ExpiresAt > now) {
      return {};
    }
  }
  return invalid("provider_confirmation_unauthorized");
}

base::Expected<std::string> callArguments(const ExecutionRequest& req, const ProviderTool& tool) {
  // poll and cancel ignore the caller's arguments and send only {"jobRef":...}, built by the
  // writer so the reference is escaped.
  if (req.Operation != "start") {
    if (base::IsBlank(req.JobRef) || req.JobRef.size() > kMaxJobRefBytes || base::HasNul(req.JobRef)) {
      return invalid("provider_job_reference_invalid");
    }
    json::Writer w;
    w.BeginObject();
    w.Key("jobRef");
    w.String(req.JobRef);
    w.EndObject();
    return w.Take();
  }
  // The schema check lets the later of two repeated members win while the bytes go out as given:
  // a provider that keeps the first would act on unchecked input.
  auto parsed = json::Parse(req.Arguments);
  if (!parsed || hasRepeatedMember(*parsed)) return invalid("provider_arguments_invalid");
  // Validation reads the original text, so what is checked is exactly what is sent.
  if (!capabilitypack::ValidateValue(tool.inputSchema.bytes, req.Arguments)) return invalid("provider_arguments_invalid");
  // Without an output directory field the arguments go out exactly as the caller wrote them.
  if (tool.outputDirectoryField.empty()) return req.Arguments;
  auto injected = injectOutputDirectory(req.Arguments, tool.outputDirectoryField, req.OutputDirectory);
  if (!injected) return invalid("provider_arguments_invalid");
  return injected;
}

}  // namespace

base::Expected<ExecutionResult> Runtime::Execute(const base::Context& ctx, const ExecutionRequest& req) const {
  if (!req.Capability.provider) return invalid("capability_is_not_provider");
  const ProviderManifest& provider = *req.Capability.provider;
  const std::string& op = req.Operation;
  const bool discover = op == "discover";
  if (!discover && op != "start" && op != "poll" && op != "cancel") return invalid("provider_operation_invalid");
  // Shape checks: a SHA-256 request digest, an absolute output directory, a discover with no tool,
  // job reference, confirmation or key, and a start with no job reference.
  if (!base::ValidSHA256(req.RequestDigest) || !req.OutputDirectory.starts_with("/") ||
      (discover && (!req.Tool.empty() || !req.JobRef.empty() || !req.ConfirmationID.empty() ||
                    !req.IdempotencyKey.empty())) ||
      (op == "start" && !req.JobRef.empty())) {
    return invalid("provider_request_invalid");
  }
  // The grant's domains must equal the manifest's target domains as a multiset; a subset also
  // fails.
  if (sortedCopy(provider.targetDomains) != sortedCopy(req.NetworkConnect)) return invalid("provider_domain_unauthorized");
  const bool stdio = provider.transport.kind == capabilitypack::kTransportMCPStdio;
  // Read once, so credential expiry and confirmation expiry are judged against the same instant.
  const base::Time now = now_();

  if (discover) {
    // A REST provider can only be discovered through a declared discovery path.
    if (provider.transport.kind == capabilitypack::kTransportRESTHTTPS && provider.transport.discoveryPath.empty()) {
      return blocked("provider_discovery_unsupported");
    }
    // The stdio command is verified before any secret is resolved.
    if (stdio) TX_TRY_STATUS(commandRule(req, provider));
    TX_TRY(Secrets secrets, gatherSecrets(ctx, req, provider, *resolver_, now));
    // Discovery hands the transport only the pack, the secrets and the output directory.
    auto remote = transport_->Discover(ctx, req.Capability, secrets, req.OutputDirectory);
    if (!remote) return base::Fail(foldTransport(remote.error()));
    TX_TRY(auto rows, discoveryRows(provider, *remote));
    ExecutionResult result;
    result.State = kStateSucceeded;
    result.RequestDigest = req.RequestDigest;
    result.Discovery = std::move(rows);
    return result;
  }

  // Every check from here to gatherSecrets needs no secret, so a refused call never reads a
  // credential.
  auto tool = provider.Tool(req.Tool);
  if (!tool) return invalid("provider_tool_not_allowed");
  // Every scope the tool requires must be granted; extra granted scopes do no harm.
  for (const auto& scope : tool->requiredScopes) {
    if (!contains(req.Scopes, scope)) return invalid("provider_scope_unauthorized");
  }
  auto operation = tool->Operation(op);
  if (!operation) return invalid("provider_operation_not_allowed");
  TX_TRY_STATUS(sideEffectRule(req, *tool, now));
  TX_TRY(std::string arguments, callArguments(req, *tool));
  if (stdio) TX_TRY_STATUS(commandRule(req, provider));
  TX_TRY(Secrets secrets, gatherSecrets(ctx, req, provider, *resolver_, now));
  auto reply = transport_->Call(ctx, req.Capability, *tool, *operation, arguments, secrets,
                                CallMetadata{req.IdempotencyKey}, req.OutputDirectory);
  // Secrets are wiped right after the call, before its outcome is examined, on success and failure
  // alike.
  for (auto& [id, secret] : secrets) secret.Wipe();
  if (!reply) return base::Fail(foldTransport(reply.error()));
  return normalize(ctx, req, *tool, *reply);
}

base::Expected<ExecutionResult> Runtime::normalize(const base::Context& ctx, const ExecutionRequest& req,
                                                   const ProviderTool& tool, const CallReply& reply) const {
  // Defaults for a passthrough response mode: the body becomes the data of a succeeded response.
  NormalizedResponse resp;
  resp.state = kStateSucceeded;
  resp.data.bytes = reply.body;
  std::vector<internal::InlineArtifact> inlines;
  // Mapped mode derives the response and any inline artifacts from the body through the tool's
  // mapping, which also sees the transport's error flag.
  if (tool.responseMode == capabilitypack::kResponseMapped) {
    if (!tool.responseMapping) return blocked("provider_response_invalid");
    TX_TRY(internal::MappedResponse mapped, internal::ApplyResponseMapping(reply.body, reply.isError, *tool.responseMapping));
    resp = std::move(mapped.response);
    inlines = std::move(mapped.inlines);
  } else if (tool.responseMode == capabilitypack::kResponseNormalized) {
    // Normalized mode requires the body to decode strictly into the normalized response shape.
    if (!json::DecodeStrict(reply.body, resp)) return blocked("provider_response_invalid");
  }
  // A reply flagged as an error never counts as success; e.g. a passthrough body answered with 404
  // becomes failed.
  if (reply.isError && resp.state == kStateSucceeded) resp.state = kStateFailed;
  if (!isState(resp.state)) return blocked("provider_state_invalid");
  // A long-running tool that is not in a final state must return a job reference to poll with.
  if (tool.longRunning && resp.state != kStateSucceeded && resp.state != kStateFailed && resp.state != kStateCancelled &&
      base::IsBlank(resp.jobRef)) {
    return blocked("provider_job_reference_missing");
  }
  const bool succeeded = resp.state == kStateSucceeded;
  // Only success is held to the output schema, and empty data always fails it.
  if (succeeded && (resp.data.bytes.empty() || !capabilitypack::ValidateValue(tool.outputSchema.bytes, resp.data.bytes))) {
    return blocked("provider_output_schema_mismatch");
  }
  if (succeeded && tool.billable && !validCost(resp.cost)) return blocked("provider_cost_missing");

  ExecutionResult result;
  // Artifacts are gathered in this order: those the response lists are downloaded, then inline
  // ones are written, then, when the tool has an output directory field, files left in that
  // directory are scanned.
  TX_TRY(result.Artifacts, internal::DownloadArtifacts(ctx, client_, tool_, tool, *req.Capability.provider,
                                                       resp.artifacts, req.OutputDirectory));
  TX_TRY(auto written, internal::WriteInlineArtifacts(tool_, req.OutputDirectory, inlines, tool));
  std::move(written.begin(), written.end(), std::back_inserter(result.Artifacts));
  if (!tool.outputDirectoryField.empty()) {
    TX_TRY(auto scanned, internal::ScanOutputDirectory(tool_, tool, req.OutputDirectory));
    std::move(scanned.begin(), scanned.end(), std::back_inserter(result.Artifacts));
  }
  // Required artifacts are checked only on success, after all three sources have been gathered.
  if (succeeded && tool.artifactRequired && result.Artifacts.empty()) return blocked("provider_artifact_missing");
  result.State = resp.state;
  result.Code = resp.code;
  result.JobRef = resp.jobRef;
  result.ModelVersion = resp.modelVersion;
  result.Cost = resp.cost;
  result.RequestDigest = req.RequestDigest;
  // The digest covers the raw reply body, whatever the response mode made of it.
  result.ResponseDigest = base::DigestBytes(reply.body);
  return result;
}

}  // namespace tarvinex::provider
