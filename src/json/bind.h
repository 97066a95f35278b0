#pragma once
// Strict record binding. A record declares its members once:
//
//   struct ActionRef {
//     std::string id;
//     std::string version;
//     static constexpr std::string_view kJsonName = "ActionRef";
//     static constexpr auto JsonFields() {
//       return std::make_tuple(json::Field("id", &ActionRef::id), json::Field("version", &ActionRef::version));
//     }
//   };
//
// and one generic decoder and encoder serve every record. Member names match exactly first, then
// ASCII case-insensitively; unknown members are refused (in strict mode) at every level except
// raw values, json::Value and maps; null leaves a field empty; integer fields take only integer
// literals in range. A type that needs its own form specialises json::Codec<T>.

#include <charconv>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "json/reader.h"
#include "json/value.h"
#include "json/writer.h"

namespace tarvinex::json {

// Raw JSON kept as the bytes given (a spec's inputs, a schema). Empty means absent.
struct Raw {
  std::string bytes;
  bool operator==(const Raw&) const = default;
};

struct DecodeState {
  std::string_view source;   // the bytes the values were read from (for raw members)
  bool strict = true;        // refuse members that a record does not define
  std::string_view rootName; // record name used in type errors
  std::string path;          // dotted path of the member being decoded
};

template <class R, class M>
struct FieldDef {
  std::string_view name;
  M R::*member;
  bool omitEmpty;
};

template <class R, class M>
constexpr FieldDef<R, M> Field(std::string_view name, M R::*member) {
  return {name, member, false};
}
// Left out of the JSON when empty (empty text, false, 0, empty list or map, absent optional).
template <class R, class M>
constexpr FieldDef<R, M> OptField(std::string_view name, M R::*member) {
  return {name, member, true};
}

template <class T>
concept JsonRecord = requires { T::JsonFields(); };

template <class T, class Enable = void>
struct Codec;

// "json: cannot unmarshal string into field Spec.metadata.id of type int64"
inline base::Error TypeError(const DecodeState& st, std::string_view what, std::string_view type) {
  std::string where = std::string(st.rootName.empty() ? "value" : st.rootName);
  if (!st.path.empty()) where += "." + st.path;
  return base::Error(fmt::format("json: cannot unmarshal {} into field {} of type {}", what, where, type))
      .WithCode("json_type");
}

inline base::Error TypeError(const DecodeState& st, const Value& v, std::string_view type) {
  if (v.type == Type::Number) return TypeError(st, "number " + v.text, type);
  return TypeError(st, KindName(v.type), type);
}

template <class T>
base::Status DecodeInto(const Value& v, T& out, DecodeState& st) {
  return Codec<T>::Decode(v, out, st);
}

template <class T>
base::Status EncodeTo(Writer& w, const T& v) {
  return Codec<T>::Encode(w, v);
}

template <class T>
bool IsEmptyValue(const T& v) {
  if constexpr (requires { Codec<T>::IsEmpty(v); }) {
    return Codec<T>::IsEmpty(v);
  } else {
    return false;
  }
}

template <>
struct Codec<std::string> {
  static base::Status Decode(const Value& v, std::string& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsString()) return base::Fail(TypeError(st, v, "string"));
    out = v.text;
    return {};
  }
  static base::Status Encode(Writer& w, const std::string& v) {
    w.String(v);
    return {};
  }
  static bool IsEmpty(const std::string& v) { return v.empty(); }
};

template <>
struct Codec<bool> {
  static base::Status Decode(const Value& v, bool& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsBool()) return base::Fail(TypeError(st, v, "bool"));
    out = v.boolean;
    return {};
  }
  static base::Status Encode(Writer& w, bool v) {
    w.Bool(v);
    return {};
  }
  static bool IsEmpty(bool v) { return !v; }
};

template <class T>
constexpr std::string_view IntTypeName() {
  if constexpr (std::is_same_v<T, int64_t>) return "int64";
  if constexpr (std::is_same_v<T, int32_t>) return "int32";
  if constexpr (std::is_same_v<T, uint64_t>) return "uint64";
  if constexpr (std::is_same_v<T, uint32_t>) return "uint32";
  if constexpr (std::is_same_v<T, int16_t>) return "int16";
  if constexpr (std::is_same_v<T, uint16_t>) return "uint16";
  if constexpr (std::is_same_v<T, int8_t>) return "int8";
  if constexpr (std::is_same_v<T, uint8_t>) return "uint8";
  return "int";
}

