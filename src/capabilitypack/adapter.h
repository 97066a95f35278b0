#pragma once
// The adapter manifest in its pack form: a local program per platform, its fixed arguments and
// the schemas of its arguments and result.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capabilitypack/manifest.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack {

inline constexpr std::string_view kAdapterAPIVersion = "tarvinex.adapter/v1";
inline constexpr std::string_view kAdapterKind = "AdapterManifest";

struct Entrypoint {
  std::string os;
  std::string arch;
  // An absolute path of a registered executable dependency, or a pack-relative executable file;
  // its sha256 may be empty.
  ManifestRef executable;
  // A declared pack file handed to the executable as its first argument, ahead of the fixed args.
  std::optional<ManifestRef> program;
  bool operator==(const Entrypoint&) const = default;
  static constexpr std::string_view kJsonName = "Entrypoint";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("os", &Entrypoint::os), json::OptField("arch", &Entrypoint::arch),
                           json::Field("executable", &Entrypoint::executable),
                           json::OptField("program", &Entrypoint::program));
  }
};

struct AdapterManifest {
  std::string apiVersion;
  std::string kind;
  std::string id;
  std::string version;
  std::vector<Entrypoint> entrypoints;
  std::vector<std::string> args;
  json::Raw inputSchema;
  json::Raw outputSchema;
  std::vector<std::string> requiredScopes;
  // Members of the path form: `entrypoint` must be absent or null here; the other two are
  // accepted and have no effect.
  std::optional<ManifestRef> entrypoint;
  std::vector<std::string> allowedInput;
  std::vector<std::string> requiredInput;

  // The first entrypoint, in list order, with this os and an empty or equal arch.
  std::optional<Entrypoint> SelectEntrypoint(std::string_view os, std::string_view arch) const;

  bool operator==(const AdapterManifest&) const = default;
  static constexpr std::string_view kJsonName = "AdapterManifest";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("apiVersion", &AdapterManifest::apiVersion), json::Field("kind", &AdapterManifest::kind),
        json::Field("id", &AdapterManifest::id), json::Field("version", &AdapterManifest::version),
        json::Field("entrypoints", &AdapterManifest::entrypoints), json::Field("args", &AdapterManifest::args),
        json::Field("inputSchema", &AdapterManifest::inputSchema),
        json::Field("outputSchema", &AdapterManifest::outputSchema),
        json::Field("requiredScopes", &AdapterManifest::requiredScopes),
        json::OptField("entrypoint", &AdapterManifest::entrypoint),
        json::OptField("allowedInput", &AdapterManifest::allowedInput),
        json::OptField("requiredInput", &AdapterManifest::requiredInput));
  }
};
TX_JSON_DECLARE(AdapterManifest);

// Decodes and validates a pack-form adapter manifest; a path-form manifest is refused.
base::Expected<AdapterManifest> DecodeAdapter(std::string_view bytes);

}  // namespace tarvinex::capabilitypack
