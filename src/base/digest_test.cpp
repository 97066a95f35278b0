/*
 * Checks the digest and encoding code against outside references: SHA-256 against the sha256sum
 * tool, hex and base64 against known vectors and Go's error texts, round trips of random bytes,
 * line breaks and bad characters at every position of a long text, and the size and spread of
 * RandomBytes output.
 */
#include "base/digest.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

#include "base/random.h"

namespace tarvinex::base {
namespace {

// The digest sha256sum prints for the bytes, through a temporary file.
std::string sha256sum(const std::string& bytes) {
  // The bytes go to a temporary file hashed by the sha256sum command; any failure returns an empty
  // string, which the caller's size check catches.
  std::string path = ::testing::TempDir() + "/digest_test_XXXXXX";
  int fd = mkstemp(path.data());
  if (fd < 0) return "";
  close(fd);
  std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  std::string cmd = "sha256sum '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return "";
  char line[128] = {};
  // The first 64 characters of the output line are the hex digest; the file name follows.
  std::string out = fgets(line, sizeof(line), p) != nullptr ? std::string(line, 64) : "";
  pclose(p);
  std::remove(path.c_str());
  return out;
}

TEST(DigestTest, Sha256MatchesSha256sum) {
  std::string big;
  // 300000 bytes of a fixed pattern span many 64-byte SHA-256 blocks.
  for (int i = 0; i < 300'000; ++i) big += static_cast<char>(i * 7 % 251);
  // The empty input and a string holding a NUL byte check that lengths, not terminators, are used.
  const std::string inputs[] = {"", "abc", std::string("\0\xff\n", 3), big};
  for (const auto& in : inputs) {
    std::string want = sha256sum(in);
    ASSERT_EQ(want.size(), 64u);
    EXPECT_EQ(HexEncode(Sha256(in)), want) << in.size();

    // In uneven pieces, twice: Finish starts a fresh digest.
    Sha256Hasher h;
    for (int round = 0; round < 2; ++round) {
      // Pieces of 4097 bytes never line up with the 64-byte block size; the empty input gives no
      // Update at all.
      for (size_t pos = 0; pos < in.size(); pos += 4097) h.Update(std::string_view(in).substr(pos, 4097));
      EXPECT_EQ(HexEncode(h.Finish()), want) << in.size();
    }
  }
}

TEST(DigestTest, HexRoundTripAndErrors) {
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  std::string hex = HexEncode(all);
  // Bytes 0 to 3 and 0xFE, 0xFF check digit order and the top of the range.
  EXPECT_EQ(hex.substr(0, 8), "00010203");
  EXPECT_EQ(hex.substr(hex.size() - 4), "feff");
  EXPECT_EQ(HexDecode(hex).value(), all);
  // Upper-case digits decode too, though HexEncode writes only lower case.
  EXPECT_EQ(HexDecode("DEADbeef").value(), "\xde\xad\xbe\xef");

  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"abc", "encoding/hex: odd length hex string"},
      {"ab\n", "encoding/hex: invalid byte: U+000A"},
      {"\xe9" "0", "encoding/hex: invalid byte: U+00E9 '\u00e9'"},
  };
  // Each case expects the exact text; a non-printing byte such as the newline gets no quoted
  // character.
  for (const auto& c : cases) {
    auto got = HexDecode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want);
  }
}

TEST(DigestTest, Base64Vectors) {
  struct Case {
    std::string in, std, url;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff", "+/8=", "-_8"},
  };
  // Each vector is checked both ways for both encodings; the URL forms carry no padding.
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.in), c.std);
    EXPECT_EQ(Base64URLEncode(c.in), c.url);
    EXPECT_EQ(Base64Decode(c.std).value(), c.in) << c.std;
    EXPECT_EQ(Base64URLDecode(c.url).value(), c.in) << c.url;
  }
  // 1000 bytes, one more than a multiple of three, leave a short final group in the round trip.
  auto random = RandomBytes(1000);
  ASSERT_TRUE(random.has_value());
  EXPECT_EQ(Base64Decode(Base64Encode(*random)).value(), *random);
  EXPECT_EQ(Base64URLDecode(Base64URLEncode(*random)).value(), *random);
  // Line breaks are skipped, as Go does.
  EXPECT_EQ(Base64Decode("Zm9v\r\nYmFy\n").value(), "foobar");
}

