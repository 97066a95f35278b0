/*
 * Implements UTF-8 decoding and encoding, plus the rune classification, quoting and trimming built
 * on them. DecodeRune is the shared step: Quote, TrimSpace and ValidUTF8 walk input with it. They
 * tell an invalid byte from a real U+FFFD by how far pos moved, one byte versus three. Quote asks
 * IsPrintRune whether to copy a rune's original bytes or escape it, and TrimSpace asks IsSpaceRune
 * at each end. The ASCII case helpers and ErrnoText stand apart and share only lowerASCII.
 */
#include "base/text.h"

#include <fmt/format.h>

#include <cstring>

namespace tarvinex::base {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

// Writes the low digits*4 bits of v as lowercase hex, most significant first; e.g. v=0x1b gives
// "1b" with digits=2 and "001b" with digits=4.
void appendHex(std::string& out, char32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Ranges of runes that Go's unicode.IsPrint rejects and that are cheap to list: format characters,
// separators other than U+0020, private use, noncharacters and the unassigned planes.
struct RuneRange {
  char32_t lo, hi;
};
// Must stay sorted by lo and non-overlapping, because IsPrintRune stops at the first range whose
// lo exceeds the rune.
constexpr RuneRange kNotPrintable[] = {
    {0x0000, 0x001F},   {0x007F, 0x00A0},   {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},
    {0x06DD, 0x06DD},   {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x1680, 0x1680},
    {0x180E, 0x180E},   {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},   {0x3000, 0x3000},
    {0xD800, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},   {0xFFF0, 0xFFFB},   {0xFFFE, 0xFFFF},
    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A},
    {0x40000, 0xE00FF}, {0xE01F0, 0x10FFFF},
};

}  // namespace

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

bool IsPrintRune(char32_t r) {
  if (r > kMaxRune) return false;
  // Every plane ends in two noncharacters.
  if ((r & 0xFFFE) == 0xFFFE) return false;
  // Walks the ascending ranges, and a rune below a range's lo lies in the gap before it and is
  // printable; e.g. 'A' (0x41) passes the first range, stops at the one starting 0x7F and returns
  // true.
  for (const auto& range : kNotPrintable) {
    if (r < range.lo) return true;
    if (r <= range.hi) return false;
  }
  return true;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = pos;
    char32_t r = DecodeRune(s, pos);
    // Only a one-byte kRuneError marks an invalid byte, escaped as \xNN; a three-byte one is a
    // literal U+FFFD and falls through to be copied as printable.
    if (r == kRuneError && pos - start == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[start]), 2);
      continue;
    }
    // Quote and backslash are printable, so they must be escaped here before the IsPrintRune
    // branch would copy them unchanged.
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
      continue;
    }
    if (IsPrintRune(r)) {
      out.append(s.substr(start, pos - start));
      continue;
    }
    switch (r) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (r < ' ' || r == 0x7F) {
          out += "\\x";
          appendHex(out, r, 2);
        } else if (r < 0x10000) {
          out += "\\u";
          appendHex(out, r, 4);
        } else {
          out += "\\U";
          appendHex(out, r, 8);
        }
    }
  }
  out += '"';
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  // Stops at the first rune that is not a space; an invalid byte decodes to kRuneError and so
  // counts as a non-space.
  while (begin < s.size()) {
    size_t next = begin;
    if (!IsSpaceRune(DecodeRune(s, next))) break;
    begin = next;
  }
  size_t end = s.size();
  while (end > begin) {
    // The last rune starts at the nearest byte that is not a continuation byte; white space runes
    // are at most three bytes long.
    size_t width = 0;
    // Steps back over continuation bytes to a candidate lead byte, and trims only when DecodeRune
    // started there lands exactly on end. E.g. for "x\xa0" the lead is 'x', which ends one byte
    // early, so nothing is trimmed.
    for (size_t w = 1; w <= 3 && w <= end - begin; ++w) {
      size_t pos = end - w;
      if (isContinuation(static_cast<unsigned char>(s[pos]))) continue;
      char32_t r = DecodeRune(s, pos);
      if (pos == end && IsSpaceRune(r)) width = w;
      break;
    }
    if (width == 0) break;
    end -= width;
  }
  return s.substr(begin, end - begin);
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// Each accepted lead byte sets the length n and the allowed range lo..hi of the second byte, which
// is what rejects overlong forms, surrogates and values above U+10FFFF; C0, C1 and F5 and above
// reach the else branch.
char32_t DecodeRune(std::string_view s, size_t& pos) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c0 = at(pos);
  if (c0 < 0x80) {
    ++pos;
    return c0;
  }
  size_t n;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    n = 2;
  } else if (c0 >= 0xE0 && c0 <= 0xEF) {
    n = 3;
    if (c0 == 0xE0) lo = 0xA0;  // overlong
    if (c0 == 0xED) hi = 0x9F;  // surrogates
  } else if (c0 >= 0xF0 && c0 <= 0xF4) {
    n = 4;
    if (c0 == 0xF0) lo = 0x90;  // overlong
    if (c0 == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    ++pos;
    return kRuneError;
  }
  if (s.size() - pos < n) {
    ++pos;
    return kRuneError;
  }
  unsigned char c1 = at(pos + 1);
  if (c1 < lo || c1 > hi) {
    ++pos;
    return kRuneError;
  }
  // Keeps the payload bits of the lead byte (mask 0x1F, 0x0F or 0x07 for n = 2, 3, 4); e.g. C3 A9
  // gives (0x03 << 6) | 0x29 = 0xE9.
  char32_t r = c0 & (0xFF >> (n + 1));
  r = (r << 6) | (c1 & 0x3F);
  // Bytes after the second only need to be continuation bytes, since the second-byte range already
  // excluded every out-of-range value.
  for (size_t i = 2; i < n; ++i) {
    unsigned char c = at(pos + i);
    if (!isContinuation(c)) {
      ++pos;
      return kRuneError;
    }
    r = (r << 6) | (c & 0x3F);
  }
  pos += n;
  return r;
}

bool ValidUTF8(std::string_view s) {
  size_t pos = 0;
  while (pos < s.size()) {
    if (static_cast<unsigned char>(s[pos]) < 0x80) {
      ++pos;
      continue;
    }
    size_t start = pos;
    // A kRuneError that consumed three bytes is an encoded U+FFFD and stays valid.
    if (DecodeRune(s, pos) == kRuneError && pos - start == 1) return false;
  }
  return true;
}

void AppendRune(std::string& out, char32_t r) {
  // Bad values become U+FFFD before a length is chosen, so the four-byte branch only sees values
  // up to kMaxRune; e.g. 0x20AC takes the three-byte branch and appends E2 82 AC.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

namespace {
char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }
}  // namespace

// Bytes outside A–Z compare exactly, so non-ASCII letters in different case never match.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lowerASCII(a[i]) != lowerASCII(b[i])) return false;
  }
  return true;
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerASCII(c);
  return out;
}

std::string ErrnoText(int err) {
  // strerrordesc_np gives the untranslated glibc text, and null for a number it does not know.
  const char* desc = strerrordesc_np(err);
  if (desc == nullptr) return fmt::format("errno {}", err);
  std::string text(desc);
  // glibc capitalises the first word ("No such file"); Go does not, except for acronyms.
  if (text.size() > 1 && text[0] >= 'A' && text[0] <= 'Z' && text[1] >= 'a' && text[1] <= 'z') text[0] = lowerASCII(text[0]);
  return text;
}

}  // namespace tarvinex::base
