/*
 * Reads the platform's capability catalog leniently and builds a JSON Schema for each tier's
 * inputs. DecodeCatalog parses the bytes and checks the types of the top-level members. It decodes
 * each tier and option, looking each member up under alternative names through tolerant::Take,
 * then prepends common options a tier does not redefine and sorts tiers by id. InputSchema turns
 * dotted option names into nested object schemas with keys in byte order, adding fundingMode and
 * idempotencyKey when absent. NumberOf and NumberText are the number reading and display that
 * argument validation also uses.
 */
#include "platform/media_catalog.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <initializer_list>
#include <map>

#include "base/text.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/error.h"
#include "platform/media_tolerant.h"

namespace tarvinex::platform {

TX_JSON_DEFINE(Option);
TX_JSON_DEFINE(Tier);
TX_JSON_DEFINE(Catalog);

namespace {

using tolerant::Take;

// Every catalog-reading failure here is blocked, with the one code platform_capabilities_invalid;
// only the message differs.
base::Error catalogError(std::string message) { return Blocked("platform_capabilities_invalid", std::move(message)); }

// Maps the accepted spellings, ignoring ASCII case and surrounding space, to six type names. An
// unknown spelling becomes empty, and decodeOption may then infer the type from the enum.
std::string normalizeOptionType(std::string_view given) {
  const std::string t = base::ToLowerASCII(base::TrimSpace(given));
  if (t == "string" || t == "str" || t == "text" || t == "enum") return "string";
  if (t == "integer" || t == "int" || t == "int32" || t == "int64") return "integer";
  if (t == "number" || t == "float" || t == "double" || t == "decimal") return "number";
  if (t == "boolean" || t == "bool") return "boolean";
  if (t == "array" || t == "list") return "array";
  if (t == "object" || t == "map") return "object";
  return {};
}

// Yields a type only when every enum value shares one JSON type. [1,2] gives number, never
// integer. A mixed or empty list, or one of nulls, arrays or objects, gives none.
std::string inferTypeFromEnum(const std::vector<json::Value>& values) {
  if (values.empty()) return {};
  const json::Type first = values.front().type;
  for (const auto& v : values) {
    if (v.type != first) return {};
  }
  switch (first) {
    case json::Type::Bool:
      return "boolean";
    case json::Type::Number:
      return "number";
    case json::Type::String:
      return "string";
    default:
      return {};
  }
}

// keyName is the member key when options come as an object. It names the option only when no
// name-like member gives a non-empty name.
base::Expected<Option> decodeOption(const json::Value& v, std::string_view keyName) {
  if (!v.IsObject()) return base::Fail(catalogError("这一档有一个参数读不出来"));
  Option o;
  o.name = tolerant::Text(Take(v, {"name", "path", "field", "key"}));
  if (o.name.empty() && !keyName.empty()) o.name = std::string(keyName);
  if (base::IsBlank(o.name)) return base::Fail(catalogError("这一档有一个参数没有名称"));
  o.type = normalizeOptionType(tolerant::Text(Take(v, {"type", "valueType"})));
  o.description = tolerant::Text(Take(v, {"description", "title", "summary"}));
  o.pattern = tolerant::Text(Take(v, {"pattern", "regex"}));
  o.itemType = normalizeOptionType(tolerant::Text(Take(v, {"itemType", "elementType"})));
  // required is false whenever tolerant::Bool yields no value.
  o.required = tolerant::Bool(Take(v, {"required", "mandatory"})).value_or(false);
  if (const json::Value* e = Take(v, {"enum", "values", "allowed", "choices"})) {
    if (!e->IsArray()) return base::Fail(catalogError("这一档有一个参数的可选值读不出来"));
    for (const auto& item : e->items) {
      auto normal = tolerant::Normalize(item);
      // A value no 64-bit float holds makes the list unreadable, as it would be for any reader
      // that keeps numbers as floats.
      if (!normal) return base::Fail(catalogError("这一档有一个参数的可选值读不出来"));
      o.enumValues.push_back(std::move(*normal));
    }
  }
  // A default that Normalize rejects is simply left unset, whereas an unreadable enum value fails
  // the whole catalog.
  if (const json::Value* d = Take(v, {"default", "defaultValue"})) o.defaultValue = tolerant::Normalize(*d);
  o.minimum = tolerant::Number(Take(v, {"minimum", "min", "minValue"}));
  o.maximum = tolerant::Number(Take(v, {"maximum", "max", "maxValue"}));
  o.minLength = tolerant::Integer(Take(v, {"minLength", "minChars"}));
  o.maxLength = tolerant::Integer(Take(v, {"maxLength", "maxChars"}));
  // The type is inferred only after the enum values are decoded, and only when no type was given
  // or recognised.
  if (o.type.empty()) o.type = inferTypeFromEnum(o.enumValues);
  return o;
}

// Stable, so options sharing a name keep their source order.
void sortOptions(std::vector<Option>& options) {
  std::stable_sort(options.begin(), options.end(), [](const Option& a, const Option& b) { return a.name < b.name; });
}

// Options come as an array of objects or as an object keyed by option name; a null pointer means
// no options. Both forms end sorted by name.
base::Expected<std::vector<Option>> decodeOptionList(const json::Value* v) {
  std::vector<Option> out;
  if (v == nullptr) return out;
  if (v->IsArray()) {
    for (const auto& item : v->items) {
      TX_TRY(Option o, decodeOption(item, {}));
      out.push_back(std::move(o));
    }
  } else if (v->IsObject()) {
    // A repeated key: the later member wins, as in a map.
    std::map<std::string, const json::Value*> byKey;
    // The std::map also makes keyed options decode in key order.
    for (const auto& m : v->members) byKey[m.key] = &m.value;
    for (const auto& [key, value] : byKey) {
      TX_TRY(Option o, decodeOption(*value, key));
      out.push_back(std::move(o));
    }
  } else {
    return base::Fail(catalogError("这一档的参数信息读不出来"));
  }
  sortOptions(out);
  return out;
}

// source is the whole catalog text, handed to tolerant::Bytes with the tier and its enrollment
// member to fill their raw fields.
base::Expected<Tier> decodeTier(const json::Value& v, std::string_view source) {
  if (!v.IsObject()) return base::Fail(catalogError("有一档能力信息读不出来"));
  Tier t;
  t.id = tolerant::Text(Take(v, {"id", "tier", "alias", "name"}));
  if (t.id.empty()) return base::Fail(catalogError("有一档能力没有名称"));
  t.product = tolerant::Text(Take(v, {"product", "kind", "category"}));
  t.feature = tolerant::Text(Take(v, {"feature", "operation"}));
  t.title = tolerant::Text(Take(v, {"title", "displayName"}));
  t.description = tolerant::Text(Take(v, {"description", "summary"}));
  t.endpoint = tolerant::Text(Take(v, {"endpoint", "path", "route"}));
  t.disabledCode = tolerant::Text(Take(v, {"disabledCode", "disabledReason"}));
  // A tier is enabled unless a flag says otherwise.
  t.enabled = tolerant::Bool(Take(v, {"enabled", "available", "active"})).value_or(true);
  t.fundingModes = tolerant::TextList(Take(v, {"fundingModes", "supportedFundingModes", "funding"}));
  // A tier listing no funding modes gets only kPlatformPoints.
  if (t.fundingModes.empty()) t.fundingModes = {std::string(kPlatformPoints)};
  TX_TRY(t.options, decodeOptionList(Take(v, {"options", "parameters", "inputs"})));
  // enrollment is looked up with v.Find under that single name, not through Take's alternatives.
  if (const json::Value* e = v.Find("enrollment")) t.enrollment = json::Raw{tolerant::Bytes(*e, source)};
  t.raw = tolerant::Bytes(v, source);
  return t;
}

// A tier's own option replaces a common option of the same name. Kept common options come first,
// then all of the tier's own, so the merged list is not in name order.
std::vector<Option> mergeCommonOptions(const std::vector<Option>& common, const std::vector<Option>& own) {
  std::vector<Option> out;
  for (const auto& c : common) {
    bool overridden = std::any_of(own.begin(), own.end(), [&](const Option& o) { return o.name == c.name; });
    if (!overridden) out.push_back(c);
  }
  out.insert(out.end(), own.begin(), own.end());
  return out;
}

// --- input schema ---

json::Value str(std::string s) { return json::Value::String(std::move(s)); }

// An object whose members are already in byte order of their keys.
json::Value sortedObject(std::map<std::string, json::Value> members) {
  // Iterating the std::map gives keys in byte order; its values are moved out.
  std::vector<json::Member> out;
  out.reserve(members.size());
  for (auto& [k, v] : members) out.push_back({k, std::move(v)});
  return json::Value::Object(std::move(out));
}

// The value with the members of every object inside in byte order (a repeated key keeps its
// later value).
json::Value sortedValue(const json::Value& v) {
  // Recurses through arrays and objects; scalars are returned as they are.
  if (v.IsArray()) {
    std::vector<json::Value> items;
    for (const auto& i : v.items) items.push_back(sortedValue(i));
    return json::Value::Array(std::move(items));
  }
  if (v.IsObject()) {
    std::map<std::string, json::Value> m;
    for (const auto& mem : v.members) m[mem.key] = sortedValue(mem.value);
    return sortedObject(std::move(m));
  }
  return v;
}

// One level of the dotted-name tree: children keyed by name piece, and leaf set to the option
// ending here. A node can be both leaf and parent, as with options "a" and "a.b".
struct node {
  std::map<std::string, node> children;
  const Option* leaf = nullptr;
};

json::Value leafSchema(const Option& o) {
  std::map<std::string, json::Value> m;
  if (!o.type.empty()) m["type"] = str(o.type);
  if (!o.description.empty()) m["description"] = str(o.description);
  if (!o.enumValues.empty()) {
    std::vector<json::Value> items;
    for (const auto& e : o.enumValues) items.push_back(sortedValue(e));
    m["enum"] = json::Value::Array(std::move(items));
  }
  if (o.defaultValue) m["default"] = sortedValue(*o.defaultValue);
  if (o.minimum) m["minimum"] = NumberValue(*o.minimum);
  if (o.maximum) m["maximum"] = NumberValue(*o.maximum);
  if (o.minLength) m["minLength"] = json::Value::Number(std::to_string(*o.minLength));
  if (o.maxLength) m["maxLength"] = json::Value::Number(std::to_string(*o.maxLength));
  if (!o.pattern.empty()) m["pattern"] = str(o.pattern);
  if (o.type == "array" && !o.itemType.empty()) m["items"] = sortedObject({{"type", str(o.itemType)}});
  return sortedObject(std::move(m));
}

// The object schema of a node; `required` receives the names of its required children.
std::map<std::string, json::Value> objectSchema(const node& n, std::vector<std::string>& required) {
  std::map<std::string, json::Value> props;
  for (const auto& [name, child] : n.children) {
    // A node with children becomes an object schema even when an option also ends there. With "a"
    // and "a.b", option "a"'s own schema and required flag are dropped.
    if (child.leaf != nullptr && child.children.empty()) {
      props[name] = leafSchema(*child.leaf);
      if (child.leaf->required) required.push_back(name);
      continue;
    }
    std::vector<std::string> childRequired;
    props[name] = sortedObject(objectSchema(child, childRequired));
    // A nested object counts as required when any of its children is required.
    if (!childRequired.empty()) required.push_back(name);
  }
  std::vector<json::Value> req;
  for (auto& r : required) req.push_back(str(r));
  // required lists children in name order, since children is a std::map.
  return {{"type", str("object")},
          {"additionalProperties", json::Value::Bool(false)},
          {"properties", sortedObject(std::move(props))},
          {"required", json::Value::Array(std::move(req))}};
}

}  // namespace

// Reads the source text with from_chars. A partial parse, a range error or a non-finite result
// gives no value, so 1e400 counts as no number.
std::optional<double> NumberOf(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  double d = 0;
  auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
  if (r.ec != std::errc() || r.ptr != v.text.data() + v.text.size() || !std::isfinite(d)) return std::nullopt;
  return d;
}

json::Value NumberValue(double d) { return json::Value::Number(json::FormatDouble(d)); }

// Shortest round-trip digits, printed in fixed form when the decimal exponent is in [-4, 6) and in
// scientific form otherwise. For example, 0.0001 gives "0.0001", 1e-05 stays "1e-05", 123456 gives
// "123456", and 1234567 gives "1.234567e+06".
std::string NumberText(double d) {
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string sci(buf, r.ptr);
  const size_t e = sci.find('e');
  if (e == std::string::npos) return sci;  // nan or inf, which no caller passes
  const int exp = std::stoi(sci.substr(e + 1));
  if (exp < -4 || exp >= 6) return sci;
  r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, r.ptr);
}

