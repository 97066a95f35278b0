#pragma once
// The media catalog as the media service describes it: tiers, the options (arguments) each
// accepts, the tolerant decoder that takes several names for every member, the input schema of
// a tier (JSON Schema draft 2020-12), and the checking of arguments against a tier.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/bind.h"
#include "json/value.h"

namespace tarvinex::platform {

inline constexpr std::string_view kPlatformPoints = "platform_points";
inline constexpr std::string_view kUserConnection = "user_connection";

struct Option {
  std::string name;
  std::string type;  // "string", "integer", "number", "boolean", "array", "object" or empty
  bool required = false;
  std::string description;
  std::vector<json::Value> enumValues;  // numbers as the text of their 64-bit float
  std::optional<json::Value> defaultValue;
  std::optional<double> minimum;
  std::optional<double> maximum;
  std::optional<int64_t> minLength;
  std::optional<int64_t> maxLength;
  std::string pattern;
  std::string itemType;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("name", &Option::name), json::OptField("type", &Option::type),
                           json::OptField("required", &Option::required),
                           json::OptField("description", &Option::description),
                           json::OptField("enum", &Option::enumValues),
                           json::OptField("default", &Option::defaultValue),
                           json::OptField("minimum", &Option::minimum), json::OptField("maximum", &Option::maximum),
                           json::OptField("minLength", &Option::minLength),
                           json::OptField("maxLength", &Option::maxLength),
                           json::OptField("pattern", &Option::pattern),
                           json::OptField("itemType", &Option::itemType));
  }
};
TX_JSON_DECLARE(Option);

struct Tier {
  std::string id;
  std::string product;
  std::string feature;
  std::string title;
  std::string description;
  bool enabled = true;
  std::string disabledCode;
  std::string endpoint;
  std::vector<std::string> fundingModes;
  std::vector<platform::Option> options;
  std::optional<json::Raw> enrollment;  // as received, never interpreted here
  std::string raw;                      // the tier's JSON text as received; never written
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &Tier::id), json::OptField("product", &Tier::product),
                           json::OptField("feature", &Tier::feature), json::OptField("title", &Tier::title),
                           json::OptField("description", &Tier::description), json::Field("enabled", &Tier::enabled),
                           json::OptField("disabledCode", &Tier::disabledCode),
                           json::OptField("endpoint", &Tier::endpoint),
                           json::Field("fundingModes", &Tier::fundingModes), json::Field("options", &Tier::options),
                           json::OptField("enrollment", &Tier::enrollment));
  }

  // The first option of that exact name.
  std::optional<platform::Option> Option(std::string_view name) const;
  bool SupportsFundingMode(std::string_view mode) const;
  // The schema document of the tier's arguments; members of every object in byte order.
  json::Value InputSchema() const;
  // Names of all options in byte order, repeats kept.
  std::vector<std::string> OptionNames() const;
  // Checks an argument object against the options; invalid platform errors.
  base::Status ValidateArguments(const json::Value& arguments) const;
};
TX_JSON_DECLARE(Tier);

struct Catalog {
  std::string version;
  std::vector<platform::Option> common;
  std::vector<platform::Tier> tiers;  // sorted by id
  std::string raw;                    // the decoded bytes; never written
  static constexpr auto JsonFields() {
    return std::make_tuple(json::OptField("version", &Catalog::version), json::OptField("common", &Catalog::common),
                           json::Field("tiers", &Catalog::tiers));
  }

  // The first tier of that exact id, enabled or not.
  std::optional<platform::Tier> Tier(std::string_view id) const;
  std::vector<platform::Tier> EnabledTiers() const;
};
TX_JSON_DECLARE(Catalog);

// The catalog from the service's data; failures are blocked platform errors and no catalog.
base::Expected<Catalog> DecodeCatalog(std::string_view bytes);

// Flat name=value arguments (dotted names address nested members) as one nested object.
base::Expected<json::Value> ExpandArguments(const std::map<std::string, json::Value>& flat);

// A number as messages show it: shortest form, exponent (two digits at least) below 1e-4 and
// from 1e+06 on: 1e+06, 0.0001, 2.5.
std::string NumberText(double d);
// The 64-bit float of a JSON number value; nullopt for other values and for numbers that do
// not read as a finite float.
std::optional<double> NumberOf(const json::Value& v);
// A finite float as a JSON number value (its shortest text).
json::Value NumberValue(double d);

}  // namespace tarvinex::platform
