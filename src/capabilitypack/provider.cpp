/*
 * Decodes a provider manifest and checks it. DecodeProvider strictly decodes the JSON and checks
 * the envelope and identity, then checks transport, scopes, credentials and each tool in that
 * order, returning the first failure. Each tool goes through validateProviderTool, which runs
 * ValidateResponseMapping, the schema digest checks and validateOperations. Tool IDs must come
 * from a fixed list. Tool and Operation return copies of the first entry that matches.
 */
#include "capabilitypack/provider.h"

#include <algorithm>
#include <set>

#include "base/text.h"
#include "capabilitypack/authority.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/rules.h"
#include "capabilitypack/schema.h"
#include "capabilitypack/version.h"

namespace tarvinex::capabilitypack {

TX_JSON_DEFINE(ProviderManifest);

namespace {

bool isHTTPS(std::string_view kind) { return kind == kTransportMCPHTTPS || kind == kTransportRESTHTTPS; }

bool contains(const std::vector<std::string>& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

// Secrets come from credentials, never from the manifest: names that look like one are refused.
bool secretLikeName(std::string_view name) {
  for (std::string_view word : {"TOKEN", "SECRET", "PASSWORD", "CREDENTIAL"}) {
    if (name.find(word) != std::string_view::npos) return true;
  }
  return name.ends_with("_KEY");
}

bool endpointWithinTargets(const ProviderManifest& m) {
  auto address = ParseEndpoint(m.transport.endpoint);
  // The scheme is compared without regard to case. There must be a host and no userinfo or
  // fragment, and the normalized authority must appear exactly in targetDomains.
  if (!address || !base::EqualFoldASCII(address->scheme, "https") || address->host.empty() || address->hasUserinfo ||
      address->hasFragment) {
    return false;
  }
  return contains(m.targetDomains, NormalizedAuthority(*address));
}

base::Status validateProviderTransport(const ProviderManifest& m) {
  const ProviderTransport& t = m.transport;
  if (!isHTTPS(t.kind) && t.kind != kTransportMCPStdio) return base::Fail("provider transport is unsupported");
  if (m.targetDomains.empty()) return base::Fail("provider targetDomains must not be empty");
  std::set<std::string_view> seen;
  for (const auto& d : m.targetDomains) {
    // An invalid domain and a repeated domain share one message.
    if (!ValidTargetAuthority(d) || !seen.insert(d).second) return base::Fail("provider target domain is invalid");
  }
  // Environment entries are checked for every transport kind. HTTPS kinds then refuse any
  // environment at all.
  for (const auto& [name, value] : t.environment) {
    if (!ValidEnvironmentName(name) || secretLikeName(name) || base::HasNul(value)) {
      return base::Fail("provider static environment is invalid or secret-like");
    }
  }
  if (isHTTPS(t.kind)) {
    if (!t.commandDependency.empty() || !t.args.empty() || !t.environment.empty()) {
      return base::Fail("HTTPS provider cannot declare a local command");
    }
    if (!endpointWithinTargets(m)) return base::Fail("HTTPS provider endpoint is invalid or outside targetDomains");
    if (t.kind == kTransportMCPHTTPS) {
      if (base::IsBlank(t.protocolVersion)) return base::Fail("HTTPS MCP provider requires protocolVersion");
      if (!t.discoveryPath.empty()) return base::Fail("HTTPS MCP provider cannot declare a REST discovery path");
    } else if (!t.discoveryPath.empty() && !ValidOperationPath(t.discoveryPath)) {
      return base::Fail("REST provider discoveryPath is invalid");
    }
  } else if (!t.endpoint.empty() || !t.discoveryPath.empty() || !ValidRegisteredID(t.commandDependency) ||
             base::IsBlank(t.protocolVersion)) {
    return base::Fail("stdio provider requires protocolVersion and commandDependency only");
  }
  // Only stdio can reach this loop with arguments, because HTTPS has already refused any args.
  for (const auto& arg : t.args) {
    if (arg.empty() || base::HasNul(arg)) return base::Fail("provider command argument is invalid");
  }
  return {};
}

bool validCredential(const ProviderCredential& c, std::string_view kind) {
  // Header credentials are allowed only over HTTPS. The name may not be Host or Content-Length in
  // any case, and the scheme must be empty or exactly "Bearer". Environment credentials are
  // allowed only over stdio, with no scheme. Any other placement is refused.
  if (c.placement == "header") {
    return isHTTPS(kind) && ValidHeaderName(c.name) && !base::EqualFoldASCII(c.name, "Host") &&
           !base::EqualFoldASCII(c.name, "Content-Length") && (c.scheme.empty() || c.scheme == "Bearer");
  }
  if (c.placement == "environment") {
    return kind == kTransportMCPStdio && ValidEnvironmentName(c.name) && c.scheme.empty();
  }
  return false;
}

bool schemaMatchesDigest(const json::Raw& schema, std::string_view digest) {
  // A schema edited without updating its declared digest fails here and is reported as drifted.
  return ValidateSchema(schema.bytes) && SchemaDigest(schema.bytes) == digest;
}

base::Status validateOperations(std::string_view kind, const ProviderTool& tool) {
  std::set<std::string_view> names;
  for (const auto& op : tool.operations) {
    bool known = op.name == "start" || op.name == "poll" || op.name == "cancel";
    // Only start, poll and cancel are allowed, each at most once.
    if (!known || !names.insert(op.name).second) return base::Fail("provider operation declaration is invalid");
    if (kind == kTransportRESTHTTPS) {
      // REST operations need GET or POST and a path, with no remoteTool. The MCP kinds need a
      // registered remoteTool and no method or path.
      if (!op.remoteTool.empty() || (op.method != "GET" && op.method != "POST") || !ValidOperationPath(op.path)) {
        return base::Fail("REST provider operation is invalid");
      }
    } else if (!ValidRegisteredID(op.remoteTool) || !op.method.empty() || !op.path.empty()) {
      return base::Fail("MCP provider operation is invalid");
    }
  }
  bool longTaskOps = names.count("poll") && names.count("cancel");
  bool anyLongTaskOp = names.count("poll") || names.count("cancel");
  // start is always required. A long-running tool needs both poll and cancel, and any other tool
  // may have neither. For example, a short tool with poll fails, and so does a long-running tool
  // with only poll.
  if (!names.count("start") || (tool.longRunning ? !longTaskOps : anyLongTaskOp)) {
    return base::Fail("provider long-task operations are incomplete or unexpected");
  }
  return {};
}

base::Status validateProviderTool(std::string_view kind, const std::vector<std::string>& scopes,
                                  const ProviderTool& tool) {
  bool modeKnown = tool.responseMode == kResponseNative || tool.responseMode == kResponseNormalized ||
                   tool.responseMode == kResponseMapped;
  if (!IsProviderToolID(tool.id) || !ValidVersion(tool.version) || !modeKnown) {
    return base::Fail("provider tool identity or response mode is invalid");
  }
  if (tool.requiredScopes.empty() || !ValidateScopes(tool.requiredScopes)) {
    return base::Fail("provider tool scopes are invalid");
  }
  // Each tool scope must also be listed in the manifest's requiredScopes.
  for (const auto& scope : tool.requiredScopes) {
    if (!contains(scopes, scope)) return base::Fail("provider tool scope is outside capability-pack scopes");
  }
  if (tool.billable && !contains(tool.requiredScopes, "media.generate")) {
    return base::Fail("billable provider tool requires media.generate scope");
  }
  bool needsStructured = kind == kTransportRESTHTTPS || tool.billable || tool.longRunning || tool.artifactRequired;
  // Native responses remain only for non-REST tools that are not billable, not long-running and do
  // not require an artifact.
  if (needsStructured && tool.responseMode == kResponseNative) {
    return base::Fail(
        "REST, billable, long-running, and artifact provider tools require normalized or mapped responses");
  }
  TX_TRY_STATUS(ValidateResponseMapping(tool));
  if (!schemaMatchesDigest(tool.inputSchema, tool.inputSchemaDigest)) {
    return base::Fail("provider input schema is invalid or drifted");
  }
  // The remote input schema digest is optional and is checked only for format.
  if (!tool.remoteInputSchemaDigest.empty() && !ValidDigest(tool.remoteInputSchemaDigest)) {
    return base::Fail("provider remote input schema digest is invalid");
  }
  if (!schemaMatchesDigest(tool.outputSchema, tool.outputSchemaDigest)) {
    return base::Fail("provider output schema is invalid or drifted");
  }
  TX_TRY_STATUS(validateOperations(kind, tool));
  if (!tool.outputDirectoryField.empty() && !ValidRegisteredID(tool.outputDirectoryField)) {
    return base::Fail("provider outputDirectoryField is invalid");
  }
  return {};
}

}  // namespace

bool IsProviderToolID(std::string_view id) {
  // Exactly eight IDs are accepted; any other ID is refused.
  for (std::string_view known :
       {"media.audio.clean", "media.voice.clone", "media.voice.synthesize", "media.music.generate", "media.mix",
        "media.motion.render", "media.caption.render", "media.qc.inspect"}) {
    if (id == known) return true;
  }
  return false;
}

bool ValidOperationPath(std::string_view path) {
  // The explicit length of 3 keeps the NUL in the search set. "/v1/jobs" passes, while "//host/x",
  // "v1" and "/x?y=1" fail.
  return path.starts_with('/') && !path.starts_with("//") &&
         path.find_first_of(std::string_view("?#\0", 3)) == std::string_view::npos;
}

std::optional<ProviderOperation> ProviderTool::Operation(std::string_view name) const {
  for (const auto& op : operations) {
    // The first entry with the name wins and is returned as a copy.
    if (op.name == name) return op;
  }
  return std::nullopt;
}

std::optional<ProviderTool> ProviderManifest::Tool(std::string_view id) const {
  for (const auto& t : tools) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

base::Expected<ProviderManifest> DecodeProvider(std::string_view bytes) {
  ProviderManifest m;
  auto read = json::DecodeStrict(bytes, m);
  // Decode errors keep their detail behind the "invalid provider manifest: " prefix.
  if (!read) return base::Fail(base::Wrap(std::move(read).error(), "invalid provider manifest: "));
  if (m.apiVersion != kProviderAPIVersion || m.kind != kProviderKind || !ValidRegisteredID(m.id) ||
      !ValidVersion(m.version)) {
    return base::Fail("provider manifest envelope or identity is invalid");
  }
  // The transport is checked before scopes, because credential and tool checks depend on its kind.
  TX_TRY_STATUS(validateProviderTransport(m));
  TX_TRY_STATUS(ValidateScopes(m.requiredScopes));
  if (m.tools.empty()) return base::Fail("provider manifest requires at least one tool");
  std::set<std::string_view> credentialIDs;
  for (const auto& c : m.credentials) {
    // Credential IDs must be registered and unique, and each placement must suit the transport
    // kind.
    if (!ValidRegisteredID(c.id) || !credentialIDs.insert(c.id).second || !validCredential(c, m.transport.kind)) {
      return base::Fail("provider credential declaration is invalid");
    }
  }
  std::set<std::string_view> toolIDs;
  for (const auto& tool : m.tools) {
    // Each tool is validated before the duplicate check. So a repeated tool that is also invalid
    // reports its validation error, not the duplicate.
    TX_TRY_STATUS(validateProviderTool(m.transport.kind, m.requiredScopes, tool));
    if (!toolIDs.insert(tool.id).second) return base::Fail("provider tool declaration is duplicated");
  }
  return m;
}

}  // namespace tarvinex::capabilitypack
