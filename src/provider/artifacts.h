#pragma once
// The artifacts of a reply brought onto the local disk: remote files downloaded from the
// provider's own domains, streamed into exclusively created files while they are hashed, and the
// scan of a tool's output directory. Internal to the provider runtime.

#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "capabilitypack/provider.h"
#include "httpclient/client.h"
#include "localaction/result.h"
#include "provider/runtime.h"

namespace tarvinex::provider::internal {

inline constexpr int64_t kMaxArtifactBytes = int64_t{256} << 20;

// provider-artifact-001, -002, ... in reply order. Errors are blocked RuntimeErrors; a failed
// file is removed, earlier ones stay.
base::Expected<std::vector<localaction::Artifact>> DownloadArtifacts(
    const base::Context& ctx, const httpclient::Client& client, const localaction::Tool& identity,
    const capabilitypack::ProviderTool& tool, const capabilitypack::ProviderManifest& provider,
    const std::vector<RemoteArtifact>& remote, std::string_view directory);

// Every regular file below `directory`, depth first in lexical order; a link or a special file
// anywhere is blocked "provider_artifact_collection_failed". Files are opened without following
// links or blocking, so a FIFO never holds the call.
base::Expected<std::vector<localaction::Artifact>> ScanOutputDirectory(const localaction::Tool& identity,
                                                                       const capabilitypack::ProviderTool& tool,
                                                                       std::string_view directory);

// The media type the machine's tables (/etc/mime.types) give for the file name's extension,
// case-insensitively, else "application/octet-stream".
std::string MimeOfName(std::string_view name);

}  // namespace tarvinex::provider::internal
