/*
 * Checks JSON schemas of the restricted subset, and JSON values against them, by recursive
 * descent. Each schema level is read twice from its bytes: a strict typed decode into
 * schemaRecord, and an untyped read whose member list lets keywords be checked by exact name and
 * for explicit null. Nested schemas stay as raw bytes and are decoded again at each level they are
 * reached. ValidateValue validates the whole schema first, then walks schema and value together.
 * Inner faults are wrapped with "items: " or "property NAME: " prefixes, one per level.
 */
#include "capabilitypack/schema.h"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/text.h"
#include "capabilitypack/canonical.h"
#include "capabilitypack/rules.h"
#include "json/bind.h"
#include "json/reader.h"

namespace tarvinex::capabilitypack {
namespace {

// One schema level with its nested schemas (properties, items, enum entries) kept as raw bytes. An
// absent optional field stays empty or unset, and the checks read that as "not given".
struct schemaRecord {
  std::string type;
  std::map<std::string, json::Raw> properties;
  std::vector<std::string> required;
  std::optional<bool> additionalProperties;
  json::Raw items;
  std::vector<json::Raw> enumValues;
  std::optional<int64_t> minLength;
  static constexpr std::string_view kJsonName = "schema";
  static constexpr auto JsonFields() {
    return std::make_tuple(
        json::Field("type", &schemaRecord::type), json::OptField("properties", &schemaRecord::properties),
        json::OptField("required", &schemaRecord::required),
        json::OptField("additionalProperties", &schemaRecord::additionalProperties),
        json::OptField("items", &schemaRecord::items), json::OptField("enum", &schemaRecord::enumValues),
        json::OptField("minLength", &schemaRecord::minLength));
  }
};

bool knownType(std::string_view t) {
  return t == "object" || t == "array" || t == "string" || t == "number" || t == "integer" || t == "boolean";
}

// An exact, case-sensitive match. The strict decode matches field names in any case, so this check
// is what rejects "Type" or "MinLength". Number, integer and boolean schemas allow only type and
// enum.
bool keywordAllowed(std::string_view keyword, std::string_view type) {
  if (keyword == "type" || keyword == "enum") return true;
  if (type == "array") return keyword == "items";
  if (type == "object") return keyword == "properties" || keyword == "required" || keyword == "additionalProperties";
  if (type == "string") return keyword == "minLength";
  return false;
}

// Judged by the literal text, not the value: "-0" is an integer, while "1.0" and "1e3" are not.
bool integerLiteral(const json::Value& v) { return v.IsNumber() && v.text.find_first_of(".eE") == std::string::npos; }

size_t codePoints(std::string_view s) {
  size_t n = 0;
  // Each DecodeRune call moves pos past one character, so n counts code points: "é" is 2 bytes but
  // counts 1.
  for (size_t pos = 0; pos < s.size(); ++n) base::DecodeRune(s, pos);
  return n;
}

base::Status validateSchema(std::string_view bytes, int level);
base::Status validateValue(std::string_view schema, const json::Value& value, const std::string& path, int level);

base::Status validateSchemaKeywords(const std::vector<json::Member>& members, std::string_view type,
                                    const schemaRecord& rec) {
  bool enumPresent = false;
  for (const auto& m : members) {
    if (!keywordAllowed(m.key, type)) {
      return base::Fail(
          base::Errorf("schema keyword {} is not valid for type {}", base::Quote(m.key), base::Quote(type)));
    }
    if (m.key != "type" && m.value.IsNull()) {
      return base::Fail(base::Errorf("schema keyword {} cannot be null", base::Quote(m.key)));
    }
    if (m.key == "enum") enumPresent = true;
  }
  // Needed because the typed decode gives "enum":[] the same empty vector as an absent enum; only
  // the member list tells them apart.
  if (enumPresent && rec.enumValues.empty()) return base::Fail("enum must contain at least one value");
  return {};
}

// Value rules against an already decoded schema; the enum check runs first and does not replace
// the type rules.
base::Status validateAgainst(const schemaRecord& rec, const json::Value& value, const std::string& path, int level) {
  // Values are compared in canonical form, so member order and string escapes do not matter but
  // number spelling does: with enum [1,1.0], "1.00" is refused.
  if (!rec.enumValues.empty()) {
    std::string form = CanonicalJSON(value);
    bool allowed = false;
    for (const auto& entry : rec.enumValues) {
      auto decoded = DecodeJSONValue(entry.bytes);
      if (decoded && CanonicalJSON(*decoded) == form) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return base::Fail(base::Errorf("{} is not an allowed enum value", path));
  }
  const std::string& type = rec.type;
  if (type == "object") {
    if (!value.IsObject()) return base::Fail(base::Errorf("{} must be an object", path));
    // Required names are checked before the members, so {"extra":1} reports the missing name
    // rather than the unregistered member.
    for (const auto& name : rec.required) {
      if (value.Find(name) == nullptr) return base::Fail(base::Errorf("{}.{} is required", path, name));
    }
    // A member named twice counts once, with its later value.
    std::map<std::string_view, const json::Value*> members;
    // The map orders the member checks by name bytes, so the first fault reported belongs to the
    // smallest name.
    for (const auto& m : value.members) members[m.key] = &m.value;
    for (const auto& [name, member] : members) {
      auto prop = rec.properties.find(std::string(name));
      if (prop == rec.properties.end()) return base::Fail(base::Errorf("{}.{} is not registered", path, name));
      // The recursion depth follows the schema, not the value, so a deeply nested value is walked
      // only as far as its schema goes.
      TX_TRY_STATUS(validateValue(prop->second.bytes, *member, path + "." + std::string(name), level + 1));
    }
    return {};
  }
  if (type == "array") {
    if (!value.IsArray()) return base::Fail(base::Errorf("{} must be an array", path));
    for (size_t i = 0; i < value.items.size(); ++i) {
      // Every element is checked against the single items schema, and its index goes into the
      // path, e.g. $.list[2].
      TX_TRY_STATUS(validateValue(rec.items.bytes, value.items[i], fmt::format("{}[{}]", path, i), level + 1));
    }
    return {};
  }
  if (type == "string") {
    if (!value.IsString()) return base::Fail(base::Errorf("{} must be a string", path));
    if (rec.minLength && static_cast<int64_t>(codePoints(value.text)) < *rec.minLength) {
      return base::Fail(base::Errorf("{} is shorter than minLength", path));
    }
    return {};
  }
  if (type == "number") {
    if (!value.IsNumber()) return base::Fail(base::Errorf("{} must be a number", path));
    return {};
  }
  if (type == "integer") {
    if (!integerLiteral(value)) return base::Fail(base::Errorf("{} must be an integer", path));
    return {};
  }
  if (type == "boolean") {
    if (!value.IsBool()) return base::Fail(base::Errorf("{} must be a boolean", path));
    return {};
  }
  return base::Fail(base::Errorf("unsupported schema type {}", base::Quote(type)));
}

base::Status validateValue(std::string_view schema, const json::Value& value, const std::string& path, int level) {
  if (level > kMaxSchemaLevel) return base::Fail("value nesting exceeds 32");
  schemaRecord rec;
  // Each call decodes its own schema level from bytes again; a strict-decode fault is returned as
  // it is.
  TX_TRY_STATUS(json::DecodeStrict(schema, rec));
  return validateAgainst(rec, value, path, level);
}

base::Status validateEnum(const schemaRecord& rec, int level) {
  // A copy without the enum list, so each entry is checked only against the type rules and any
  // fault names "$enum".
  schemaRecord withoutEnum = rec;
  withoutEnum.enumValues.clear();
  std::set<std::string> seen;
  for (const auto& entry : rec.enumValues) {
    auto decoded = DecodeJSONValue(entry.bytes);
    if (!decoded) return base::Fail(base::Wrap(std::move(decoded).error(), "enum value is invalid: "));
    if (!seen.insert(CanonicalJSON(*decoded)).second) return base::Fail("enum contains a duplicate value");
    auto matches = validateAgainst(withoutEnum, *decoded, "$enum", level);
    if (!matches) return base::Fail(base::Wrap(std::move(matches).error(), "enum value does not match schema: "));
  }
  return {};
}

base::Status validateSchema(std::string_view bytes, int level) {
  if (level > kMaxSchemaLevel) return base::Fail("schema nesting exceeds 32");
  schemaRecord rec;
  TX_TRY_STATUS(json::DecodeStrict(bytes, rec));
  // The untyped read exposes each keyword as written, including explicit nulls, which the typed
  // record cannot show.
  TX_TRY(json::Value members, ReadFirstValue(bytes));
  // A missing or null type decodes as the empty word and fails here, before any keyword check.
  if (!knownType(rec.type)) return base::Fail(base::Errorf("unsupported schema type {}", base::Quote(rec.type)));
  TX_TRY_STATUS(validateSchemaKeywords(members.members, rec.type, rec));
  if (rec.type == "array") {
    // Empty raw bytes mean the items keyword was absent.
    if (rec.items.bytes.empty()) return base::Fail("array schema requires items");
    auto inner = validateSchema(rec.items.bytes, level + 1);
    if (!inner) return base::Fail(base::Wrap(std::move(inner).error(), "items: "));
  } else if (rec.type == "object") {
    // Both an absent value and true fail; only an explicit false passes.
    if (!rec.additionalProperties || *rec.additionalProperties) {
      return base::Fail("object schema must set additionalProperties=false");
    }
    for (const auto& [name, schema] : rec.properties) {
      // Property names must be registered ids, so "-a" and "a b" are refused.
      if (!ValidRegisteredID(name)) return base::Fail(base::Errorf("invalid schema property {}", base::Quote(name)));
      auto inner = validateSchema(schema.bytes, level + 1);
      if (!inner) return base::Fail(base::Wrap(std::move(inner).error(), "property " + name + ": "));
    }
    std::set<std::string_view> seen;
    for (const auto& name : rec.required) {
      if (rec.properties.find(name) == rec.properties.end()) {
        return base::Fail(base::Errorf("required property {} is not declared", base::Quote(name)));
      }
      if (!seen.insert(name).second) {
        return base::Fail(base::Errorf("required property {} is duplicated", base::Quote(name)));
      }
    }
  } else if (rec.type == "string") {
    if (rec.minLength && *rec.minLength < 0) return base::Fail("minLength must be non-negative");
  }
  // The enum is checked last, once the nested schemas its entries are tested against are known to
  // be valid.
  if (!rec.enumValues.empty()) TX_TRY_STATUS(validateEnum(rec, level));
  return {};
}

}  // namespace

// The root is level 0, so the innermost of 32 nested wrappers sits at level 32 and is still
// allowed.
base::Status ValidateSchema(std::string_view schema) { return validateSchema(schema, 0); }

base::Status ValidateValue(std::string_view schema, std::string_view value) {
  // The whole schema is validated first, so the walk below can decode nested levels without
  // checking them again, and a schema fault is returned without a prefix.
  TX_TRY_STATUS(ValidateSchema(schema));
  size_t pos = 0;
  auto decoded = json::Read(value, pos);
  if (!decoded) return base::Fail(base::Wrap(std::move(decoded).error(), "value is not JSON: "));
  // Anything after the first value, such as a second object or a stray word, is refused.
  if (!json::AtEnd(value, pos)) return base::Fail("value has a trailing JSON value");
  return validateValue(schema, *decoded, "$", 0);
}

}  // namespace tarvinex::capabilitypack
