#include "voicesample/wav.h"

#include <cmath>
#include <cstring>
#include <optional>

#include "base/memory.h"

namespace tarvinex::voicesample {

namespace {

constexpr uint16_t kFormatPCM = 1;
constexpr uint16_t kFormatFloat = 3;
constexpr uint16_t kFormatExtensible = 0xFFFE;
// Every value is held as a 64-bit float; this bounds that memory.
constexpr size_t kMaxFrames = size_t{1} << 26;
// Values decoded at a time: the buffer grows by this much, zeroed and then written while it is
// still in the cache.
constexpr size_t kChunkValues = size_t{1} << 14;

// Tells the not-a-WAV error apart from the others by type, not by text.
struct NotWAV : base::ErrorDetail {};

uint16_t le16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t le32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}

struct Format {
  uint16_t tag = 0;
  uint16_t channels = 0;
  uint32_t sampleRateHz = 0;
  uint16_t bitDepth = 0;
};

// Integer PCM: value = stored ÷ 2^(bits−1); the two extremes of the stored range are clipped.
template <int Bytes>
void decodeInts(const unsigned char* p, size_t n, double* v, int64_t& clippedOut) {
  constexpr double scale = 1.0 / static_cast<double>(int64_t{1} << (Bytes * 8 - 1));
  constexpr int32_t lo = Bytes == 1 ? 0 : static_cast<int32_t>(-(int64_t{1} << (Bytes * 8 - 1)));
  constexpr int32_t hi = Bytes == 1 ? 255 : static_cast<int32_t>((int64_t{1} << (Bytes * 8 - 1)) - 1);
  int64_t clipped = 0;
  size_t i = 0;
  if constexpr (Bytes == 3) {
    // Four values are twelve bytes, three 4-byte loads instead of twelve single ones. Sign
    // extension from bit 23 by shifting up and back.
    for (; i + 4 <= n; i += 4, p += 12) {
      const uint32_t w0 = le32(p);
      const uint32_t w1 = le32(p + 4);
      const uint32_t w2 = le32(p + 8);
      const int32_t s[4] = {static_cast<int32_t>(w0 << 8) >> 8, static_cast<int32_t>(((w0 >> 24) | (w1 << 8)) << 8) >> 8,
                            static_cast<int32_t>(((w1 >> 16) | (w2 << 16)) << 8) >> 8, static_cast<int32_t>(w2) >> 8};
      for (int k = 0; k < 4; ++k) {
        v[i + k] = s[k] * scale;
        clipped += (s[k] == lo) | (s[k] == hi);
      }
    }
  }
  for (; i < n; ++i, p += Bytes) {
    int32_t s;
    if constexpr (Bytes == 1) {
      s = p[0];
      v[i] = (s - 128) * scale;
    } else if constexpr (Bytes == 2) {
      s = static_cast<int16_t>(le16(p));
      v[i] = s * scale;
    } else if constexpr (Bytes == 3) {
      s = static_cast<int32_t>(static_cast<uint32_t>(p[0] | (p[1] << 8) | (p[2] << 16)) << 8) >> 8;
      v[i] = s * scale;
    } else {
      s = static_cast<int32_t>(le32(p));
      v[i] = s * scale;
    }
    clipped += (s == lo) | (s == hi);
  }
  clippedOut += clipped;
}

// IEEE float: a value at or beyond ±1 is clipped. A value that is not a number, or is infinite,
// would make every measure NaN or infinite: it becomes 0 or ±1, and is clipped.
template <class F>
void decodeFloats(const unsigned char* p, size_t n, double* v, int64_t& clippedOut) {
  int64_t clipped = 0;
  for (size_t i = 0; i < n; ++i, p += sizeof(F)) {
    F f;
    if constexpr (sizeof(F) == 4) {
      uint32_t bits = le32(p);
      std::memcpy(&f, &bits, sizeof f);
    } else {
      uint64_t bits = static_cast<uint64_t>(le32(p)) | (static_cast<uint64_t>(le32(p + 4)) << 32);
      std::memcpy(&f, &bits, sizeof f);
    }
    double d = static_cast<double>(f);
    if (std::isnan(d)) {
      d = 0;
      ++clipped;
    } else if (std::isinf(d)) {
      d = d > 0 ? 1.0 : -1.0;
      ++clipped;
    } else if (d >= 1 || d <= -1) {
      ++clipped;
    }
    v[i] = d;
  }
  clippedOut += clipped;
}

base::Status decodeSamples(const Format& f, std::string_view payload, PCM& out) {
  const size_t bytesPerValue = f.bitDepth / 8;
  if (bytesPerValue == 0) return base::Fail("WAV payload declares no bit depth");
  const bool isFloat = f.tag == kFormatFloat;
  if (isFloat && f.bitDepth != 32 && f.bitDepth != 64) {
    return base::Fail(base::Errorf("WAV float payload uses unsupported bit depth {}", f.bitDepth));
  }
  if (!isFloat && f.bitDepth != 8 && f.bitDepth != 16 && f.bitDepth != 24 && f.bitDepth != 32) {
    return base::Fail(base::Errorf("WAV PCM payload uses unsupported bit depth {}", f.bitDepth));
  }
  const size_t frameSize = bytesPerValue * f.channels;
  const size_t frames = payload.size() / frameSize;
  if (frames > kMaxFrames) return base::Fail("WAV payload is larger than this tool decodes");
  const size_t n = frames * f.channels;
  out.values.reserve(n);
  base::AdviseLargePages(out.values.data(), n * sizeof(double));
  const auto* p = reinterpret_cast<const unsigned char*>(payload.data());
  for (size_t done = 0; done < n;) {
    const size_t k = std::min(kChunkValues, n - done);
    out.values.resize(done + k);
    double* v = out.values.data() + done;
    const unsigned char* in = p + done * bytesPerValue;
    if (isFloat) {
      if (f.bitDepth == 32) {
        decodeFloats<float>(in, k, v, out.clipped);
      } else {
        decodeFloats<double>(in, k, v, out.clipped);
      }
    } else {
      switch (bytesPerValue) {
        case 1: decodeInts<1>(in, k, v, out.clipped); break;
        case 2: decodeInts<2>(in, k, v, out.clipped); break;
        case 3: decodeInts<3>(in, k, v, out.clipped); break;
        default: decodeInts<4>(in, k, v, out.clipped); break;
      }
    }
    done += k;
  }
  out.samples = static_cast<int64_t>(n);
  return {};
}

}  // namespace

