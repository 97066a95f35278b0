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
//
// A record used by several translation units (a document, a spec) says TX_JSON_DECLARE(ActionRef);
// right after itself and TX_JSON_DEFINE(ActionRef); in one .cpp, so its tables and its members'
// codecs are compiled there only (see the end of this file).

#include <array>
#include <charconv>
#include <cstddef>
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
base::Error TypeError(const DecodeState& st, std::string_view what, std::string_view type);
base::Error TypeError(const DecodeState& st, const Value& v, std::string_view type);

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

// The type-erased form of a record: a decoder table (its name, and per declared member the name and
// the member's decoder) and an encoder table (per member the name, the emptiness test of a member
// left out when empty, and the encoder). One generic decoder and encoder (bind.cpp) walk these
// tables, so a record's codec is a few small functions per member, not one inlined tree per use;
// a record that is only written never compiles its decoder, and one only read never its encoder.
struct FieldDecoder {
  std::string_view name;
  base::Status (*decode)(const Value& v, void* record, DecodeState& st);
};
struct RecordDecoder {
  std::string_view typeName;  // kJsonName, or "object"
  const FieldDecoder* fields;
  size_t count;
};

struct FieldEncoder {
  std::string_view name;
  bool (*isEmpty)(const void* record);  // set for members left out when empty
  base::Status (*encode)(Writer& w, const void* record);
};
struct RecordEncoder {
  const FieldEncoder* fields;
  size_t count;
};

base::Status DecodeRecord(const Value& v, void* out, const RecordDecoder& rd, DecodeState& st);
base::Status EncodeRecord(Writer& w, const void* v, const RecordEncoder& re);

// Both tables of one record, as TX_JSON_DEFINE provides them.
struct RecordCodec {
  const RecordDecoder& decoder;
  const RecordEncoder& encoder;
};

// Tag of the TX_JSON_DECLARE lookup: its template argument brings the record's namespace into
// argument-dependent lookup, and unlike a pointer it never converts from a derived record to a base.
template <class R>
struct RecordTag {};

namespace detail {

// The declared members, evaluated once at compile time (not a call per use: sanitizer builds
// would otherwise emit JsonFields() and build the tuple on every member access).
template <class R>
inline constexpr auto kFieldTuple = R::JsonFields();

template <class R>
inline constexpr size_t kFieldCount = std::tuple_size_v<decltype(kFieldTuple<R>)>;

template <class R, auto Member>
base::Status decodeField(const Value& v, void* record, DecodeState& st) {
  return DecodeInto(v, static_cast<R*>(record)->*Member, st);
}

template <class R, auto Member>
base::Status encodeField(Writer& w, const void* record) {
  return EncodeTo(w, static_cast<const R*>(record)->*Member);
}

template <class R, auto Member>
bool isEmptyField(const void* record) {
  return IsEmptyValue(static_cast<const R*>(record)->*Member);
}

template <class R, size_t I>
constexpr FieldDecoder fieldDecoder() {
  constexpr auto f = std::get<I>(kFieldTuple<R>);
  return {f.name, &decodeField<R, f.member>};
}

template <class R, size_t I>
constexpr FieldEncoder fieldEncoder() {
  constexpr auto f = std::get<I>(kFieldTuple<R>);
  if constexpr (f.omitEmpty) {
    return {f.name, &isEmptyField<R, f.member>, &encodeField<R, f.member>};
  } else {
    return {f.name, nullptr, &encodeField<R, f.member>};
  }
}

template <class R, size_t... I>
constexpr std::array<FieldDecoder, sizeof...(I)> makeDecoders(std::index_sequence<I...>) {
  return {fieldDecoder<R, I>()...};
}

template <class R, size_t... I>
constexpr std::array<FieldEncoder, sizeof...(I)> makeEncoders(std::index_sequence<I...>) {
  return {fieldEncoder<R, I>()...};
}

template <class R>
constexpr std::string_view recordTypeName() {
  if constexpr (requires { R::kJsonName; }) {
    return R::kJsonName;
  } else {
    return "object";
  }
}

template <class R>
inline constexpr auto kDecoders = makeDecoders<R>(std::make_index_sequence<kFieldCount<R>>{});
template <class R>
inline constexpr RecordDecoder kDecoder{recordTypeName<R>(), kDecoders<R>.data(), kDecoders<R>.size()};

template <class R>
inline constexpr auto kEncoders = makeEncoders<R>(std::make_index_sequence<kFieldCount<R>>{});
template <class R>
inline constexpr RecordEncoder kEncoder{kEncoders<R>.data(), kEncoders<R>.size()};

template <class R>
concept DeclaredRecord = requires { JsonRecordCodec(RecordTag<R>{}); };

}  // namespace detail

// Both tables of R, built in this translation unit (what TX_JSON_DEFINE returns).
template <class R>
RecordCodec RecordCodecFor() {
  return {detail::kDecoder<R>, detail::kEncoder<R>};
}

// A record declared with TX_JSON_DECLARE uses the tables of the one .cpp that says TX_JSON_DEFINE;
// any other record builds the table it uses where it is used.
template <JsonRecord R>
struct Codec<R> {
  static base::Status Decode(const Value& v, R& out, DecodeState& st) {
    if constexpr (detail::DeclaredRecord<R>) {
      return DecodeRecord(v, &out, JsonRecordCodec(RecordTag<R>{}).decoder, st);
    } else {
      return DecodeRecord(v, &out, detail::kDecoder<R>, st);
    }
  }
  static base::Status Encode(Writer& w, const R& v) {
    if constexpr (detail::DeclaredRecord<R>) {
      return EncodeRecord(w, &v, JsonRecordCodec(RecordTag<R>{}).encoder);
    } else {
      return EncodeRecord(w, &v, detail::kEncoder<R>);
    }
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

// What may follow the one value of a strict document that was read up to `pos`: white space only.
base::Status RefuseTrailing(std::string_view bytes, size_t pos);

// The strict reader of user documents: exactly one value bound strictly; after it only white
// space. A second value that an empty record would accept (an empty object or null) gives
// "trailing JSON value"; any other second value gives the reader's own error for it.
template <class T>
base::Status DecodeStrict(std::string_view bytes, T& out) {
  size_t pos = 0;
  TX_TRY(Value v, Read(bytes, pos));
  TX_TRY_STATUS(Bind(v, out, bytes));
  return RefuseTrailing(bytes, pos);
}

template <class T>
base::Expected<std::string> Marshal(const T& v, WriteOptions opts = {}) {
  Writer w(opts);
  TX_TRY_STATUS(EncodeTo(w, v));
  return w.Take();
}

}  // namespace tarvinex::json

// A record's codec compiled once: TX_JSON_DECLARE(Record); right after the record in its header, in
// the record's namespace, and TX_JSON_DEFINE(Record); in one .cpp of its package, in the same
// namespace. Every translation unit that sees the declaration uses that one pair of tables.
#define TX_JSON_DECLARE(R) ::tarvinex::json::RecordCodec JsonRecordCodec(::tarvinex::json::RecordTag<R>)
#define TX_JSON_DEFINE(R)                                                                              \
  ::tarvinex::json::RecordCodec JsonRecordCodec(::tarvinex::json::RecordTag<R>) {                      \
    return ::tarvinex::json::RecordCodecFor<R>();                                                      \
  }                                                                                                    \
  static_assert(::tarvinex::json::JsonRecord<R>, "TX_JSON_DEFINE names a record with JsonFields()")
