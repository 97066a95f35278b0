/*
 * Computes SHA-256 through OpenSSL's EVP calls, whole or in pieces, checks digest and ID text, and
 * converts bytes to and from hex and base64. OpenSSL failures end the process through check;
 * decoding faults come back as Expected errors worded like Go's encoding/hex and encoding/base64,
 * with the offset of the bad input byte. Base64 decoding alternates a fast pass over whole groups
 * of valid characters with a per-character loop that handles padding, line breaks and faults.
 */
#include "base/digest.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "base/text.h"

namespace tarvinex::base {

namespace {

// SHA-256 through the default provider fails only when memory runs out; there is no sensible
// way to go on without it.
[[noreturn]] void digestFailed() {
  std::fputs("tarvinex: SHA-256 unavailable in OpenSSL\n", stderr);
  std::abort();
}

// EVP calls report success as 1; any other value ends the process.
void check(int ok) {
  if (ok != 1) digestFailed();
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
  Sha256Digest out;
  unsigned int len = 0;
  // SHA-256 fills all 32 bytes of the array, so the length written to len is not used.
  check(EVP_Digest(bytes.data(), bytes.size(), out.data(), &len, EVP_sha256(), nullptr));
  return out;
}

void Sha256Hasher::Free::operator()(void* ctx) const { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) digestFailed();
  check(EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_.get()), EVP_sha256(), nullptr));
}

void Sha256Hasher::Update(std::string_view bytes) {
  check(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_.get()), bytes.data(), bytes.size()));
}

Sha256Digest Sha256Hasher::Finish() {
  auto* ctx = static_cast<EVP_MD_CTX*>(ctx_.get());
  Sha256Digest out;
  unsigned int len = 0;
  check(EVP_DigestFinal_ex(ctx, out.data(), &len));
  // Re-initialising after the final step makes the next Update begin a new digest on the same
  // hasher.
  check(EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr));
  return out;
}

std::string DigestBytes(std::string_view bytes) { return "sha256:" + HexEncode(Sha256(bytes)); }

bool ValidSHA256(std::string_view text) {
  // 71 is the seven characters of "sha256:" plus 64 digits for 32 bytes; upper-case digits are
  // refused here although HexDecode accepts them.
  if (text.size() != 71 || !text.starts_with("sha256:")) return false;
  for (char c : text.substr(7)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool ValidRegisteredID(std::string_view id) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (id.empty() || id.size() > 128 || !alnum(id[0])) return false;
  for (char c : id.substr(1)) {
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Go's %#U of the byte as a rune: "U+0067 'g'".
Error invalidHexByte(char c) {
  // The byte is shown as the code point of the same value: 0xE9 gives "U+00E9" plus the quoted
  // character when IsPrintRune accepts it, a newline just "U+000A".
  auto r = static_cast<char32_t>(static_cast<unsigned char>(c));
  std::string text = fmt::format("encoding/hex: invalid byte: U+{:04X}", static_cast<uint32_t>(r));
  if (IsPrintRune(r)) {
    text += " '";
    AppendRune(text, r);
    text += "'";
  }
  return Error(std::move(text));
}

}  // namespace

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    out += kHexDigits[c >> 4];
    out += kHexDigits[c & 0xF];
  }
  return out;
}

std::string HexEncode(const Sha256Digest& digest) {
  return HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

Expected<std::string> HexDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 2);
  // j indexes the second digit of each pair; for "abc" the loop decodes "ab" and ends with j = 3,
  // leaving j - 1 = 2 as the unpaired character. Empty input decodes to an empty string.
  size_t j = 1;
  for (; j < text.size(); j += 2) {
    int a = hexValue(text[j - 1]);
    int b = hexValue(text[j]);
    // The first digit of a pair is checked first, so "gz" reports 'g'.
    if (a < 0) return Fail(invalidHexByte(text[j - 1]));
    if (b < 0) return Fail(invalidHexByte(text[j]));
    out += static_cast<char>((a << 4) | b);
  }
  // For "abc" the lone 'c' is valid and the odd length is reported; for "ab\n" the newline is
  // reported instead.
  if (text.size() % 2 == 1) {
    // An invalid byte is the earlier fault.
    if (hexValue(text[j - 1]) < 0) return Fail(invalidHexByte(text[j - 1]));
    return Fail("encoding/hex: odd length hex string");
  }
  return out;
}