bool IsNotWAV(const base::Error& err) { return err.Find<NotWAV>() != nullptr; }

base::Expected<PCM> DecodeWAV(std::string_view bytes) {
  const auto* b = reinterpret_cast<const unsigned char*>(bytes.data());
  if (bytes.size() < 12 || bytes.substr(0, 4) != "RIFF" || bytes.substr(8, 4) != "WAVE") {
    return base::Fail(base::Error(std::string(kNotWAVText)).WithDetail(NotWAV{}));
  }
  std::optional<Format> format;
  std::optional<std::string_view> payload;
  size_t at = 12;
  while (bytes.size() - at >= 8) {
    std::string_view id = bytes.substr(at, 4);
    size_t size = le32(b + at + 4);
    const size_t body = at + 8;
    size = std::min(size, bytes.size() - body);
    if (id == "fmt ") {
      if (size < 16) return base::Fail("WAV format chunk is truncated");
      const unsigned char* d = b + body;
      Format f{le16(d), le16(d + 2), le32(d + 4), le16(d + 14)};
      if (f.tag == kFormatExtensible && size >= 26) f.tag = le16(d + 24);
      format = f;
    } else if (id == "data") {
      payload = bytes.substr(body, size);
    }
    // The pad byte of an odd chunk may be missing at the very end.
    at = std::min(bytes.size(), body + size + (size & 1));
  }
  if (!format) return base::Fail("WAV payload has no format chunk");
  if (!payload) return base::Fail("WAV payload has no data chunk");
  if (format->channels == 0 || format->sampleRateHz == 0) {
    return base::Fail("WAV payload declares no channels or no sample rate");
  }
  if (format->tag != kFormatPCM && format->tag != kFormatFloat) {
    return base::Fail(base::Errorf("WAV payload uses unsupported audio format {}", format->tag));
  }
  PCM pcm;
  pcm.sampleRateHz = format->sampleRateHz;
  pcm.channels = format->channels;
  pcm.bitDepth = format->bitDepth;
  TX_TRY_STATUS(decodeSamples(*format, *payload, pcm));
  return pcm;
}

}  // namespace tarvinex::voicesample
