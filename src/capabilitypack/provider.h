/*
 * Declares a provider manifest as plain structs, and each struct's static JsonFields tuple tells
 * the json binding which keys are required (Field) and which may be absent (OptField). A manifest
 * holds one transport, the target domains it may reach, its credentials, its pack-wide scopes and
 * its tools. Each tool carries its input and output schemas with their digests, its named
 * operations and an optional response mapping. DecodeProvider binds the bytes to these structs and
 * then validates them statically. The defaulted operator== compares every member, so a decoded
 * manifest can be checked for equality against the one that was marshalled.
 */
#pragma once
// The provider manifest: one outside provider, how it is reached, the network authorities it may
// contact, the credentials a caller supplies and the tools it offers.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capabilitypack/mapping.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack {

// These are the only envelope values accepted. The tests show that a v0 apiVersion or a kind of
// "Provider" fails with the envelope-or-identity error.
inline constexpr std::string_view kProviderAPIVersion = "tarvinex.provider/v1";
inline constexpr std::string_view kProviderKind = "ProviderManifest";

// These are the accepted values of ProviderTransport::kind. The two HTTPS kinds reach an endpoint,
// and the stdio kind names a local command dependency with args and environment. Any other kind,
// such as "grpc", is rejected as unsupported.
inline constexpr std::string_view kTransportMCPHTTPS = "mcp-https";
inline constexpr std::string_view kTransportRESTHTTPS = "rest-https";
inline constexpr std::string_view kTransportMCPStdio = "mcp-stdio";

// These are the accepted values of ProviderTool::responseMode, and they are compared
// case-sensitively: "Mapped" is rejected. REST, billable, long-running and artifact tools must use
// normalized or mapped, and only mapped tools carry a responseMapping.
inline constexpr std::string_view kResponseNative = "native";
inline constexpr std::string_view kResponseNormalized = "normalized";
inline constexpr std::string_view kResponseMapped = "mapped";

// The provider tool ids a manifest may offer.
bool IsProviderToolID(std::string_view id);

// This describes how the provider is reached, and which members may be filled depends on kind.
// HTTPS kinds use endpoint, and REST may add discoveryPath. stdio uses commandDependency, args and
// environment. MCP kinds need a non-blank protocolVersion. Validation rejects members filled for
// the wrong kind, such as an endpoint on stdio or args on HTTPS, so unused members must stay
// empty.
struct ProviderTransport {
  std::string kind;
  std::string protocolVersion;
  std::string endpoint;           // HTTPS kinds: the base address
  std::string discoveryPath;      // REST only
  std::string commandDependency;  // stdio only
  std::vector<std::string> args;
  std::map<std::string, std::string> environment;
  bool operator==(const ProviderTransport&) const = default;
  static constexpr std::string_view kJsonName = "ProviderTransport";
  // Only kind is required in JSON. Every other member is optional, so a stdio manifest can omit
  // endpoint and an HTTPS manifest can omit args and environment.
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("kind", &ProviderTransport::kind),
                           json::OptField("protocolVersion", &ProviderTransport::protocolVersion),
                           json::OptField("endpoint", &ProviderTransport::endpoint),
                           json::OptField("discoveryPath", &ProviderTransport::discoveryPath),
                           json::OptField("commandDependency", &ProviderTransport::commandDependency),
                           json::OptField("args", &ProviderTransport::args),
                           json::OptField("environment", &ProviderTransport::environment));
  }
};

// This declares a secret the caller supplies and where it is placed. Ids must be unique and
// contain no spaces. Header placement is allowed only over HTTPS and environment placement only
// over stdio. Header names are checked case-insensitively against reserved names such as Host, and
// an environment name must be upper-case with no scheme.
struct ProviderCredential {
  std::string id;
  std::string placement;  // "header" or "environment"
  std::string name;
  std::string scheme;  // header only: empty or "Bearer"
  bool operator==(const ProviderCredential&) const = default;
  static constexpr std::string_view kJsonName = "ProviderCredential";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("id", &ProviderCredential::id), json::Field("placement", &ProviderCredential::placement),
        json::Field("name", &ProviderCredential::name), json::OptField("scheme", &ProviderCredential::scheme));
  }
};

