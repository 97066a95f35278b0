#pragma once
// The provider runtime: one operation (discover, start, poll, cancel) of one provider tool of an
// installed, enabled pack, admitted against the caller's grant facts, with secrets from a
// credential resolver, carried by a transport, answered with a normalised state, checked data,
// cost and local artifact files. It writes no documents; every failure is a RuntimeError.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "capabilitypack/provider.h"
#include "capabilitypack/ref.h"
#include "capabilitypack/store.h"
#include "httpclient/client.h"
#include "json/bind.h"
#include "localaction/result.h"
#include "provider/credential.h"
#include "provider/secret_bytes.h"

namespace tarvinex::provider {

inline constexpr std::string_view kStateStarted = "started";
inline constexpr std::string_view kStateRunning = "running";
inline constexpr std::string_view kStateSucceeded = "succeeded";
inline constexpr std::string_view kStateFailed = "failed";
inline constexpr std::string_view kStateCancelled = "cancelled";
inline constexpr std::string_view kStateBlocked = "blocked";

inline constexpr std::string_view kErrorInvalid = "invalid";
inline constexpr std::string_view kErrorBlocked = "blocked";

// The typed detail of every runtime failure: a kind ("invalid" or "blocked") and a lower
// snake-case code, which is also the error's whole text.
struct RuntimeError : base::ErrorDetail {
  RuntimeError(std::string_view k, std::string_view c) : Kind(k), Code(c) {}
  std::string Kind;
  std::string Code;
};
base::Error NewRuntimeError(std::string_view kind, std::string_view code);
// The runtime error in the chain, or nullptr.
const RuntimeError* FindRuntimeError(const base::Error& err);

// What a call consumed: amount and currency, or a quantity, in some units.
using Cost = localaction::ProviderCost;

struct RemoteArtifact {
  std::string url;
  std::string sha256;
  std::string mime;
  int64_t durationMillis = 0;
  static constexpr std::string_view kJsonName = "RemoteArtifact";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("url", &RemoteArtifact::url), json::OptField("sha256", &RemoteArtifact::sha256),
                           json::OptField("mime", &RemoteArtifact::mime),
                           json::OptField("durationMillis", &RemoteArtifact::durationMillis));
  }
};

// The normalised form of a reply, also the wire format of "normalized" tools.
struct NormalizedResponse {
  std::string state;
  std::string jobRef;
  std::string modelVersion;
  std::optional<Cost> cost;
  std::vector<RemoteArtifact> artifacts;
  json::Raw data;
  std::string code;
  static constexpr std::string_view kJsonName = "NormalizedResponse";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("state", &NormalizedResponse::state), json::OptField("jobRef", &NormalizedResponse::jobRef),
        json::OptField("modelVersion", &NormalizedResponse::modelVersion),
        json::OptField("cost", &NormalizedResponse::cost), json::OptField("artifacts", &NormalizedResponse::artifacts),
        json::OptField("data", &NormalizedResponse::data), json::OptField("code", &NormalizedResponse::code));
  }
};

// Secrets by credential id. A transport reads them for the call and keeps no copy.
using Secrets = std::map<std::string, SecretBytes, std::less<>>;

struct CallMetadata {
  std::string IdempotencyKey;
};

// A tool as the provider lists it.
struct RemoteTool {
  std::string name;
  json::Raw inputSchema;
};

// The raw reply of one tool operation; isError: the provider answered but marked it an error.
struct CallReply {
  std::string body;
  bool isError = false;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual base::Expected<CallReply> Call(const base::Context& ctx, const capabilitypack::Resolved& pack,
                                         const capabilitypack::ProviderTool& tool,
                                         const capabilitypack::ProviderOperation& operation,
                                         std::string_view arguments, const Secrets& secrets,
                                         const CallMetadata& meta, std::string_view outputDirectory) const = 0;
  virtual base::Expected<std::vector<RemoteTool>> Discover(const base::Context& ctx,
                                                           const capabilitypack::Resolved& pack,
                                                           const Secrets& secrets,
                                                           std::string_view outputDirectory) const = 0;
};

// MCP over HTTPS and REST over HTTPS; stdio providers are refused. Copies share the JSON-RPC id
// counter, so ids stay unique and increasing across them.
class DefaultTransport : public Transport {
 public:
  // Over a copy of `client` (or of a new client with a 30-second limit) that never follows a
  // redirect (libcurl's never does).
  explicit DefaultTransport(std::optional<httpclient::Client> client = std::nullopt);

