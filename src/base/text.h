#pragma once
// Text helpers with Go's semantics: %q quoting, Unicode white space, UTF-8 decoding that treats
// every bad byte as one U+FFFD, and ASCII-only case folding.

#include <cstddef>
#include <string>
#include <string_view>

namespace tarvinex::base {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;

// Go's strconv.Quote: a double-quoted literal, printable runes kept, the rest escaped, invalid
// UTF-8 bytes as \xNN.
std::string Quote(std::string_view s);

// Go's unicode.IsSpace and an approximation of unicode.IsPrint (controls, format characters,
// separators other than U+0020, private use and unassigned planes are not printable).
bool IsSpaceRune(char32_t r);
bool IsPrintRune(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view TrimSpace(std::string_view s);
// True when s is empty or only white space.
bool IsBlank(std::string_view s);

bool ValidUTF8(std::string_view s);
// Decodes the rune at s[pos] and advances pos past it. An invalid or truncated sequence, an
// overlong form or a surrogate yields kRuneError and advances by one byte. pos must be < s.size().
char32_t DecodeRune(std::string_view s, size_t& pos);
// Appends the UTF-8 form of r; surrogates and values above kMaxRune append U+FFFD.
void AppendRune(std::string& out, char32_t r);

bool HasNul(std::string_view s);
bool EqualFoldASCII(std::string_view a, std::string_view b);
std::string ToLowerASCII(std::string_view s);

// The text Go prints for a system error number, e.g. "no such file or directory".
std::string ErrnoText(int err);

}  // namespace tarvinex::base
