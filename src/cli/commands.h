#pragma once
// Constructors of the command groups; each keeps the runtime for its handlers.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cli/runtime.h"

namespace tarvinex::cli {

std::unique_ptr<cliparse::Command> NewVersionCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewEnvCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewEvidenceCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewCapabilityCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewCredentialCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewProviderCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewGrantCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewWorkspaceCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewCapabilitiesCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewRunbookCommand(CommandRuntime& rt);

// The signing key at `path`, generated and written now when nothing is there.
struct EnsuredKey {
  grant::SigningKey key;
  bool generated = false;
};
base::Expected<EnsuredKey> EnsureSigningKey(std::string_view path);
// The read-root ceilings of a new policy: `value`, or the home directory, as an existing
// absolute directory.
base::Expected<std::vector<std::string>> GrantReadRootCeilings(std::string_view value);
// The machine id from the host name; SanitizeMachineID keeps letters, digits, ".", "_" and "-",
// makes every other character "-", trims "-" and "." at both ends, and falls back to
// "local-machine" for an empty result or one over 200 bytes.
std::string DefaultMachineID();
std::string SanitizeMachineID(std::string_view text);
std::unique_ptr<cliparse::Command> NewAuthCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewMediaCommand(CommandRuntime& rt);
// `media speak`, a member of the media group.
std::unique_ptr<cliparse::Command> NewMediaSpeakCommand(CommandRuntime& rt);
// Invalid "media_tier_unknown" naming the tier and the catalog's enabled tiers.
base::Error UnknownTierError(std::string_view tier, const platform::Catalog& catalog);
std::unique_ptr<cliparse::Command> NewVoiceCommand(CommandRuntime& rt);
std::unique_ptr<cliparse::Command> NewMCPCommand(CommandRuntime& rt);

}  // namespace tarvinex::cli