template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static base::Status Decode(const Value& v, T& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsNumber()) return base::Fail(TypeError(st, v, IntTypeName<T>()));
    T n{};
    const char* b = v.text.data();
    const char* e = b + v.text.size();
    auto r = std::from_chars(b, e, n);
    if (r.ec != std::errc() || r.ptr != e) return base::Fail(TypeError(st, v, IntTypeName<T>()));
    out = n;
    return {};
  }
  static base::Status Encode(Writer& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.Int(static_cast<int64_t>(v));
    } else {
      w.Uint(static_cast<uint64_t>(v));
    }
    return {};
  }
  static bool IsEmpty(T v) { return v == 0; }
};

template <>
struct Codec<double> {
  static base::Status Decode(const Value& v, double& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsNumber()) return base::Fail(TypeError(st, v, "float64"));
    double d = 0;
    auto r = std::from_chars(v.text.data(), v.text.data() + v.text.size(), d);
    if (r.ec != std::errc() || std::isinf(d)) return base::Fail(TypeError(st, v, "float64"));
    out = d;
    return {};
  }
  static base::Status Encode(Writer& w, double v) { return w.Double(v); }
  static bool IsEmpty(double v) { return v == 0; }
};

template <>
struct Codec<Value> {
  static base::Status Decode(const Value& v, Value& out, DecodeState&) {
    out = v;
    return {};
  }
  static base::Status Encode(Writer& w, const Value& v) {
    WriteValue(w, v);
    return {};
  }
  static bool IsEmpty(const Value& v) { return v.IsNull(); }
};

template <>
struct Codec<Raw> {
  static base::Status Decode(const Value& v, Raw& out, DecodeState& st) {
    if (v.end > v.begin && v.end <= st.source.size()) {
      out.bytes.assign(st.source.substr(v.begin, v.end - v.begin));
    } else {
      out.bytes = Compact(v);
    }
    return {};
  }
  // Raw bytes are written compact; a raw value that is not valid JSON cannot be written.
  static base::Status Encode(Writer& w, const Raw& v) {
    if (v.bytes.empty()) {
      w.Null();
      return {};
    }
    TX_TRY_STATUS(Parse(v.bytes));
    w.Raw(v.bytes);
    return {};
  }
  static bool IsEmpty(const Raw& v) { return v.bytes.empty(); }
};

template <class T>
struct Codec<std::optional<T>> {
  static base::Status Decode(const Value& v, std::optional<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.reset();
      return {};
    }
    if (!out) out.emplace();
    return DecodeInto(v, *out, st);
  }
  static base::Status Encode(Writer& w, const std::optional<T>& v) {
    if (!v) {
      w.Null();
      return {};
    }
    return EncodeTo(w, *v);
  }
  static bool IsEmpty(const std::optional<T>& v) { return !v.has_value(); }
};

template <class T>
struct Codec<std::vector<T>> {
  static base::Status Decode(const Value& v, std::vector<T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsArray()) return base::Fail(TypeError(st, v, "array"));
    out.clear();
    out.reserve(v.items.size());
    for (const auto& item : v.items) {
      out.emplace_back();
      TX_TRY_STATUS(DecodeInto(item, out.back(), st));
    }
    return {};
  }
  static base::Status Encode(Writer& w, const std::vector<T>& v) {
    w.BeginArray();
    for (const auto& item : v) TX_TRY_STATUS(EncodeTo(w, item));
    w.EndArray();
    return {};
  }
  static bool IsEmpty(const std::vector<T>& v) { return v.empty(); }
};

template <class T>
struct Codec<std::map<std::string, T>> {
  static base::Status Decode(const Value& v, std::map<std::string, T>& out, DecodeState& st) {
    if (v.IsNull()) {
      out.clear();
      return {};
    }
    if (!v.IsObject()) return base::Fail(TypeError(st, v, "object"));
    for (const auto& m : v.members) {
      T item{};
      std::string saved = st.path;
      st.path += st.path.empty() ? m.key : "." + m.key;
      auto s = DecodeInto(m.value, item, st);
      st.path = std::move(saved);
      if (!s) return s;
      out[m.key] = std::move(item);
    }
    return {};
  }
  static base::Status Encode(Writer& w, const std::map<std::string, T>& v) {
    w.BeginObject();
    for (const auto& [k, item] : v) {
      w.Key(k);
      TX_TRY_STATUS(EncodeTo(w, item));
    }
    w.EndObject();
    return {};
  }
  static bool IsEmpty(const std::map<std::string, T>& v) { return v.empty(); }
};

