#pragma once
// The response mapping of a "mapped" provider tool: how success and failures are recognised in
// the provider's own reply, which fields are lifted into the result data, where produced files
// are found and what the call consumed. Also the artifact file-name and media-type rules.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/bind.h"

namespace tarvinex::capabilitypack {

struct ProviderTool;

struct ProviderCondition {
  std::string pointer;
  json::Raw equals;  // a JSON string, number or boolean
  bool operator==(const ProviderCondition&) const = default;
  static constexpr std::string_view kJsonName = "ProviderCondition";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pointer", &ProviderCondition::pointer),
                           json::Field("equals", &ProviderCondition::equals));
  }
};

struct ProviderFailureRule {
  std::string pointer;
  json::Raw equals;
  std::string state;  // "failed" or "blocked"
  std::string code;   // reason code
  bool operator==(const ProviderFailureRule&) const = default;
  static constexpr std::string_view kJsonName = "ProviderFailureRule";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("pointer", &ProviderFailureRule::pointer), json::Field("equals", &ProviderFailureRule::equals),
        json::Field("state", &ProviderFailureRule::state), json::Field("code", &ProviderFailureRule::code));
  }
};

struct ProviderFieldMapping {
  std::string name;
  std::string pointer;
  std::string type;  // "string", "number", "integer" or "boolean"
  bool required = false;
  bool operator==(const ProviderFieldMapping&) const = default;
  static constexpr std::string_view kJsonName = "ProviderFieldMapping";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("name", &ProviderFieldMapping::name), json::Field("pointer", &ProviderFieldMapping::pointer),
        json::Field("type", &ProviderFieldMapping::type), json::OptField("required", &ProviderFieldMapping::required));
  }
};

struct ProviderArtifactMapping {
  std::string pointer;
  std::string encoding;  // "hex", "base64" or "url"
  std::string mime;
  std::string filename;
  bool operator==(const ProviderArtifactMapping&) const = default;
  static constexpr std::string_view kJsonName = "ProviderArtifactMapping";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("pointer", &ProviderArtifactMapping::pointer),
                           json::Field("encoding", &ProviderArtifactMapping::encoding),
                           json::Field("mime", &ProviderArtifactMapping::mime),
                           json::Field("filename", &ProviderArtifactMapping::filename));
  }
};

struct ProviderCostMapping {
  std::string quantityPointer;
  std::string units;
  bool operator==(const ProviderCostMapping&) const = default;
  static constexpr std::string_view kJsonName = "ProviderCostMapping";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("quantityPointer", &ProviderCostMapping::quantityPointer),
                           json::Field("units", &ProviderCostMapping::units));
  }
};

struct ProviderResponseMapping {
  std::vector<ProviderCondition> successWhen;
  std::vector<ProviderFailureRule> failures;
  std::vector<ProviderFieldMapping> fields;
  std::vector<ProviderArtifactMapping> artifacts;
  std::optional<ProviderCostMapping> cost;
  std::string modelPointer;
  bool operator==(const ProviderResponseMapping&) const = default;
  static constexpr std::string_view kJsonName = "ProviderResponseMapping";
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("successWhen", &ProviderResponseMapping::successWhen),
                           json::OptField("failures", &ProviderResponseMapping::failures),
                           json::Field("fields", &ProviderResponseMapping::fields),
                           json::OptField("artifacts", &ProviderResponseMapping::artifacts),
                           json::OptField("cost", &ProviderResponseMapping::cost),
                           json::OptField("modelPointer", &ProviderResponseMapping::modelPointer));
  }
};

// The mapping rules of one tool: present exactly for "mapped" tools, never for long-running ones,
// with artifacts when the tool must produce a file and a cost when it is billable.
base::Status ValidateResponseMapping(const ProviderTool& tool);

// Raw `equals` JSON: a string, number or boolean.
base::Status ValidateComparableValue(std::string_view raw);

// 1 to 128 bytes of ASCII letters, digits, ".", "_" and "-", not starting with ".".
bool ValidArtifactFilename(std::string_view name);
// 1 to 128 bytes, type "/" subtype, lower-case letters, digits, "+", "-" and "." only.
bool ValidMIME(std::string_view mime);

}  // namespace tarvinex::capabilitypack