namespace {

constexpr std::string_view kStdAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kURLAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, std::string_view alphabet, bool pad) {
  std::string out;
  // Four characters for each started group of three bytes: 5 bytes reserve 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += alphabet[v >> 18 & 0x3F];
    out += alphabet[v >> 12 & 0x3F];
    out += alphabet[v >> 6 & 0x3F];
    out += alphabet[v & 0x3F];
  }
  size_t remain = bytes.size() - i;
  if (remain == 0) return out;
  // For "f" (0x66) v is 0x660000, giving indices 25 and 32, "Zg", then "==" when padding is on.
  uint32_t v = at(i) << 16;
  if (remain == 2) v |= at(i + 1) << 8;
  out += alphabet[v >> 18 & 0x3F];
  out += alphabet[v >> 12 & 0x3F];
  if (remain == 2) {
    out += alphabet[v >> 6 & 0x3F];
    if (pad) out += '=';
  } else if (pad) {
    out += "==";
  }
  return out;
}

Error corruptInput(size_t offset) { return Errorf("illegal base64 data at input byte {}", offset); }

using DecodeMap = std::array<int8_t, 256>;

// Characters outside the alphabet, '=', CR and LF among them, map to -1, so the decoders find them
// by sign.
constexpr DecodeMap decodeMap(std::string_view alphabet) {
  DecodeMap map{};
  for (auto& v : map) v = -1;
  for (size_t k = 0; k < alphabet.size(); ++k) map[static_cast<unsigned char>(alphabet[k])] = static_cast<int8_t>(k);
  return map;
}

constexpr DecodeMap kStdMap = decodeMap(kStdAlphabet);
constexpr DecodeMap kURLMap = decodeMap(kURLAlphabet);

// Whole quanta of alphabet characters, eight and then four at a time, until a character that is
// not in the alphabet or the end: what the careful loop below would make of them, without its
// per-character decisions. Returns the bytes written; si moves past what was decoded.
size_t decodeRun(std::string_view src, const DecodeMap& map, size_t& si, char* dst) {
  const auto* s = reinterpret_cast<const unsigned char*>(src.data());
  const size_t n = src.size();
  size_t o = 0;
  for (; si + 8 <= n; si += 8, o += 6) {
    const unsigned char* c = s + si;
    const int32_t a = map[c[0]], b = map[c[1]], d = map[c[2]], e = map[c[3]];
    const int32_t f = map[c[4]], g = map[c[5]], h = map[c[6]], k = map[c[7]];
    // Any -1 makes the OR negative, so one test finds a bad character; the group is then left for
    // the four-wide loop.
    if ((a | b | d | e | f | g | h | k) < 0) break;
    const uint64_t v = static_cast<uint64_t>(a) << 42 | static_cast<uint64_t>(b) << 36 | static_cast<uint64_t>(d) << 30 |
                       static_cast<uint64_t>(e) << 24 | static_cast<uint64_t>(f) << 18 | static_cast<uint64_t>(g) << 12 |
                       static_cast<uint64_t>(h) << 6 | static_cast<uint64_t>(k);
    for (int j = 0; j < 6; ++j) dst[o + static_cast<size_t>(j)] = static_cast<char>(v >> (40 - 8 * j) & 0xFF);
  }
  // Four at a time, so the valid first half of a group of eight that stopped the loop above still
  // decodes here.
  for (; si + 4 <= n; si += 4, o += 3) {
    const unsigned char* c = s + si;
    const int32_t a = map[c[0]], b = map[c[1]], d = map[c[2]], e = map[c[3]];
    if ((a | b | d | e) < 0) break;
    const auto v = static_cast<uint32_t>(a << 18 | b << 12 | d << 6 | e);
    dst[o] = static_cast<char>(v >> 16);
    dst[o + 1] = static_cast<char>(v >> 8 & 0xFF);
    dst[o + 2] = static_cast<char>(v & 0xFF);
  }
  return o;
}