TEST(DigestTest, Base64RawStandardAlphabet) {
  struct Case {
    std::string in;
    std::optional<std::string> want;  // nothing: refused
  };
  const Case cases[] = {
      {"", ""},          {"Zg", "f"},        {"Zm8", "fo"},  {"Zm9vYmFy", "foobar"}, {"+/8", "\xfb\xff"},
      {"Zm9v\nYg", "foob"}, {"Zg==", std::nullopt}, {"Zm8=", std::nullopt}, {"-_8", std::nullopt},
      {"Z", std::nullopt}, {"Zm9vY", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = Base64RawDecode(c.in);
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.in;
    if (c.want) {
      EXPECT_EQ(*got, *c.want) << c.in;
    }
  }
  // 1001 bytes leave two in the last group, so the stripped text ends in a three-character
  // quantum.
  auto random = RandomBytes(1001);
  ASSERT_TRUE(random.has_value());
  std::string text = Base64Encode(*random);
  while (!text.empty() && text.back() == '=') text.pop_back();
  EXPECT_EQ(Base64RawDecode(text).value(), *random);
}

// Inputs long enough for whole runs of quanta: line breaks anywhere change nothing, and a
// character outside the alphabet is reported at its own offset wherever it stands.
TEST(DigestTest, Base64LongInputs) {
  auto random = RandomBytes(1000);
  ASSERT_TRUE(random.has_value());
  // Lengths 0 to 40 cover each leftover of 0, 1 or 2 bytes behind fast runs of eight and four
  // characters.
  for (size_t n = 0; n <= 40; ++n) {
    const std::string bytes = random->substr(0, n);
    const std::string padded = Base64Encode(bytes);
    std::string raw = padded;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Base64Decode(padded).value(), bytes) << padded;
    EXPECT_EQ(Base64RawDecode(raw).value(), bytes) << raw;
    EXPECT_EQ(Base64URLDecode(Base64URLEncode(bytes)).value(), bytes);
  }
  EXPECT_EQ(Base64Decode(Base64Encode(*random)).value(), *random);
  const std::string bytes = random->substr(0, 36);
  const std::string text = Base64Encode(bytes);  // 48 characters, no padding
  // CR LF is inserted at each position from before the first character to after the last,
  // including inside a group of eight.
  for (size_t k = 0; k <= text.size(); ++k) {
    const std::string broken = text.substr(0, k) + "\r\n" + text.substr(k);
    EXPECT_EQ(Base64Decode(broken).value(), bytes) << broken;
    EXPECT_EQ(Base64RawDecode(broken).value(), bytes) << broken;
  }
  for (size_t k = 0; k < text.size(); ++k) {
    std::string bad = text;
    // '!' is outside both alphabets, so a fault at k must be reported as offset k whether it falls
    // in the fast pass or the careful loop.
    bad[k] = '!';
    const std::string want = "illegal base64 data at input byte " + std::to_string(k);
    auto padded = Base64Decode(bad);
    ASSERT_FALSE(padded) << bad;
    EXPECT_EQ(padded.error().Message(), want);
    auto raw = Base64RawDecode(bad);
    ASSERT_FALSE(raw) << bad;
    EXPECT_EQ(raw.error().Message(), want);
  }
  // Padding in the middle of a long text stops it there.
  EXPECT_EQ(Base64Decode(text.substr(0, 16) + "Zg==" + text.substr(16)).error().Message(),
            "illegal base64 data at input byte 20");
}

TEST(DigestTest, Base64Errors) {
  struct Case {
    std::string in;
    bool url;
    std::string want;
  };
  // The offsets follow Go: "Zg" reports where its group began, "Zg=" the end of input, and
  // "Zg==Zg==" the first character after the padding.
  const Case cases[] = {
      {"Zg", false, "illegal base64 data at input byte 0"},
      {"Zg=", false, "illegal base64 data at input byte 3"},
      {"Z===", false, "illegal base64 data at input byte 1"},
      {"=", false, "illegal base64 data at input byte 0"},
      {"Zm9v!", false, "illegal base64 data at input byte 4"},
      {"Zg==Zg==", false, "illegal base64 data at input byte 4"},
      {"Zg=a", false, "illegal base64 data at input byte 2"},
      {"-_8=", false, "illegal base64 data at input byte 0"},
      {"Zg==", true, "illegal base64 data at input byte 2"},
      {"Z", true, "illegal base64 data at input byte 0"},
      {"Zm9vY", true, "illegal base64 data at input byte 4"},
      {"+/8", true, "illegal base64 data at input byte 0"},
  };
  for (const auto& c : cases) {
    // url selects the unpadded URL decoder, where '=' and the standard '+' and '/' are refused at
    // once.
    auto got = c.url ? Base64URLDecode(c.in) : Base64Decode(c.in);
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Message(), c.want) << c.in;
  }
}

TEST(RandomTest, FillsLargeRequests) {
  // A megabyte request beside two small ones; the two 32-byte draws are expected to differ.
  auto a = RandomBytes(1 << 20);
  auto b = RandomBytes(32);
  auto c = RandomBytes(32);
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->size(), size_t{1} << 20);
  EXPECT_NE(*b, *c);
  // A zero-length request succeeds with an empty string.
  EXPECT_EQ(RandomBytes(0).value(), "");
  // A megabyte from the kernel is never mostly zero; a short read left unfilled would be.
  EXPECT_LT(std::count(a->begin(), a->end(), '\0'), 10'000);
}

}  // namespace
}  // namespace tarvinex::base
