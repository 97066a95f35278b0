// Expansion of flat, dotted arguments into one nested object, and the check of an argument
// object against a tier's options. Pure: no I/O, no clock; every failure is an invalid platform
// error.

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "base/text.h"
#include "json/writer.h"
#include "platform/error.h"
#include "platform/media_catalog.h"

namespace tarvinex::platform {
namespace {

// flatten starts the top object at level 0 and fails on entering level 33, so deeper nesting is
// rejected rather than recursed into.
constexpr int kMaxNesting = 32;

base::Error argError(std::string code, std::string message) { return Invalid(std::move(code), std::move(message)); }

// Splits on every dot and keeps empty pieces: "a..b" gives "a", "", "b", and "a." gives "a", "".
// ExpandArguments rejects those blank pieces.
std::vector<std::string> splitDots(std::string_view name) {
  std::vector<std::string> pieces;
  size_t start = 0;
  while (true) {
    const size_t dot = name.find('.', start);
    pieces.emplace_back(name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return pieces;
    start = dot + 1;
  }
}

json::Value* member(json::Value& obj, std::string_view key) {
  for (auto& m : obj.members) {
    if (m.key == key) return &m.value;
  }
  return nullptr;
}

// Uses "、" as the separator, the list mark of the Chinese messages.
std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : "、") + n;
  return out;
}

// Leaves of the argument object under their dotted names.
base::Status flatten(const json::Value& obj, const std::string& prefix, int level,
                     std::map<std::string, const json::Value*>& leaves) {
  if (level > kMaxNesting) return base::Fail(argError("media_argument_nesting_exceeded", "参数嵌套层数过多"));
  for (const auto& m : obj.members) {
    std::string name = prefix.empty() ? m.key : prefix + "." + m.key;
    // A non-empty object recurses so its leaves get dotted names. An empty object, an array or a
    // scalar is itself a leaf, so {"a":{}} yields leaf "a". A repeated dotted name keeps the later
    // value.
    if (m.value.IsObject() && !m.value.members.empty()) {
      TX_TRY_STATUS(flatten(m.value, name, level + 1, leaves));
    } else {
      leaves[name] = &m.value;
    }
  }
  return {};
}

// The value as a message shows it: a string without quotes, true or false, a number as number
// text, anything else as compact JSON.
std::string plainText(const json::Value& v) {
  switch (v.type) {
    case json::Type::String:
      return v.text;
    case json::Type::Bool:
      return v.boolean ? "true" : "false";
    case json::Type::Number:
      // Readable numbers print through NumberText, so 1e2 shows as "100". Unreadable ones keep
      // their source text.
      if (auto d = NumberOf(v)) return NumberText(*d);
      return v.text;
    default:
      return json::Compact(v, false);
  }
}

// Compact JSON with every number as its 64-bit float, the form enumeration values are compared in.
std::string comparable(const json::Value& v) {
  // Rewriting numbers this way makes 1, 1.0 and 1e0 equal as enum values. Strings stay quoted, so
  // "1" and 1 still differ.
  if (v.IsNumber()) {
    if (auto d = NumberOf(v)) return json::FormatDouble(*d);
    return v.text;
  }
  if (v.IsArray() || v.IsObject()) {
    // Works on a copy, walking it with an explicit stack and rewriting each number's text in place
    // before one compact write.
    json::Value copy = v;
    std::vector<json::Value*> stack{&copy};
    while (!stack.empty()) {
      json::Value* cur = stack.back();
      stack.pop_back();
      if (cur->IsNumber()) {
        if (auto d = NumberOf(*cur)) cur->text = json::FormatDouble(*d);
      }
      for (auto& i : cur->items) stack.push_back(&i);
      for (auto& m : cur->members) stack.push_back(&m.value);
    }
    return json::Compact(copy, false);
  }
  return json::Compact(v, false);
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  // Counts runes by calling DecodeRune until pos reaches the end, one count per call. The length
  // limits below are checked in these units, not bytes.
  for (size_t pos = 0; pos < s.size(); ++n) (void)base::DecodeRune(s, pos);
  return n;
}

base::Status typeFailure(const Option& o, std::string_view kind) {
  return base::Fail(argError("media_argument_type_invalid", fmt::format("{} 需要{}", o.name, kind)));
}

base::Status validateValue(const Option& o, const std::string& tierID, const json::Value& v) {
  // A null value fails before any other check, whatever the option's type.
  if (v.IsNull()) return base::Fail(argError("media_argument_null", fmt::format("{} 不能为空", o.name)));
  if (!o.enumValues.empty()) {
    const std::string given = comparable(v);
    bool found = false;
    for (const auto& e : o.enumValues) found = found || comparable(e) == given;
    if (!found) {
      const std::string plain = plainText(v);
      std::vector<std::string> texts;
      // loose marks a value that matches a choice only once both are shown as plain text. Examples
      // are "5" given where the catalog lists 5, or the reverse; this is reported as a catalog
      // fault, not a wrong argument.
      bool loose = false;
      for (const auto& e : o.enumValues) {
        texts.push_back(plainText(e));
        loose = loose || texts.back() == plain;
      }
      if (loose) {
        return base::Fail(argError(
            "media_catalog_enum_type_mismatch",
            fmt::format("{} 这一档的 {} 声明成 {}，可选值却是另一种类型，暂时无法校验；这是能力目录本身的问题，不是你填错了",
                        tierID, o.name, o.type)));
      }
      // A one-choice enum gets the wording for a sole allowed value and a note that the tier
      // offers nothing else.
      const bool single = o.enumValues.size() == 1;
      return base::Fail(argError("media_argument_not_in_enum",
                                 fmt::format("{} 这一档的 {} {}：{}{}", tierID, o.name, single ? "只接受" : "接受以下之一",
                                             joinNames(texts), single ? "（这一档没有其它选择）" : "")));
    }
  }
  // Type checks run after the enum check. An option whose type is empty or "object" gets no type
  // check here.
  if (o.type == "array") {
    if (!v.IsArray()) return typeFailure(o, "一个列表");
  } else if (o.type == "string") {
    if (!v.IsString()) return typeFailure(o, "一段文字");
    const size_t n = runeCount(v.text);
    if (o.minLength && static_cast<int64_t>(n) < *o.minLength) {
      return base::Fail(argError("media_argument_too_short", fmt::format("{} 至少需要 {} 个字", o.name, *o.minLength)));
    }
    if (o.maxLength && static_cast<int64_t>(n) > *o.maxLength) {
      return base::Fail(argError("media_argument_too_long", fmt::format("{} 最多 {} 个字", o.name, *o.maxLength)));
    }
  } else if (o.type == "boolean") {
    if (!v.IsBool()) return typeFailure(o, "true 或 false");
  } else if (o.type == "number" || o.type == "integer") {
    auto d = NumberOf(v);
    if (!d) return typeFailure(o, "一个数字");
    // An integer must be whole and within the int64 range. 2.5 fails, and so does 2^63 itself,
    // because the upper bound is exclusive.
    if (o.type == "integer" && (std::trunc(*d) != *d || *d < -9223372036854775808.0 || *d >= 9223372036854775808.0)) {
      return typeFailure(o, "一个整数");
    }
    // The bounds apply to both number and integer types, and both values appear in the message
    // through NumberText.
    if (o.minimum && *d < *o.minimum) {
      return base::Fail(argError("media_argument_below_minimum", fmt::format("{} 不能小于 {}，这次给的是 {}", o.name,
                                                                             NumberText(*o.minimum), NumberText(*d))));
    }
    if (o.maximum && *d > *o.maximum) {
      return base::Fail(argError("media_argument_above_maximum", fmt::format("{} 不能大于 {}，这次给的是 {}", o.name,
                                                                             NumberText(*o.maximum), NumberText(*d))));
    }
  }
  return {};
}

}  // namespace