template <JsonRecord R>
struct Codec<R> {
  static base::Status Decode(const Value& v, R& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsObject()) return base::Fail(TypeError(st, v, TypeName()));
    constexpr auto fields = R::JsonFields();
    for (const auto& m : v.members) {
      bool found = false;
      base::Status result;
      auto tryField = [&](bool exact) {
        std::apply(
            [&](const auto&... f) {
              (void)((!found && Matches(f.name, m.key, exact) &&
                      (found = true, result = DecodeMember(m, out.*(f.member), st), true)) ||
                     ...);
            },
            fields);
      };
      tryField(true);
      if (!found) tryField(false);
      if (!found) {
        if (st.strict) return base::Fail(base::Errorf("json: unknown field {}", base::Quote(m.key)).WithCode("json_unknown_field"));
        continue;
      }
      if (!result) return result;
    }
    return {};
  }

  static base::Status Encode(Writer& w, const R& v) {
    w.BeginObject();
    base::Status result;
    std::apply(
        [&](const auto&... f) {
          (void)((result = EncodeMember(w, f, v.*(f.member)), bool(result)) && ...);
        },
        R::JsonFields());
    if (!result) return result;
    w.EndObject();
    return {};
  }

 private:
  static std::string_view TypeName() {
    if constexpr (requires { R::kJsonName; }) {
      return R::kJsonName;
    } else {
      return "object";
    }
  }
  static bool Matches(std::string_view name, std::string_view key, bool exact) {
    return exact ? name == key : base::EqualFoldASCII(name, key);
  }
  template <class M>
  static base::Status DecodeMember(const Member& m, M& target, DecodeState& st) {
    std::string saved = st.path;
    st.path += st.path.empty() ? m.key : "." + m.key;
    auto s = DecodeInto(m.value, target, st);
    st.path = std::move(saved);
    return s;
  }
  template <class F, class M>
  static base::Status EncodeMember(Writer& w, const F& f, const M& value) {
    if (f.omitEmpty && IsEmptyValue(value)) return {};
    w.Key(f.name);
    return EncodeTo(w, value);
  }
};

struct DecodeOptions {
  bool strict = true;
};

template <class T>
std::string_view RootName() {
  if constexpr (requires { T::kJsonName; }) {
    return T::kJsonName;
  } else {
    return "value";
  }
}

// Binds an already parsed value; `source` is the text it was read from (for raw members).
template <class T>
base::Status Bind(const Value& v, T& out, std::string_view source = {}, DecodeOptions opts = {}) {
  DecodeState st{.source = source, .strict = opts.strict, .rootName = RootName<T>(), .path = {}};
  return DecodeInto(v, out, st);
}

// One document that fills the whole input.
template <class T>
base::Status Unmarshal(std::string_view bytes, T& out, DecodeOptions opts = {}) {
  TX_TRY(Value v, Parse(bytes));
  return Bind(v, out, bytes, opts);
}

inline constexpr const char* kTrailingValue = "trailing JSON value";

// The strict reader of user documents: exactly one value bound strictly; after it only white
// space. A second value that an empty record would accept (an empty object or null) gives
// "trailing JSON value"; any other second value gives the reader's own error for it.
template <class T>
base::Status DecodeStrict(std::string_view bytes, T& out) {
  size_t pos = 0;
  TX_TRY(Value v, Read(bytes, pos));
  TX_TRY_STATUS(Bind(v, out, bytes));
  if (AtEnd(bytes, pos)) return {};
  TX_TRY(Value second, Read(bytes, pos));
  if (second.IsNull() || (second.IsObject() && second.members.empty())) {
    return base::Fail(base::Error(kTrailingValue).WithCode("json_trailing"));
  }
  if (second.IsObject()) {
    return base::Fail(base::Errorf("json: unknown field {}", base::Quote(second.members.front().key)).WithCode("json_unknown_field"));
  }
  DecodeState st{.source = bytes, .strict = true, .rootName = "value", .path = {}};
  return base::Fail(TypeError(st, second, "object"));
}

template <class T>
base::Expected<std::string> Marshal(const T& v, WriteOptions opts = {}) {
  Writer w(opts);
  TX_TRY_STATUS(EncodeTo(w, v));
  return w.Take();
}

}  // namespace tarvinex::json
