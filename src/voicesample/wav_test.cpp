// Decoding of RIFF/WAVE bytes made in code: every error text, the chunk walk and the value scale.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "json/bind.h"
#include "voicesample/check.h"
#include "voicesample/wav.h"

namespace tarvinex::voicesample {
namespace {

// Little-endian writers that build headers and payloads byte by byte, in the same order as the
// decoder's le16 and le32 readers.
std::string le16(uint16_t v) { return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)}; }
std::string le32(uint32_t v) { return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16)); }

// One chunk; its size field says `declared` when given, else the body's length. Odd bodies get
// their pad byte.
std::string chunk(std::string_view id, const std::string& body, std::optional<uint32_t> declared = std::nullopt) {
  std::string out(id);
  // An explicit `declared` size can disagree with the body, which is how cases build chunks that
  // claim more or fewer bytes than are present.
  out += le32(declared.value_or(static_cast<uint32_t>(body.size())));
  out += body;
  // The pad byte is added only for a derived size, so an overridden size writes exactly the bytes
  // given and nothing more.
  if (!declared && body.size() % 2 == 1) out += '\0';
  return out;
}

// The standard 16-byte format body: tag, channels, rate, byte rate, block align and bits. The
// decoder reads only tag, channels, rate and bits, at offset 14. bits / 8 truncates, so 12 bits
// gives a block align of one byte and 4 bits gives zero.
std::string fmtBody(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  return le16(tag) + le16(channels) + le32(rate) + le32(rate * channels * (bits / 8)) +
         le16(static_cast<uint16_t>(channels * (bits / 8))) + le16(bits);
}

// The 40-byte extensible format chunk; its sub-format identifier starts with `subTag`.
std::string extensibleBody(uint16_t subTag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string b = fmtBody(0xFFFE, channels, rate, bits);
  // Extension size 22, valid bits, channel mask 0 and then the sub-format tag, which lands at body
  // offset 24, where the decoder reads it when the chunk is at least 26 bytes long.
  b += le16(22) + le16(bits) + le32(0) + le16(subTag);
  // These 14 bytes complete the 16-byte sub-format identifier to a 40-byte body; the decoder reads
  // none of them.
  b += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xaa\x00\x38\x9b\x71", 14);
  return b;
}

// The RIFF size counts "WAVE" plus the chunks. The decoder never checks it, which is why some
// cases write 0 or 4 there.
std::string riff(const std::string& chunks) { return "RIFF" + le32(static_cast<uint32_t>(4 + chunks.size())) + "WAVE" + chunks; }

std::string wav(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits, const std::string& data) {
  return riff(chunk("fmt ", fmtBody(tag, channels, rate, bits)) + chunk("data", data));
}

std::string s16(std::initializer_list<int16_t> values) {
  std::string out;
  for (int16_t v : values) out += le16(static_cast<uint16_t>(v));
  return out;
}

std::string f32(std::initializer_list<float> values) {
  std::string out;
  for (float v : values) {
    uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out += le32(bits);
  }
  return out;
}

std::string f64(std::initializer_list<double> values) {
  std::string out;
  for (double v : values) {
    uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    out += le32(static_cast<uint32_t>(bits)) + le32(static_cast<uint32_t>(bits >> 32));
  }
  return out;
}

// Float constants are fed through f32, whose list takes float, so the NaN and infinity bit
// patterns reach the payload unchanged.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();
constexpr float kInf = std::numeric_limits<float>::infinity();

struct DecodeCase {
  std::string name;
  std::string bytes;
  std::string error;  // "" when it decodes
  bool notWAV = false;
  std::vector<double> values;
  int64_t clipped = 0;
  // The defaults match fmt16 and the 16-bit mono wav() calls most cases use.
  uint16_t channels = 1;
  uint16_t bitDepth = 16;
};