// Builds one nested object from dotted names, so {"a.b":1,"a.c":2} becomes {"a":{"b":1,"c":2}}.
// Because flat is a std::map, names are visited in byte order, which puts "a" before "a.b". Every
// piece of a name must be non-blank.
base::Expected<json::Value> ExpandArguments(const std::map<std::string, json::Value>& flat) {
  json::Value top = json::Value::Object({});
  for (const auto& [name, value] : flat) {
    const std::vector<std::string> pieces = splitDots(name);
    for (const auto& p : pieces) {
      if (base::IsBlank(p)) return base::Fail(argError("media_argument_name_invalid", "参数名 " + name + " 格式不对"));
    }
    json::Value* cur = &top;
    for (size_t i = 0; i + 1 < pieces.size(); ++i) {
      json::Value* next = member(*cur, pieces[i]);
      // A missing step on the path is created as an empty object, which later names can extend.
      if (next == nullptr) {
        cur->members.push_back({pieces[i], json::Value::Object({})});
        next = &cur->members.back().value;
      } else if (!next->IsObject()) {
        return base::Fail(argError("media_argument_conflict", "参数 " + name + " 与另一个同名参数冲突"));
      }
      cur = next;
    }
    // A member already present at the last piece is rejected rather than overwritten.
    if (member(*cur, pieces.back()) != nullptr) {
      return base::Fail(argError("media_argument_conflict", "参数 " + name + " 给了不止一次"));
    }
    cur->members.push_back({pieces.back(), value});
  }
  return top;
}

// Flattens the arguments to dotted leaves and checks each leaf against the option with the same
// dotted name. It then reports all missing required options at once, sorted by name. A non-object
// argument value yields no leaves, so only the required check applies. Leaves are visited in byte
// order, so the first failing leaf in that order is the one reported.
base::Status Tier::ValidateArguments(const json::Value& arguments) const {
  std::map<std::string, const platform::Option*> table;
  for (const auto& o : options) table[o.name] = &o;
  std::map<std::string, const json::Value*> leaves;
  if (arguments.IsObject()) TX_TRY_STATUS(flatten(arguments, "", 0, leaves));
  for (const auto& [name, value] : leaves) {
    auto it = table.find(name);
    // An unknown name fails, and the message lists the tier's offered names in sorted order.
    if (it == table.end()) {
      return base::Fail(argError("media_argument_not_offered", fmt::format("{} 这一档没有 {} 这个参数；它接受的是：{}", id,
                                                                           base::Quote(name), joinNames(OptionNames()))));
    }
    TX_TRY_STATUS(validateValue(*it->second, id, *value));
  }
  std::vector<std::string> missing;
  for (const auto& o : options) {
    // Required options are matched against leaf names as flatten produced them.
    if (o.required && !leaves.count(o.name)) missing.push_back(o.name);
  }
  if (!missing.empty()) {
    std::sort(missing.begin(), missing.end());
    return base::Fail(argError("media_argument_required_missing", fmt::format("{} 这一档还需要：{}", id, joinNames(missing))));
  }
  return {};
}

}  // namespace tarvinex::platform
