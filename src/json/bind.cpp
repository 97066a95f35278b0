/*
 * Walks the per-record tables that bind.h builds. DecodeRecord matches each member of a JSON
 * object to a declared field and calls that field's decoder, extending st.path so that nested type
 * errors name the full dotted path. EncodeRecord writes declared fields in table order and skips
 * those whose emptiness test holds. TypeError builds the shared error text, and RefuseTrailing
 * sorts whatever follows a strict document's single value into an error.
 */
#include "json/bind.h"

namespace tarvinex::json {
namespace {

// The member `key` names: the first declared with exactly that name, else the first whose name
// matches ASCII case-insensitively.
const FieldDecoder* findField(const RecordDecoder& rd, std::string_view key) {
  // The exact pass runs over every field before any case-folded match, so a later field with the
  // exact name wins over an earlier one that only folds equal.
  for (size_t i = 0; i < rd.count; i++) {
    if (rd.fields[i].name == key) return &rd.fields[i];
  }
  for (size_t i = 0; i < rd.count; i++) {
    if (base::EqualFoldASCII(rd.fields[i].name, key)) return &rd.fields[i];
  }
  return nullptr;
}

base::Error unknownField(std::string_view key) {
  return base::Errorf("json: unknown field {}", base::Quote(key)).WithCode("json_unknown_field");
}

}  // namespace

base::Error TypeError(const DecodeState& st, std::string_view what, std::string_view type) {
  // With rootName Outer and path items.count the location reads Outer.items.count; an empty path
  // gives just Outer.
  std::string where = std::string(st.rootName.empty() ? "value" : st.rootName);
  if (!st.path.empty()) where += "." + st.path;
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type))
      .WithCode("json_type");
}

base::Error TypeError(const DecodeState& st, const Value& v, std::string_view type) {
  if (v.type == Type::Number) return TypeError(st, "number " + v.text, type);
  return TypeError(st, KindName(v.type), type);
}

base::Status DecodeRecord(const Value& v, void* out, const RecordDecoder& rd, DecodeState& st) {
  // Null leaves the record as it was rather than resetting its members.
  if (v.IsNull()) return {};
  if (!v.IsObject()) return base::Fail(TypeError(st, v, rd.typeName));
  for (const auto& m : v.members) {
    const FieldDecoder* f = findField(rd, m.key);
    if (f == nullptr) {
      if (st.strict) return base::Fail(unknownField(m.key));
      continue;
    }
    // The member's path is appended and cut back, so the path's buffer is reused.
    const size_t saved = st.path.size();
    if (saved != 0) st.path += '.';
    st.path += m.key;
    auto s = f->decode(m.value, out, st);
    st.path.resize(saved);
    if (!s) return s;
  }
  return {};
}

base::Status EncodeRecord(Writer& w, const void* v, const RecordEncoder& re) {
  w.BeginObject();
  for (size_t i = 0; i < re.count; i++) {
    const FieldEncoder& f = re.fields[i];
    // Only OptField members carry an isEmpty test, so every Field member is always written.
    if (f.isEmpty != nullptr && f.isEmpty(v)) continue;
    w.Key(f.name);
    TX_TRY_STATUS(f.encode(w, v));
  }
  w.EndObject();
  return {};
}

base::Status RefuseTrailing(std::string_view bytes, size_t pos) {
  if (AtEnd(bytes, pos)) return {};
  TX_TRY(Value second, Read(bytes, pos));
  // A null or an empty object would bind to any record without error, so it gets its own
  // trailing-value error instead of a binding error.
  if (second.IsNull() || (second.IsObject() && second.members.empty())) {
    return base::Fail(base::Error(kTrailingValue).WithCode("json_trailing"));
  }
  if (second.IsObject()) return base::Fail(unknownField(second.members.front().key));
  DecodeState st{.source = bytes, .strict = true, .rootName = "value", .path = {}};
  return base::Fail(TypeError(st, second, "object"));
}

}  // namespace tarvinex::json
