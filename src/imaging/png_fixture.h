#pragma once
// PNG files of every colour type and bit depth, written with libpng, for the imaging tests.

#include <png.h>

#include <csetjmp>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvinex::imaging::fixture {

struct PNGSpec {
  int width = 1;
  int height = 1;
  int depth = 8;
  int colorType = PNG_COLOR_TYPE_RGBA;
  bool interlace = false;
  // Row-major samples, as many a pixel as the colour type has channels (one index for a palette).
  std::vector<uint16_t> samples;
  std::vector<png_color> palette;
  std::vector<png_byte> paletteAlpha;  // tRNS of a palette image
  bool transparentColor = false;       // tRNS of a grey or RGB image
  png_color_16 transparent{};
};

inline int Channels(int colorType) {
  switch (colorType) {
    case PNG_COLOR_TYPE_GRAY_ALPHA: return 2;
    case PNG_COLOR_TYPE_RGB: return 3;
    case PNG_COLOR_TYPE_RGBA: return 4;
    default: return 1;
  }
}

namespace detail {

inline void append(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// libpng leaves by longjmp: only trivially destructible locals in this frame.
inline bool write(png_structp png, png_infop info, const PNGSpec& s, png_bytepp rows, std::string* out) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, append, nullptr);
  png_set_IHDR(png, info, static_cast<png_uint_32>(s.width), static_cast<png_uint_32>(s.height), s.depth, s.colorType,
               s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), static_cast<int>(s.palette.size()));
  if (!s.paletteAlpha.empty()) {
    png_set_tRNS(png, info, s.paletteAlpha.data(), static_cast<int>(s.paletteAlpha.size()), nullptr);
  }
  if (s.transparentColor) png_set_tRNS(png, info, nullptr, 0, &s.transparent);
  png_write_info(png, info);
  if (s.interlace) png_set_interlace_handling(png);
  png_write_image(png, rows);
  png_write_end(png, nullptr);
  return true;
}

}  // namespace detail

// The PNG file of the spec; empty when libpng refuses it.
inline std::string Encode(const PNGSpec& s) {
  const int perPixel = Channels(s.colorType);
  const size_t rowBytes = (static_cast<size_t>(s.width) * perPixel * s.depth + 7) / 8;
  std::vector<std::vector<png_byte>> rows(static_cast<size_t>(s.height), std::vector<png_byte>(rowBytes));
  std::vector<png_bytep> pointers;
  size_t k = 0;
  for (auto& row : rows) {
    for (int i = 0; i < s.width * perPixel; ++i, ++k) {
      const uint16_t v = k < s.samples.size() ? s.samples[k] : 0;
      if (s.depth == 16) {
        row[2 * i] = static_cast<png_byte>(v >> 8);
        row[2 * i + 1] = static_cast<png_byte>(v);
      } else if (s.depth == 8) {
        row[i] = static_cast<png_byte>(v);
      } else {
        const int bit = i * s.depth;
        row[bit / 8] |= static_cast<png_byte>(v << (8 - s.depth - bit % 8));
      }
    }
    pointers.push_back(row.data());
  }
  std::string out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  const bool ok = detail::write(png, info, s, pointers.data(), &out);
  png_destroy_write_struct(&png, &info);
  return ok ? out : std::string();
}

// An 8-bit RGBA PNG of the given pixels.
inline std::string RGBA(int width, int height, const std::vector<uint8_t>& rgba) {
  return Encode({.width = width, .height = height, .samples = std::vector<uint16_t>(rgba.begin(), rgba.end())});
}

namespace detail {

inline uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xffffffff;
  for (unsigned char b : bytes) {
    c ^= b;
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320 & (0 - (c & 1)));
  }
  return ~c;
}

inline void PutBE(std::string& s, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>(v >> shift));
}

inline std::string Chunk(std::string_view type, std::string_view data) {
  std::string body(type);
  body += data;
  std::string out;
  PutBE(out, static_cast<uint32_t>(data.size()));
  out += body;
  PutBE(out, Crc32(body));
  return out;
}

}  // namespace detail

// A few dozen bytes that claim an 8-bit image of the given size and colour type, then image data
// that holds no pixel: what a size limit must refuse on the header alone.
inline std::string HeaderOnly(uint32_t width, uint32_t height, uint8_t colorType) {
  std::string ihdr;
  detail::PutBE(ihdr, width);
  detail::PutBE(ihdr, height);
  ihdr += static_cast<char>(8);
  ihdr += static_cast<char>(colorType);
  ihdr += std::string(3, '\0');
  return std::string("\x89PNG\r\n\x1a\n", 8) + detail::Chunk("IHDR", ihdr) + detail::Chunk("IDAT", "\x78\x9c") +
         detail::Chunk("IEND", "");
}

}  // namespace tarvinex::imaging::fixture
