/*
 * Tool builds a ProviderTool whose schema digests are computed from the same bytes they describe,
 * and Pack wraps such tools in a Resolved pack with a provider manifest. MapResolver answers
 * credential handles from its entries map, and RecordingTransport appends one Seen per Call, with
 * the secrets copied out as plain strings, before it answers. Tests fill entries, reply, onCall or
 * tools before use and read calls and discoveries afterwards.
 */
#pragma once
// What the provider runtime tests share: a pack with a provider manifest, a resolver over a map
// and a transport that records its calls.

#include <functional>
#include <map>
#include <string>
#include <utility>

#include "base/digest.h"
#include "capabilitypack/canonical.h"
#include "provider/runtime.h"

namespace tarvinex::provider::testing {

using capabilitypack::ProviderManifest;
using capabilitypack::ProviderOperation;
using capabilitypack::ProviderTool;

// A fixed clock value, so anything computed from the time is the same on every run.
inline const base::Time kNow = base::Time::FromUnix(1800000000, 0);
// Both digests have the "sha256:" prefix and 64 characters, and they differ from each other, so a
// test can tell the pack's digest from a request's.
inline const std::string kPackDigest = "sha256:" + std::string(64, 'a');
inline const std::string kRequestDigest = "sha256:" + std::string(64, 'b');
// Accepts only an object whose one allowed member, "prompt", is a string.
inline constexpr const char* kPromptSchema =
    R"({"type":"object","properties":{"prompt":{"type":"string"}},"additionalProperties":false})";

// The operation derives from the id: for "gen" it is "start", remote tool "gen.remote", POST to
// "/v1/gen". Each digest comes from the schema bytes stored beside it, so the two always match.
inline ProviderTool Tool(std::string id, std::string mode = "normalized") {
  ProviderTool t;
  t.id = std::move(id);
  t.version = "1.0.0";
  t.responseMode = std::move(mode);
  t.inputSchema.bytes = kPromptSchema;
  t.inputSchemaDigest = capabilitypack::SchemaDigest(kPromptSchema);
  t.outputSchema.bytes = R"({"type":"object","properties":{"a":{"type":"integer"}},"additionalProperties":false})";
  t.outputSchemaDigest = capabilitypack::SchemaDigest(t.outputSchema.bytes);
  t.operations = {ProviderOperation{.name = "start", .remoteTool = t.id + ".remote", .method = "POST", .path = "/v1/" + t.id}};
  return t;
}

// A REST provider on api.acme.test with one bearer credential "apiKey" and the tools given.
inline capabilitypack::Resolved Pack(std::vector<ProviderTool> tools, std::string kind = "rest-https") {
  capabilitypack::Resolved r;
  r.Root = "/nonexistent-pack";
  r.manifest.id = "acme.images";
  r.manifest.version = "1.0.0";
  r.manifest.digest = kPackDigest;
  ProviderManifest p;
  p.id = "acme";
  p.version = "1.0.0";
  // Defaults to REST; pass another kind to exercise the MCP or stdio branches of a transport.
  p.transport.kind = std::move(kind);
  p.transport.endpoint = "https://api.acme.test";
  p.transport.protocolVersion = "2025-06-18";
  p.transport.discoveryPath = "/v1/tools";
  p.targetDomains = {"api.acme.test", "cdn.acme.test"};
  // With DefaultTransport this credential is sent as "Authorization: Bearer <secret>".
  p.credentials = {{.id = "apiKey", .placement = "header", .name = "Authorization", .scheme = "Bearer"}};
  p.tools = std::move(tools);
  r.provider = std::move(p);
  return r;
}

class MapResolver : public CredentialResolver {
 public:
  // Handle to a secret and the time passed on as the second field of ResolvedCredential.
  std::map<std::string, std::pair<std::string, base::Time>> entries;
  base::Expected<ResolvedCredential> Resolve(const base::Context&, std::string_view handle) const override {
    auto it = entries.find(std::string(handle));
    // An unknown handle fails with kCredentialUnavailable rather than yielding an empty secret.
    if (it == entries.end()) return base::Fail(kCredentialUnavailable);
    return ResolvedCredential{SecretBytes(it->second.first), it->second.second};
  }
};

// Records each call; answers with `reply`, or runs `onCall` when set.
class RecordingTransport : public Transport {
 public:
  // One recorded Call, with the secrets converted to ordinary strings so tests can compare them
  // directly; unlike SecretBytes, these copies are not wiped.
  struct Seen {
    std::string tool;
    std::string operation;
    std::string arguments;
    std::map<std::string, std::string> secrets;
    std::string idempotencyKey;
  };
  // Mutable because Call and Discover are const overrides.
  mutable std::vector<Seen> calls;
  mutable int discoveries = 0;
  // Default answer: a succeeded state with a cost of one image, not flagged as an error.
  CallReply reply{R"({"state":"succeeded","data":{},"cost":{"quantity":"1","units":"images"}})", false};
  std::vector<RemoteTool> tools;
  std::function<base::Expected<CallReply>(std::string_view outputDirectory)> onCall;

  base::Expected<CallReply> Call(const base::Context&, const capabilitypack::Resolved&, const ProviderTool& tool,
                                 const ProviderOperation& operation, std::string_view arguments,
                                 const Secrets& secrets, const CallMetadata& meta,
                                 std::string_view outputDirectory) const override {
    // The call is recorded before onCall or reply runs, so a call whose answer is a failure still
    // appears in calls.
    Seen s{tool.id, operation.name, std::string(arguments), {}, meta.IdempotencyKey};
    for (const auto& [id, secret] : secrets) s.secrets[id] = std::string(secret.View());
    calls.push_back(std::move(s));
    if (onCall) return onCall(outputDirectory);
    return reply;
  }
  base::Expected<std::vector<RemoteTool>> Discover(const base::Context&, const capabilitypack::Resolved&,
                                                   const Secrets&, std::string_view) const override {
    ++discoveries;
    // The same tools list comes back on every call; discoveries counts how many calls were made.
    return tools;
  }
};

}  // namespace tarvinex::provider::testing