// Returns a copy of the first option with this name.
std::optional<Option> Tier::Option(std::string_view name) const {
  for (const auto& o : options) {
    if (o.name == name) return o;
  }
  return std::nullopt;
}

bool Tier::SupportsFundingMode(std::string_view mode) const {
  return std::find(fundingModes.begin(), fundingModes.end(), mode) != fundingModes.end();
}

// Sorted here because options merged with common ones need not be in name order.
std::vector<std::string> Tier::OptionNames() const {
  std::vector<std::string> names;
  for (const auto& o : options) names.push_back(o.name);
  std::sort(names.begin(), names.end());
  return names;
}

json::Value Tier::InputSchema() const {
  node root;
  for (const auto& o : options) {
    node* cur = &root;
    size_t start = 0;
    while (true) {
      const size_t dot = o.name.find('.', start);
      // Each dotted piece becomes a child node; an empty piece, as in "a..b", becomes a child with
      // an empty key.
      cur = &cur->children[o.name.substr(start, dot == std::string::npos ? std::string::npos : dot - start)];
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    // Two options with the same name leave the later one as the leaf.
    cur->leaf = &o;
  }
  std::vector<std::string> required;
  std::map<std::string, json::Value> schema = objectSchema(root, required);
  // The properties object is unpacked into a map so the two call-wide members can be added and the
  // keys re-sorted.
  json::Value& props = schema["properties"];
  std::map<std::string, json::Value> propMap;
  for (auto& m : props.members) propMap[m.key] = std::move(m.value);
  // fundingMode is added only when no top-level option has that name. Its enum lists the tier's
  // funding modes in catalog order, and it goes first in required.
  if (!propMap.count("fundingMode")) {
    std::vector<json::Value> modes;
    for (const auto& m : fundingModes) modes.push_back(str(m));
    propMap["fundingMode"] = sortedObject({{"type", str("string")},
                                           {"enum", json::Value::Array(std::move(modes))},
                                           {"description", str("必填。选择这次调用由谁付费；不提供时不会替你选。")}});
    required.insert(required.begin(), "fundingMode");
  }
  // idempotencyKey is added the same way, with 8 to 128 length bounds, and appended last in
  // required.
  if (!propMap.count("idempotencyKey")) {
    propMap["idempotencyKey"] =
        sortedObject({{"type", str("string")},
                      {"minLength", json::Value::Number("8")},
                      {"maxLength", json::Value::Number("128")},
                      {"description", str("同一业务键重复提交返回同一个任务，不会重复计费。换计费来源会被拒绝。")}});
    required.push_back("idempotencyKey");
  }
  props = sortedObject(std::move(propMap));
  std::vector<json::Value> req;
  for (auto& r : required) req.push_back(str(r));
  schema["required"] = json::Value::Array(std::move(req));
  schema["$schema"] = str("https://json-schema.org/draft/2020-12/schema");
  schema["title"] = str(id);
  if (!description.empty()) schema["description"] = str(description);
  // The whole schema is key-sorted, so "$schema" ends up before every letter key.
  return sortedObject(std::move(schema));
}

// Returns a copy of the first tier with this id; after sorting, duplicate ids keep their catalog
// order.
std::optional<Tier> Catalog::Tier(std::string_view id) const {
  for (const auto& t : tiers) {
    if (t.id == id) return t;
  }
  return std::nullopt;
}

// Copies of the enabled tiers, kept in id order.
std::vector<Tier> Catalog::EnabledTiers() const {
  std::vector<platform::Tier> out;
  for (const auto& t : tiers) {
    if (t.enabled) out.push_back(t);
  }
  return out;
}

base::Expected<Catalog> DecodeCatalog(std::string_view bytes) {
  const base::Error unreadable = catalogError("读不出当前可用的能力清单");
  auto parsed = json::Parse(bytes);
  if (!parsed || !parsed->IsObject()) return base::Fail(unreadable);
  const json::Value& top = *parsed;
  const json::Value* version = tolerant::FoldMember(top, "version");
  const json::Value* catalogVersion = tolerant::FoldMember(top, "catalogVersion");
  const json::Value* common = tolerant::FoldMember(top, "common");
  const json::Value* tiers = tolerant::FoldMember(top, "tiers");
  const json::Value* items = tolerant::FoldMember(top, "items");
  // version and catalogVersion, when present, must be strings or null, and tiers and items must be
  // arrays or null. Any other type fails the whole catalog.
  for (const json::Value* s : {version, catalogVersion}) {
    if (s != nullptr && !s->IsNull() && !s->IsString()) return base::Fail(unreadable);
  }
  for (const json::Value* l : {tiers, items}) {
    if (l != nullptr && !l->IsNull() && !l->IsArray()) return base::Fail(unreadable);
  }
  Catalog c;
  // version wins; catalogVersion is used only when version is missing, null, non-string or empty.
  c.version = version != nullptr && version->IsString() ? version->text : "";
  if (c.version.empty() && catalogVersion != nullptr && catalogVersion->IsString()) c.version = catalogVersion->text;
  // tiers is used when it has entries, otherwise items. If neither has any, the result is
  // platform_capabilities_empty, which is also blocked.
  const json::Value* list = tiers != nullptr && !tiers->items.empty() ? tiers : items;
  if (list == nullptr || list->items.empty()) {
    return base::Fail(Blocked("platform_capabilities_empty", "当前没有可用的能力档位"));
  }
  // Common options must be an array, unlike a tier's options, which may also be an object. They
  // are kept in source order, not sorted.
  if (common != nullptr && !common->IsNull()) {
    if (!common->IsObject()) return base::Fail(unreadable);
    if (const json::Value* opts = tolerant::FoldMember(*common, "options"); opts != nullptr && !opts->IsNull()) {
      if (!opts->IsArray()) return base::Fail(unreadable);
      for (const auto& item : opts->items) {
        TX_TRY(Option o, decodeOption(item, {}));
        c.common.push_back(std::move(o));
      }
    }
  }
  for (const auto& entry : list->items) {
    TX_TRY(platform::Tier t, decodeTier(entry, bytes));
    // Merging happens per tier, before the tier is stored.
    if (!c.common.empty()) t.options = mergeCommonOptions(c.common, t.options);
    c.tiers.push_back(std::move(t));
  }
  // Stable, so tiers with equal ids keep their catalog order.
  std::stable_sort(c.tiers.begin(), c.tiers.end(),
                   [](const platform::Tier& a, const platform::Tier& b) { return a.id < b.id; });
  // raw keeps the whole input text as received.
  c.raw = std::string(bytes);
  return c;
}

}  // namespace tarvinex::platform