// Go's base64 decoder, quantum by quantum, with its error offsets, into dst (room for
// src.size() / 4 * 3 + 3 bytes). Trailing bits that do not fill a byte are ignored, as in Go's
// non-strict mode. Returns the bytes written, or the offset of the corrupt input in `bad`.
size_t decodeInto(std::string_view src, const DecodeMap& map, bool padded, char* dst, std::optional<size_t>& bad) {
  auto isNewline = [](char c) { return c == '\n' || c == '\r'; };
  size_t o = 0;
  size_t si = 0;
  while (true) {
    // Each pass decodes all clean groups it can, then builds one quantum by hand from whatever
    // stopped the run.
    o += decodeRun(src, map, si, dst + o);
    uint32_t quantum[4] = {0, 0, 0, 0};
    int dlen = 4;
    bool end = false;
    for (int j = 0; j < 4; ++j) {
      // With no pending character the input ended cleanly; one lone character never makes a byte,
      // and when padding is required any short group is corrupt at its start: "Zg" fails at 0.
      if (si == src.size()) {
        if (j == 0) return o;
        if (j == 1 || padded) {
          bad = si - static_cast<size_t>(j);
          return 0;
        }
        dlen = j;
        end = true;
        break;
      }
      char in = src[si++];
      if (int8_t v = map[static_cast<unsigned char>(in)]; v >= 0) {
        quantum[j] = static_cast<uint32_t>(v);
        continue;
      }
      if (isNewline(in)) {
        --j;
        continue;
      }
      // '=' is accepted only with padding and only in the third or fourth slot: "=" fails at 0,
      // "Z===" at 1.
      if (!padded || in != '=' || j < 2) {
        bad = si - 1;
        return 0;
      }
      if (j == 2) {
        // The second '=' of "==" must follow, newlines aside.
        while (si < src.size() && isNewline(src[si])) ++si;
        if (si == src.size()) {
          bad = src.size();
          return 0;
        }
        // For "Zg=a" this finds 'a' and reports offset 2, the first '='.
        if (src[si] != '=') {
          bad = si - 1;
          return 0;
        }
        ++si;
      }
      while (si < src.size() && isNewline(src[si])) ++si;
      // Padding must end the input, newlines aside: "Zg==Zg==" fails at 4.
      if (si < src.size()) {
        bad = si;
        return 0;
      }
      dlen = j;
      end = true;
      break;
    }
    // Empty slots are zero and dlen picks how many bytes are written: two characters give one
    // byte, three give two; leftover low bits are dropped.
    uint32_t v = quantum[0] << 18 | quantum[1] << 12 | quantum[2] << 6 | quantum[3];
    dst[o++] = static_cast<char>(v >> 16);
    if (dlen >= 3) dst[o++] = static_cast<char>(v >> 8 & 0xFF);
    if (dlen == 4) dst[o++] = static_cast<char>(v & 0xFF);
    if (end) return o;
  }
}

// Room is three bytes per four characters plus three for a final short group; on a fault
// decodeInto returns zero, so the string is left empty and only the offset is kept.
Expected<std::string> decode(std::string_view src, const DecodeMap& map, bool padded) {
  std::string out;
  std::optional<size_t> bad;
  // Written in place, without zeroing first; the string keeps what was decoded.
  out.resize_and_overwrite(src.size() / 4 * 3 + 3,
                           [&](char* dst, size_t) { return decodeInto(src, map, padded, dst, bad); });
  if (bad) return Fail(corruptInput(*bad));
  return out;
}

}  // namespace

std::string Base64Encode(std::string_view bytes) { return encode(bytes, kStdAlphabet, true); }
Expected<std::string> Base64Decode(std::string_view text) { return decode(text, kStdMap, true); }
std::string Base64URLEncode(std::string_view bytes) { return encode(bytes, kURLAlphabet, false); }
Expected<std::string> Base64URLDecode(std::string_view text) { return decode(text, kURLMap, false); }
Expected<std::string> Base64RawDecode(std::string_view text) { return decode(text, kStdMap, false); }

}  // namespace tarvinex::base
