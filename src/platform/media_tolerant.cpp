/*
 * Lenient readers over parsed JSON values for the media service's data. They pick the first
 * non-null member among alternative names, look up names ignoring ASCII case, trim text, clamp
 * numbers into int64 and read string lists. Normalize rebuilds a value with every number passed
 * through NumberOf and NumberValue. Bytes returns a value's own source text when its offsets fit
 * the source, and otherwise a compact rewrite.
 */
#include "platform/media_tolerant.h"

#include <cmath>

#include "base/text.h"
#include "json/writer.h"
#include "platform/media_catalog.h"

namespace tarvinex::platform::tolerant {

// Names are tried in order and the first present, non-null member wins; any non-object gives
// nullptr.
const json::Value* Take(const json::Value& obj, std::initializer_list<std::string_view> names) {
  if (!obj.IsObject()) return nullptr;
  for (std::string_view n : names) {
    const json::Value* v = obj.Find(n);
    if (v != nullptr && !v->IsNull()) return v;
  }
  return nullptr;
}

const json::Value* FoldMember(const json::Value& obj, std::string_view name) {
  const json::Value* found = nullptr;
  for (const auto& m : obj.members) {
    // Keys that fold to the same name leave the last one found.
    if (base::EqualFoldASCII(m.key, name)) found = &m.value;
  }
  return found;
}

std::string Text(const json::Value* v) {
  if (v == nullptr || !v->IsString()) return {};
  return std::string(base::TrimSpace(v->text));
}

std::optional<bool> Bool(const json::Value* v) {
  if (v == nullptr || !v->IsBool()) return std::nullopt;
  return v->boolean;
}

std::optional<double> Number(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  return NumberOf(*v);
}

std::optional<int64_t> Integer(const json::Value* v) {
  auto d = Number(v);
  if (!d) return std::nullopt;
  // Truncation is toward zero, and values past the range clamp, e.g. 1e300 gives INT64_MAX.
  const double t = std::trunc(*d);
  // 2^63 is the first double past int64's range.
  if (t >= 9223372036854775808.0) return INT64_MAX;
  if (t < -9223372036854775808.0) return INT64_MIN;
  return static_cast<int64_t>(t);
}

std::vector<std::string> TextList(const json::Value* v) {
  std::vector<std::string> out;
  if (v == nullptr || !v->IsArray()) return out;
  for (const auto& item : v->items) {
    // One non-string item empties the whole list; blank items are dropped after trimming.
    if (!item.IsString()) return {};
  }
  for (const auto& item : v->items) {
    std::string_view t = base::TrimSpace(item.text);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::optional<json::Value> Normalize(const json::Value& v) {
  switch (v.type) {
    case json::Type::Number: {
      auto d = NumberOf(v);
      // A single unreadable number anywhere makes the whole value fail.
      if (!d) return std::nullopt;
      return NumberValue(*d);
    }
    case json::Type::Array: {
      std::vector<json::Value> items;
      for (const auto& i : v.items) {
        auto n = Normalize(i);
        if (!n) return std::nullopt;
        items.push_back(std::move(*n));
      }
      return json::Value::Array(std::move(items));
    }
    case json::Type::Object: {
      std::vector<json::Member> members;
      for (const auto& m : v.members) {
        auto n = Normalize(m.value);
        if (!n) return std::nullopt;
        members.push_back({m.key, std::move(*n)});
      }
      return json::Value::Object(std::move(members));
    }
    default:
      return v;
  }
}

std::string Bytes(const json::Value& v, std::string_view source) {
  // The offsets index into source, so the original spacing survives, e.g. {"a" :1}.
  if (v.end > v.begin && v.end <= source.size()) return std::string(source.substr(v.begin, v.end - v.begin));
  return json::Compact(v);
}

}  // namespace tarvinex::platform::tolerant
