#pragma once
// For tests: one member of a JSON document by a dotted path, as text to compare.

#include <string>
#include <string_view>

#include "json/value.h"
#include "json/writer.h"

namespace tarvinex::testsupport {

// The member at a dotted path ("voice.requirements.tier"; a number picks an item of a list:
// "diagnostics.0.code"): a string as itself, anything else as compact JSON with <, > and &
// literal; "<absent>" when there is none.
inline std::string JSONAt(const json::Value& doc, std::string_view path) {
  const json::Value* cur = &doc;
  size_t start = 0;
  while (cur != nullptr) {
    const size_t dot = path.find('.', start);
    const std::string key(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!key.empty() && key[0] >= '0' && key[0] <= '9' && cur->IsArray()) {
      const size_t i = std::stoul(key);
      cur = i < cur->items.size() ? &cur->items[i] : nullptr;
    } else {
      cur = cur->Find(key);
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (cur == nullptr) return "<absent>";
  return cur->IsString() ? cur->text : json::Compact(*cur, false);
}

}  // namespace tarvinex::testsupport