TEST(DecodeWAV, Table) {
  const std::string fmt16 = chunk("fmt ", fmtBody(1, 1, 16000, 16));
  // Worked cases: 4-bit gives 4 / 8 = 0 bytes and so "no bit depth", while 12 bits passes that
  // check and fails the width list. An extensible body cut to 24 bytes keeps tag 65534 (0xFFFE),
  // because the sub-format needs 26. A data size of 1000 is cut to the 5 bytes present, which is 2
  // whole 16-bit frames. In 8-bit, 0x00 gives -1 and 0xff gives 127/128, the two clipped values.
  const std::vector<DecodeCase> cases = {
      {"11 bytes", std::string("RIFF\0\0\0\0WAV", 11), std::string(kNotWAVText), true},
      {"AVI", "RIFF" + le32(4) + "AVI ", std::string(kNotWAVText), true},
      {"not RIFF", "RIFX" + le32(4) + "WAVE", std::string(kNotWAVText), true},
      {"header only", "RIFF" + le32(4) + "WAVE", "WAV payload has no format chunk"},
      {"short format chunk", riff(chunk("fmt ", fmtBody(1, 1, 16000, 16).substr(0, 14))),
       "WAV format chunk is truncated"},
      // The size field is cut to what is there, so a cut format chunk is truncated.
      {"format chunk cut by the end", "RIFF" + le32(0) + "WAVE" + "fmt " + le32(16) + fmtBody(1, 1, 16000, 16).substr(0, 10),
       "WAV format chunk is truncated"},
      {"no data", riff(fmt16), "WAV payload has no data chunk"},
      {"data but no format", riff(chunk("data", s16({1}))), "WAV payload has no format chunk"},
      {"no channels", wav(1, 0, 16000, 16, s16({1})), "WAV payload declares no channels or no sample rate"},
      {"no rate", wav(1, 1, 0, 16, s16({1})), "WAV payload declares no channels or no sample rate"},
      {"ADPCM", wav(2, 1, 16000, 16, s16({1})), "WAV payload uses unsupported audio format 2"},
      {"extensible PCM", riff(chunk("fmt ", extensibleBody(1, 1, 16000, 16)) + chunk("data", s16({16384}))), "", false,
       {0.5}},
      {"extensible float", riff(chunk("fmt ", extensibleBody(3, 1, 16000, 32)) + chunk("data", f32({0.25f}))), "",
       false, {0.25}, 0, 1, 32},
      {"extensible cut to 24 bytes",
       riff(chunk("fmt ", extensibleBody(1, 1, 16000, 16).substr(0, 24)) + chunk("data", s16({1}))),
       "WAV payload uses unsupported audio format 65534"},
      {"12-bit PCM", wav(1, 1, 16000, 12, s16({1})), "WAV PCM payload uses unsupported bit depth 12"},
      {"17-bit PCM", wav(1, 1, 16000, 17, s16({1})), "WAV PCM payload uses unsupported bit depth 17"},
      {"4-bit PCM", wav(1, 1, 16000, 4, s16({1})), "WAV payload declares no bit depth"},
      {"4-bit float", wav(3, 1, 16000, 4, s16({1})), "WAV payload declares no bit depth"},
      {"16-bit float", wav(3, 1, 16000, 16, s16({1})), "WAV float payload uses unsupported bit depth 16"},
      {"24-bit float", wav(3, 1, 16000, 24, s16({1, 1, 1})), "WAV float payload uses unsupported bit depth 24"},
      // The format is judged before the payload, whatever order the chunks come in.
      {"data before format", riff(chunk("data", s16({-16384})) + fmt16), "", false, {-0.5}},
      {"odd chunk and its pad byte skipped", riff(chunk("junk", "abc") + fmt16 + chunk("data", s16({8192}))), "",
       false, {0.25}},
      {"later chunks replace earlier ones",
       riff(chunk("fmt ", fmtBody(1, 2, 8000, 8)) + chunk("data", s16({1, 2})) + fmt16 + chunk("data", s16({16384}))),
       "", false, {0.5}},
      {"data running past the end keeps whole frames",
       riff(fmt16 + "data" + le32(1000) + s16({16384, -16384}) + "\x01"), "", false, {0.5, -0.5}},
      {"partial frame ignored", wav(1, 2, 16000, 16, s16({16384, -16384, 5})), "", false, {0.5, -0.5}, 0, 2},
      {"empty data", wav(1, 1, 16000, 16, ""), "", false, {}},
      {"16-bit extremes", wav(1, 1, 16000, 16, s16({32767, -32768, 32766, -32767, 0})), "", false,
       {32767 / 32768.0, -1, 32766 / 32768.0, -32767 / 32768.0, 0}, 2},
      {"8-bit", wav(1, 1, 16000, 8, std::string("\x80\x00\xff\x01\xfe", 5)), "", false,
       {0, -1, 127 / 128.0, -127 / 128.0, 126 / 128.0}, 2, 1, 8},
      {"24-bit sign", wav(1, 1, 16000, 24, std::string("\x00\x00\x80\xff\xff\x7f\xff\xff\xff\x00\x00\x40", 12)), "",
       false, {-1, 8388607 / 8388608.0, -1 / 8388608.0, 0.5}, 2, 1, 24},
      {"32-bit", wav(1, 1, 16000, 32, le32(0x80000000) + le32(0x7fffffff) + le32(0x40000000)), "", false,
       {-1, 2147483647 / 2147483648.0, 0.5}, 2, 1, 32},
      {"float 32 at and past the extremes", wav(3, 1, 16000, 32, f32({0.5f, 1.0f, -1.0f, 1.5f, -0.999f})), "", false,
       {0.5, 1, -1, 1.5, static_cast<double>(-0.999f)}, 3, 1, 32},
      // Not-a-number and infinities would make every measure NaN or infinite.
      {"float 32 NaN and infinities", wav(3, 1, 16000, 32, f32({kNaN, kInf, -kInf, 0.25f})), "", false,
       {0, 1, -1, 0.25}, 3, 1, 32},
      {"float 64", wav(3, 1, 16000, 64, f64({0.125, 1e300, -std::numeric_limits<double>::infinity()})), "", false,
       {0.125, 1e300, -1}, 2, 1, 64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = DecodeWAV(c.bytes);
    // Error cases stop here; IsNotWAV is checked both ways, so a plain error must not be flagged
    // as not-a-WAV.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().Message(), c.error);
      EXPECT_EQ(IsNotWAV(got.error()), c.notWAV);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    // Exact equality holds because every expected value is an integer divided by a power of two,
    // or a float widened to double, and both are exact in a double.
    EXPECT_EQ(got->values, c.values);
    EXPECT_EQ(got->clipped, c.clipped);
    EXPECT_EQ(got->samples, static_cast<int64_t>(c.values.size()));
    EXPECT_EQ(got->channels, c.channels);
    EXPECT_EQ(got->bitDepth, c.bitDepth);
    // Frames is values divided by channels, rounded down, e.g. 2 values over 2 channels give 1
    // frame.
    EXPECT_EQ(got->Frames(), c.values.size() / c.channels);
  }
}

TEST(DecodeWAV, FormatFields) {
  // The largest 32-bit rate shows the rate field comes through at full width, and 6 values over 3
  // channels give 2 frames.
  auto got = DecodeWAV(wav(1, 3, 4294967295u, 16, s16({1, 2, 3, 4, 5, 6})));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->sampleRateHz, 4294967295u);
  EXPECT_EQ(got->channels, 3);
  EXPECT_EQ(got->Frames(), 2u);
}

