/*
 * Table tests pin the text helpers to exact outputs. They cover Quote escapes, and TrimSpace over
 * Unicode spaces and broken sequences. They cover DecodeRune's rune and width for valid, overlong,
 * surrogate, out-of-range and truncated input, AppendRune round trips, and the ASCII and errno
 * helpers. Most failure messages print the input through Quote.
 */
#include "base/text.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace tarvinex::base {
namespace {

TEST(TextTest, QuoteMatchesGo) {
  struct Case {
    std::string in, want;
  };
  // Invalid bytes are escaped one at a time even when they start a plausible sequence, while an
  // encoded U+FFFD and printable non-ASCII runes are copied as they are.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {R"(a"b\c)", R"("a\"b\\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string("a\0b", 3), R"("a\x00b")"},
      {"\x1b[0m", R"("\x1b[0m")"},
      {"\x7f", R"("\x7f")"},
      {"\xff", R"("\xff")"},
      {"a\xc3", R"("a\xc3")"},
      {"\xc0\xaf", R"("\xc0\xaf")"},
      {"\xed\xa0\x80", R"("\xed\xa0\x80")"},
      {"caf\u00e9 \u65e5\u672c", "\"caf\u00e9 \u65e5\u672c\""},
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\""},
      {"\U0001F600", "\"\U0001F600\""},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      {"\u0085\u00a0\u00ad", R"("\u0085\u00a0\u00ad")"},
      {"\u200b\ufeff\u3000", R"("\u200b\ufeff\u3000")"},
      {"\U000E0001\U00100000", R"("\U000e0001\U00100000")"},
  };
  // The expected text is streamed on failure rather than Quote(c.in), since Quote itself is under
  // test.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.want;
}

TEST(TextTest, TrimSpaceUnicode) {
  struct Case {
    std::string in, want;
  };
  // The last three cases fail the backward scan because the nearest lead byte does not decode to a
  // rune ending at the string's end.
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r ", ""},
      {"  a b  ", "a b"},
      {"\u3000x\u3000", "x"},
      {"\u0085x\u0085", "x"},
      {"\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205fx\u205f", "x"},
      {"\u00e9\u2029", "\u00e9"},
      // Zero-width space and BOM are not white space.
      {"\u200bx\ufeff", "\u200bx\ufeff"},
      // Broken sequences stay, even when their bytes end like a space rune.
      {"x\xa0", "x\xa0"},
      {"x\x80\x80", "x\x80\x80"},
      {"\xc2 x \xc2", "\xc2 x \xc2"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << Quote(c.in);

  EXPECT_TRUE(IsBlank(""));
  EXPECT_TRUE(IsBlank(" \u3000\n"));
  EXPECT_FALSE(IsBlank(" . "));
}

TEST(TextTest, DecodeRuneRejectsWhatGoRejects) {
  struct Case {
    std::string in;
    char32_t rune;
    size_t width;
  };
  // Every bad sequence advances exactly one byte, so the caller resumes at the next byte.
  const Case cases[] = {
      {"a", 'a', 1},
      {"\xc3\xa9", 0xE9, 2},
      {"\xe2\x82\xac", 0x20AC, 3},
      {"\xf0\x9f\x98\x80", 0x1F600, 4},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4},
      {"\xef\xbf\xbd", kRuneError, 3},
      {"\xc0\x80", kRuneError, 1},              // overlong NUL
      {"\xc1\xbf", kRuneError, 1},              // overlong
      {"\xe0\x80\xaf", kRuneError, 1},          // overlong
      {"\xf0\x80\x80\xaf", kRuneError, 1},      // overlong
      {"\xed\xa0\x80", kRuneError, 1},          // surrogate
      {"\xed\xbf\xbf", kRuneError, 1},          // surrogate
      {"\xf4\x90\x80\x80", kRuneError, 1},      // above U+10FFFF
      {"\xf5\x80\x80\x80", kRuneError, 1},
      {"\xe2\x82", kRuneError, 1},              // truncated
      {"\xf0\x9f\x98", kRuneError, 1},          // truncated
      {"\x80", kRuneError, 1},
      {"\xe2\x28\xa1", kRuneError, 1},
      {"\xe2\x82\x28", kRuneError, 1},
  };
  for (const auto& c : cases) {
    size_t pos = 0;
    EXPECT_EQ(DecodeRune(c.in, pos), c.rune) << Quote(c.in);
    EXPECT_EQ(pos, c.width) << Quote(c.in);
    // ValidUTF8 fails only for a one-byte error; the width-3 kRuneError case is an encoded U+FFFD
    // and is valid.
    EXPECT_EQ(ValidUTF8(c.in), c.rune != kRuneError || c.width == 3) << Quote(c.in);
  }
  // Decoding goes on after a bad byte.
  std::string s = "\xe2\x82x";
  size_t pos = 0;
  // E2 82 is a truncated lead followed by a stray continuation byte: two one-byte errors, then 'x'
  // from the third byte.
  EXPECT_EQ(DecodeRune(s, pos), kRuneError);
  EXPECT_EQ(DecodeRune(s, pos), kRuneError);
  EXPECT_EQ(DecodeRune(s, pos), U'x');
  EXPECT_EQ(pos, 3u);
}

TEST(TextTest, AppendRuneRoundTripsAndReplacesInvalid) {
  // Values at each switch between encoding lengths must decode back to themselves and consume
  // every appended byte.
  for (char32_t r : {U'\0', U'a', U'\u07ff', U'\u0800', U'\uffff', U'\U00010000', U'\U0010ffff'}) {
    std::string s;
    AppendRune(s, r);
    size_t pos = 0;
    EXPECT_EQ(DecodeRune(s, pos), r);
    EXPECT_EQ(pos, s.size());
  }
  // Both surrogate ends and one past kMaxRune encode as U+FFFD's three bytes.
  for (char32_t r : {char32_t{0xD800}, char32_t{0xDFFF}, char32_t{0x110000}}) {
    std::string s;
    AppendRune(s, r);
    EXPECT_EQ(s, "\xef\xbf\xbd");
  }
}

TEST(TextTest, ASCIIHelpers) {
  EXPECT_TRUE(EqualFoldASCII("Content-Type", "content-TYPE"));
  EXPECT_FALSE(EqualFoldASCII("\u00c9", "\u00e9"));
  EXPECT_FALSE(EqualFoldASCII("ab", "abc"));
  // '[' and '{' differ only in the 0x20 bit, yet only A–Z are folded.
  EXPECT_FALSE(EqualFoldASCII("[", "{"));
  EXPECT_EQ(ToLowerASCII("\u00c0BC-Z"), "\u00c0bc-z");
  EXPECT_TRUE(HasNul(std::string("a\0", 2)));
  EXPECT_FALSE(HasNul("a"));
  // glibc's capitalised descriptions come back with the first letter lowered.
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EIO), "input/output error");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
}

}  // namespace
}  // namespace tarvinex::base
