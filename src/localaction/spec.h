#pragma once
// The action spec: a strict, versioned request naming one registered action, its version, an
// optional target and the action's inputs (kept as the bytes given).

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/bind.h"

namespace tarvinex::localaction {

inline constexpr std::string_view kSpecAPIVersion = "tarvinex.localaction/v1";
inline constexpr std::string_view kSpecKind = "ActionSpec";

struct SpecMetadata {
  std::string id;
  std::string version;
  static constexpr std::string_view kJsonName = "SpecMetadata";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &SpecMetadata::id), json::Field("version", &SpecMetadata::version));
  }
};

struct ActionRef {
  std::string id;
  std::string version;
  static constexpr std::string_view kJsonName = "ActionRef";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &ActionRef::id), json::Field("version", &ActionRef::version));
  }
};

struct SpecTarget {
  std::string workspace;
  std::string url;
  static constexpr std::string_view kJsonName = "SpecTarget";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("workspace", &SpecTarget::workspace), json::OptField("url", &SpecTarget::url));
  }
};

struct Spec {
  std::string apiVersion;
  std::string kind;
  SpecMetadata metadata;
  ActionRef action;
  SpecTarget target;
  json::Raw inputs;
  static constexpr std::string_view kJsonName = "Spec";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("apiVersion", &Spec::apiVersion), json::Field("kind", &Spec::kind),
                           json::Field("metadata", &Spec::metadata), json::Field("action", &Spec::action),
                           json::Field("target", &Spec::target), json::Field("inputs", &Spec::inputs));
  }
};
TX_JSON_DECLARE(Spec);

struct EnvProbeInputs {
  std::vector<std::string> tools;
  static constexpr std::string_view kJsonName = "EnvProbeInputs";
  static constexpr auto JsonFields() { return std::make_tuple(json::OptField("tools", &EnvProbeInputs::tools)); }
};

struct FileInput {
  std::string id;
  std::string path;
  std::string kind;
  std::string mime;
  std::string expectedSha256;
  std::string digestRole;
  static constexpr std::string_view kJsonName = "FileInput";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &FileInput::id), json::Field("path", &FileInput::path),
                           json::Field("kind", &FileInput::kind), json::Field("mime", &FileInput::mime),
                           json::OptField("expectedSha256", &FileInput::expectedSha256),
                           json::OptField("digestRole", &FileInput::digestRole));
  }
};

struct FilesInputs {
  std::vector<FileInput> files;
  static constexpr std::string_view kJsonName = "FilesInputs";
  static constexpr auto JsonFields() { return std::make_tuple(json::Field("files", &FilesInputs::files)); }
};

struct WorkspaceSnapshotInputs {
  std::vector<std::string> buildPaths;
  static constexpr std::string_view kJsonName = "WorkspaceSnapshotInputs";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("buildPaths", &WorkspaceSnapshotInputs::buildPaths));
  }
};

class ActionRegistry;

// The strict reader; the action must be one that `actions` runs, and its inputs pass that
// action's check (ActionRegistry::CheckInputs), browser actions their fixed rules first
// (ValidateBrowserAction). Without a registry: DefaultActions().
base::Expected<Spec> DecodeSpec(std::string_view bytes, const ActionRegistry& actions);
base::Expected<Spec> DecodeSpec(std::string_view bytes);
// Compact JSON with <, >, & escaped, checked by DecodeSpec.
base::Expected<std::string> EncodeSpec(const Spec& spec, const ActionRegistry& actions);
base::Expected<std::string> EncodeSpec(const Spec& spec);

// A clean, relative, slash-separated path with no "." or ".." component.
bool ValidRelativePath(std::string_view path);

// digits.digits.digits, optionally a hyphen and letters, digits, dots or hyphens.
bool ValidLooseVersion(std::string_view version);

}  // namespace tarvinex::localaction