// Refused before any value is decoded: 2^26 + 1 frames would take 512 MiB as doubles.
TEST(DecodeWAV, RefusesMoreThanItDecodes) {
  // With 8-bit mono each frame is one byte, so 2^26 + 1 payload bytes are one frame past
  // kMaxFrames. The declared size equals the bytes appended, so nothing is cut, and 0x80 is the
  // 8-bit zero.
  const size_t frames = (size_t{1} << 26) + 1;
  std::string bytes = riff(chunk("fmt ", fmtBody(1, 1, 16000, 8))) + "data" + le32(static_cast<uint32_t>(frames));
  bytes.resize(bytes.size() + frames, '\x80');
  auto over = DecodeWAV(bytes);
  ASSERT_FALSE(over.has_value());
  EXPECT_EQ(over.error().Message(), "WAV payload is larger than this tool decodes");
}

// Payloads long enough to be decoded piece by piece, in lengths that are no multiple of any
// grouping (60,033 values of 3 channels): every value lands where it belongs.
TEST(DecodeWAV, LongPayloadsKeepEveryValue) {
  // 60,033 values decode in chunks of 16,384, 16,384, 16,384 and 10,881; the last chunk leaves 1
  // over from the 24-bit four-at-a-time loop, so its single-value tail runs too.
  constexpr size_t kValues = 3 * 20011;
  for (uint16_t bits : {8, 16, 24, 32}) {
    SCOPED_TRACE(bits);
    // full is 2^(bits−1), the divisor of the scale, e.g. 32768 for 16 bits.
    const int64_t full = int64_t{1} << (bits - 1);
    std::string data;
    std::vector<double> want;
    int64_t clipped = 0;
    for (size_t k = 0; k < kValues; ++k) {
      // Spread over the whole range, both extremes at the ends.
      const uint64_t raw = k == 0 ? uint64_t(full) : k + 1 == kValues ? uint64_t(full - 1) : (k * 2654435761u) % (2 * full);
      for (int b = 0; b < bits / 8; ++b) data += static_cast<char>((raw >> (8 * b)) & 0xff);
      // 8-bit values are offset by 128. Wider patterns at or above full are two's complement
      // negatives, e.g. 16-bit raw 40000 gives 40000 − 65536 = −25536.
      const int64_t stored = bits == 8 ? int64_t(raw) - 128 : raw >= uint64_t(full) ? int64_t(raw) - 2 * full : int64_t(raw);
      want.push_back(static_cast<double>(stored) / static_cast<double>(full));
      // This follows the decoder's rule: the lowest and highest stored values count as clipped,
      // which for 8-bit are raw 0 and 255.
      clipped += stored == -full || stored == full - 1;
    }
    auto got = DecodeWAV(wav(1, 3, 48000, bits, data));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->values, want);
    EXPECT_EQ(got->clipped, clipped);
    // At least two clipped values must occur, so the clip count is tested on real hits and not
    // only on zero.
    EXPECT_GE(clipped, 2);
  }
  for (uint16_t bits : {32, 64}) {
    SCOPED_TRACE(bits);
    std::string data;
    std::vector<double> want;
    int64_t clipped = 0;
    for (size_t k = 0; k < kValues; ++k) {
      // Values step by 0.001 from −1 to 1 and repeat every 2,001 values; exactly ±1 counts as
      // clipped.
      const double v = (static_cast<double>(k % 2001) - 1000) / 1000;
      clipped += std::abs(v) == 1;
      if (bits == 32) {
        data += f32({static_cast<float>(v)});
        // The expected value is the float-rounded one, since 32-bit values are widened from float
        // to double.
        want.push_back(static_cast<float>(v));
      } else {
        data += f64({v});
        want.push_back(v);
      }
    }
    auto got = DecodeWAV(wav(3, 3, 48000, bits, data));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(got->values, want);
    EXPECT_EQ(got->clipped, clipped);
  }
}

