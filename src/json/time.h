#pragma once
// Times in documents: RFC 3339 in UTC with up to nine fraction digits.

#include "base/time.h"
#include "json/bind.h"

namespace tarvinex::json {

template <>
struct Codec<base::Time> {
  static base::Status Decode(const Value& v, base::Time& out, DecodeState& st) {
    if (v.IsNull()) return {};
    if (!v.IsString()) return base::Fail(TypeError(st, v, "time"));
    TX_TRY(out, base::ParseRFC3339(v.text));
    return {};
  }
  static base::Status Encode(Writer& w, const base::Time& t) {
    // Four-digit years only, so every written time reads back.
    constexpr int64_t kYear10000 = 253402300800;
    if (t.Unix() >= kYear10000) return base::Fail(base::Error("Time.MarshalJSON: year outside of range [0,9999]"));
    w.String(base::FormatRFC3339Nano(t));
    return {};
  }
  static bool IsEmpty(const base::Time&) { return false; }
};

}  // namespace tarvinex::json