// This is one step of a tool call. MCP operations set remoteTool and leave method and path empty.
// REST operations set method and path and leave remoteTool empty. A mix of the two is rejected,
// and each name may appear only once per tool.
struct ProviderOperation {
  std::string name;        // "start", "poll" or "cancel"
  std::string remoteTool;  // MCP kinds
  std::string method;      // REST: "GET" or "POST"
  std::string path;        // REST
  bool operator==(const ProviderOperation&) const = default;
  static constexpr std::string_view kJsonName = "ProviderOperation";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ProviderOperation::name), json::OptField("remoteTool", &ProviderOperation::remoteTool),
        json::OptField("method", &ProviderOperation::method), json::OptField("path", &ProviderOperation::path));
  }
};

// This is one offered tool. inputSchemaDigest and outputSchemaDigest must equal SchemaDigest of
// their schemas in lower case, so any edit to a schema without updating its digest fails as drift.
// A longRunning tool needs start, poll and cancel operations, while a tool that is not
// long-running must not declare poll. A billable tool must hold the media.generate scope.
struct ProviderTool {
  std::string id;
  std::string version;
  std::vector<std::string> requiredScopes;
  bool billable = false;
  bool longRunning = false;
  bool artifactRequired = false;
  std::string responseMode;
  std::string outputDirectoryField;
  json::Raw inputSchema;
  std::string inputSchemaDigest;
  std::string remoteInputSchemaDigest;
  json::Raw outputSchema;
  std::string outputSchemaDigest;
  std::vector<ProviderOperation> operations;
  // This is present only when responseMode is mapped. Validation requires it for mapped tools and
  // rejects it for every other mode.
  std::optional<ProviderResponseMapping> responseMapping;

  // The first operation with this name.
  std::optional<ProviderOperation> Operation(std::string_view name) const;

  bool operator==(const ProviderTool&) const = default;
  static constexpr std::string_view kJsonName = "ProviderTool";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ProviderTool::id), json::Field("version", &ProviderTool::version),
                           json::Field("requiredScopes", &ProviderTool::requiredScopes),
                           json::Field("billable", &ProviderTool::billable),
                           json::Field("longRunning", &ProviderTool::longRunning),
                           json::Field("artifactRequired", &ProviderTool::artifactRequired),
                           json::Field("responseMode", &ProviderTool::responseMode),
                           json::OptField("outputDirectoryField", &ProviderTool::outputDirectoryField),
                           json::Field("inputSchema", &ProviderTool::inputSchema),
                           json::Field("inputSchemaDigest", &ProviderTool::inputSchemaDigest),
                           json::OptField("remoteInputSchemaDigest", &ProviderTool::remoteInputSchemaDigest),
                           json::Field("outputSchema", &ProviderTool::outputSchema),
                           json::Field("outputSchemaDigest", &ProviderTool::outputSchemaDigest),
                           json::Field("operations", &ProviderTool::operations),
                           json::OptField("responseMapping", &ProviderTool::responseMapping));
  }
};

// This is the whole document. Every tool's requiredScopes must lie inside the manifest's
// requiredScopes. targetDomains lists the allowed authorities. An HTTPS endpoint on the default
// port matches a bare host entry, while an endpoint on a non-default port such as 8443 matches
// neither the bare host nor a host:443 entry.
struct ProviderManifest {
  std::string apiVersion;
  std::string kind;
  std::string id;
  std::string version;
  ProviderTransport transport;
  std::vector<std::string> targetDomains;
  std::vector<ProviderCredential> credentials;
  std::vector<ProviderTool> tools;
  std::vector<std::string> requiredScopes;

  // The first tool with exactly this id.
  std::optional<ProviderTool> Tool(std::string_view id) const;

  bool operator==(const ProviderManifest&) const = default;
  static constexpr std::string_view kJsonName = "ProviderManifest";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("apiVersion", &ProviderManifest::apiVersion), json::Field("kind", &ProviderManifest::kind),
        json::Field("id", &ProviderManifest::id), json::Field("version", &ProviderManifest::version),
        json::Field("transport", &ProviderManifest::transport),
        json::Field("targetDomains", &ProviderManifest::targetDomains),
        json::Field("credentials", &ProviderManifest::credentials), json::Field("tools", &ProviderManifest::tools),
        json::Field("requiredScopes", &ProviderManifest::requiredScopes));
  }
};
// This declares the JSON binding for ProviderManifest, which DecodeProvider and json::Marshal use
// together with the nested structs' field tables.
TX_JSON_DECLARE(ProviderManifest);

// Decodes and statically validates a provider manifest.
base::Expected<ProviderManifest> DecodeProvider(std::string_view bytes);

// Starts with "/", not with "//", and holds no "?", "#" or NUL.
bool ValidOperationPath(std::string_view path);

}  // namespace tarvinex::capabilitypack