// A corrupt float stream measures and reports in finite numbers, so the report can be written.
TEST(DecodeWAV, CorruptFloatsGiveAFiniteReport) {
  // The largest finite double: the payloads test that huge but finite values, as well as NaN and
  // infinities, leave every measure finite.
  const double big = std::numeric_limits<double>::max();
  const std::vector<std::string> payloads = {
      wav(3, 1, 16000, 32, f32({kNaN, kNaN, kInf, -kInf, kNaN})),
      wav(3, 2, 16000, 64, f64({big, big, -big, big, 1e300, 1e-300, 0, 0})),
      wav(3, 8, 50, 64, f64({big, big, big, big, big, big, big, big})),
  };
  for (const auto& bytes : payloads) {
    auto pcm = DecodeWAV(bytes);
    ASSERT_TRUE(pcm.has_value()) << pcm.error().Message();
    Measurement m = Measure(*pcm, static_cast<int64_t>(bytes.size()));
    for (double v : {m.durationSeconds, m.peakDbfs, m.rmsDbfs, m.clippingRatio, m.silenceRatio,
                     m.leadingSilenceSeconds, m.trailingSilenceSeconds, m.signalToNoiseDb.value_or(0)}) {
      EXPECT_TRUE(std::isfinite(v)) << v;
    }
    // A 1% clipping limit, which every one of these payloads has clipped values to exceed.
    Report r = Check(m, "wav", Requirements{.maxClippingRatio = 0.01});
    auto doc = json::Marshal(r);
    ASSERT_TRUE(doc.has_value()) << doc.error().Message();
    // NaN counts as clipped: the stream fails the clipping limit rather than pass as silence.
    EXPECT_EQ(r.findings[1].check, "clipping");
    EXPECT_EQ(r.findings[1].status, kFailed);
  }
}

}  // namespace
}  // namespace tarvinex::voicesample
