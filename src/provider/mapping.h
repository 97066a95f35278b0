#pragma once
// The response mapping of "mapped" tools: recognising failures and success in the provider's own
// reply, lifting typed fields into the data, the model version, the consumed quantity, and
// artifacts as download addresses or inline text; and writing inline artifacts. Internal to the
// provider runtime.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/unique_fd.h"
#include "capabilitypack/mapping.h"
#include "capabilitypack/provider.h"
#include "localaction/result.h"
#include "provider/runtime.h"

namespace tarvinex::provider::internal {

struct InlineArtifact {
  std::string filename;
  std::string mime;
  std::string content;
};

struct MappedResponse {
  NormalizedResponse response;
  std::vector<InlineArtifact> inlines;
};

// Errors are blocked RuntimeErrors.
base::Expected<MappedResponse> ApplyResponseMapping(std::string_view reply, bool isError,
                                                    const capabilitypack::ProviderResponseMapping& mapping);

// Each file created exclusively (no link followed) with mode 0600 in `directory`; a failure is
// blocked "provider_artifact_write_failed" and leaves earlier files in place.
base::Expected<std::vector<localaction::Artifact>> WriteInlineArtifacts(const localaction::Tool& identity,
                                                                        std::string_view directory,
                                                                        const std::vector<InlineArtifact>& inlines,
                                                                        const capabilitypack::ProviderTool& tool);

// Creates `path` for writing: O_CREAT|O_EXCL|O_NOFOLLOW, mode 0600.
base::Expected<base::UniqueFd> CreateArtifactFile(const std::string& path);

// The artifact of a file the runtime wrote, before its metadata.
localaction::Artifact ProviderArtifact(const localaction::Tool& identity, const capabilitypack::ProviderTool& tool,
                                       std::string_view idSource, std::string_view hex, int64_t size,
                                       std::string mime, std::string path);

}  // namespace tarvinex::provider::internal
