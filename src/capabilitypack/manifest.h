#pragma once
// The pack manifest, capability-pack.json: the pack's identity, platforms, declared files with
// their digests, system executables, its one adapter or provider manifest, capabilities and
// scopes. The pack digest covers the declared file list and nothing else.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capabilitypack/platform.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack {

inline constexpr std::string_view kManifestFileName = "capability-pack.json";
inline constexpr std::string_view kManifestAPIVersion = "tarvinex.capability-pack/v1";
inline constexpr std::string_view kManifestKind = "CapabilityPack";

struct File {
  std::string path;    // pack-relative
  std::string sha256;  // digest text of the file's bytes
  bool executable = false;
  bool operator==(const File&) const = default;
  static constexpr std::string_view kJsonName = "File";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &File::path), json::Field("sha256", &File::sha256),
                           json::Field("executable", &File::executable));
  }
};

struct ManifestRef {
  std::string path;
  std::string sha256;
  bool operator==(const ManifestRef&) const = default;
  static constexpr std::string_view kJsonName = "ManifestRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("path", &ManifestRef::path), json::Field("sha256", &ManifestRef::sha256));
  }
};

// The `adapter` and `provider` members: {"manifest": reference}.
struct ManifestDeclaration {
  ManifestRef manifest;
  bool operator==(const ManifestDeclaration&) const = default;
  static constexpr std::string_view kJsonName = "ManifestDeclaration";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("manifest", &ManifestDeclaration::manifest));
  }
};

struct ExecutableDependency {
  std::string name;
  std::string path;  // absolute and clean
  std::string os;
  std::string arch;
  std::vector<std::string> versionProbe;  // shown, never run
  bool operator==(const ExecutableDependency&) const = default;
  static constexpr std::string_view kJsonName = "ExecutableDependency";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ExecutableDependency::name), json::Field("path", &ExecutableDependency::path),
        json::Field("os", &ExecutableDependency::os), json::OptField("arch", &ExecutableDependency::arch),
        json::Field("versionProbe", &ExecutableDependency::versionProbe));
  }
};

struct Dependencies {
  std::vector<ExecutableDependency> executables;
  bool operator==(const Dependencies&) const = default;
  static constexpr std::string_view kJsonName = "Dependencies";
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("executables", &Dependencies::executables)); }
};

struct Capability {
  std::string id;
  std::string version;
  std::string domain;
  bool operator==(const Capability&) const = default;
  static constexpr std::string_view kJsonName = "Capability";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Capability::id), json::Field("version", &Capability::version),
                           json::Field("domain", &Capability::domain));
  }
};

struct Manifest {
  std::string apiVersion;
  std::string kind;
  std::string id;
  std::string version;
  std::string digest;
  std::vector<Platform> platforms;
  std::vector<File> files;
  Dependencies dependencies;
  ManifestDeclaration adapter;                  // declared when its path or digest is non-empty
  std::optional<ManifestDeclaration> provider;  // declared whenever present and not null
  std::vector<Capability> capabilities;
  std::vector<std::string> requiredScopes;

  // Some platform of the pack has this os and an empty or equal arch.
  bool Supports(std::string_view os, std::string_view arch) const;
  bool DeclaresAdapter() const { return !adapter.manifest.path.empty() || !adapter.manifest.sha256.empty(); }
  bool DeclaresProvider() const { return provider.has_value(); }

  bool operator==(const Manifest&) const = default;
  static constexpr std::string_view kJsonName = "Manifest";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &Manifest::apiVersion), json::Field("kind", &Manifest::kind),
                           json::Field("id", &Manifest::id), json::Field("version", &Manifest::version),
                           json::Field("digest", &Manifest::digest), json::Field("platforms", &Manifest::platforms),
                           json::Field("files", &Manifest::files), json::Field("dependencies", &Manifest::dependencies),
                           json::Field("adapter", &Manifest::adapter), json::OptField("provider", &Manifest::provider),
                           json::Field("capabilities", &Manifest::capabilities),
                           json::Field("requiredScopes", &Manifest::requiredScopes));
  }
};
TX_JSON_DECLARE(Manifest);

// Decodes and validates capability-pack.json, including that its digest is the pack digest of
// its files.
base::Expected<Manifest> DecodeManifest(std::string_view bytes);

// The pack digest: the files sorted by path bytes, written as one compact array of
// {"path","sha256","executable"} objects in the canonical JSON form, and hashed.
std::string DigestFiles(const std::vector<File>& files);

// Each file a pack-relative path other than capability-pack.json with a digest text, no path twice.
base::Status ValidateFiles(const std::vector<File>& files);

// With an arch, the manifest supports that platform; with an empty arch, it supports the os on
// both "amd64" and "arm64".
bool PlatformCoveredByManifest(std::string_view os, std::string_view arch, const Manifest& manifest);

}  // namespace tarvinex::capabilitypack