  base::Expected<CallReply> Call(const base::Context& ctx, const capabilitypack::Resolved& pack,
                                 const capabilitypack::ProviderTool& tool,
                                 const capabilitypack::ProviderOperation& operation, std::string_view arguments,
                                 const Secrets& secrets, const CallMetadata& meta,
                                 std::string_view outputDirectory) const override;
  base::Expected<std::vector<RemoteTool>> Discover(const base::Context& ctx, const capabilitypack::Resolved& pack,
                                                   const Secrets& secrets,
                                                   std::string_view outputDirectory) const override;

 private:
  struct mcpSession;
  base::Expected<mcpSession> initialize(const base::Context& ctx, const capabilitypack::ProviderManifest& provider,
                                        const Secrets& secrets) const;
  base::Expected<std::string> mcpRequest(const base::Context& ctx, const capabilitypack::ProviderManifest& provider,
                                         const Secrets& secrets, mcpSession& session, std::string_view method,
                                         std::string_view params) const;

  httpclient::Client client_;
  std::shared_ptr<std::atomic<int64_t>> next_;
};
std::shared_ptr<DefaultTransport> NewDefaultTransport(std::optional<httpclient::Client> client = std::nullopt);

struct AuthorizedExecutable {
  std::string Path;
  std::string SHA256;  // may be empty: any content
};

// A grant's side-effect confirmation of one billable start.
struct Confirmation {
  std::string ID;
  capabilitypack::Ref Capability;
  std::string Tool;
  std::string Operation;
  std::string Scope;
  std::string IdempotencyKey;
  base::Time ExpiresAt;
};

struct ExecutionRequest {
  capabilitypack::Resolved Capability;  // its provider must be present
  std::string Operation;                // "discover", "start", "poll" or "cancel"
  std::string Tool;                     // empty for "discover"
  std::string Arguments;                // raw JSON of "start"
  std::string JobRef;                   // "poll" and "cancel"
  std::map<std::string, std::string> CredentialHandles;  // credential id -> handle
  std::string OutputDirectory;          // absolute, existing, owned by this call
  std::string RequestDigest;
  std::string ConfirmationID;
  std::string IdempotencyKey;
  std::vector<std::string> Scopes;
  std::vector<std::string> NetworkConnect;
  std::vector<std::string> AllowedCredentialHandles;
  std::vector<AuthorizedExecutable> Executables;
  std::vector<Confirmation> Confirmations;
};

struct ExecutionResult {
  std::string State;
  std::string Code;
  std::string JobRef;
  std::string ModelVersion;
  std::optional<provider::Cost> Cost;
  std::string RequestDigest;
  std::string ResponseDigest;  // empty for discovery
  std::vector<localaction::ProviderDiscovery> Discovery;
  std::vector<localaction::Artifact> Artifacts;  // with LocalPath set
};

struct RuntimeOptions {
  std::shared_ptr<const provider::Transport> Transport;                    // empty: DefaultTransport
  std::shared_ptr<const provider::CredentialResolver> CredentialResolver;  // empty: the environment
  std::optional<httpclient::Client> HTTPClient;                            // empty: 30-second limit
  localaction::Tool Tool;                                                  // name and version required
  NowFunc Now;                                                             // empty: the system clock
};

class Runtime {
 public:
  // On error the result is empty and the error carries a RuntimeError. The context bounds the
  // resolver, the transport and the downloads.
  base::Expected<ExecutionResult> Execute(const base::Context& ctx, const ExecutionRequest& req) const;

 private:
  friend base::Expected<Runtime> NewRuntime(RuntimeOptions options);
  Runtime() = default;
  base::Expected<ExecutionResult> normalize(const base::Context& ctx, const ExecutionRequest& req,
                                            const capabilitypack::ProviderTool& tool, const CallReply& reply) const;

  std::shared_ptr<const provider::Transport> transport_;
  std::shared_ptr<const provider::CredentialResolver> resolver_;
  httpclient::Client client_;
  localaction::Tool tool_;
  NowFunc now_;
};

// The only error: "provider runtime requires tool identity" (tool name or version blank).
base::Expected<Runtime> NewRuntime(RuntimeOptions options);

}  // namespace tarvinex::provider
