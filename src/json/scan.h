#pragma once
// What the reader and the writers share: how far a run of text goes that needs no escaping, and
// the compact copy of valid JSON.

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace tarvinex::json {

// The end of the run of plain ASCII that starts at p: no quote, backslash, control character or
// byte from 0x80 on, and with `html` no <, > or &. Eight bytes a word at a time, then one by one.
inline size_t PlainEnd(std::string_view in, size_t p, bool html) {
  auto plain = [html](unsigned char d) {
    return d >= 0x20 && d < 0x80 && d != '"' && d != '\\' && !(html && (d == '<' || d == '>' || d == '&'));
  };
  if constexpr (std::endian::native == std::endian::little) {
    constexpr uint64_t ones = 0x0101010101010101;
    constexpr uint64_t high = 0x8080808080808080;
    // The top bit of each zero byte of x. A borrow can flag bytes only above the first zero byte,
    // so the lowest flag is exact; that is the only one looked at.
    auto zeroBytes = [](uint64_t x) { return (x - ones) & ~x; };
    for (; p + 8 <= in.size(); p += 8) {
      uint64_t w;
      std::memcpy(&w, in.data() + p, sizeof w);
      uint64_t hit = ((w - ones * 0x20) & ~w) | zeroBytes(w ^ (ones * '"')) | zeroBytes(w ^ (ones * '\\')) | w;
      if (html) hit |= zeroBytes(w ^ (ones * '<')) | zeroBytes(w ^ (ones * '>')) | zeroBytes(w ^ (ones * '&'));
      hit &= high;
      if (hit != 0) return p + static_cast<size_t>(std::countr_zero(hit) / 8);
    }
  }
  while (p < in.size() && plain(static_cast<unsigned char>(in[p]))) ++p;
  return p;
}

// CompactBytes appended to `out`, without a string of its own in between.
void AppendCompactBytes(std::string& out, std::string_view validJson, bool escapeHTML);

}  // namespace tarvinex::json
