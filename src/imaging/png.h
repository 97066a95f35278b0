#pragma once
// PNG reading for the browser layer: recording frames and visual comparison need every pixel as
// 8-bit non-premultiplied RGBA, whatever colour type and bit depth the file uses.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvinex::imaging {

// 8-bit non-premultiplied RGBA, row-major, 4 bytes a pixel, no padding between rows.
struct RGBAImage {
  int64_t width = 0;
  int64_t height = 0;
  std::vector<uint8_t> pix;
};

struct PNGSize {
  int64_t width = 0;
  int64_t height = 0;
};

// Largest image DecodePNG accepts, checked against the header before any pixel is stored.
inline constexpr int64_t kMaxPNGSide = 65535;
inline constexpr int64_t kMaxPNGPixels = int64_t{1} << 28;

// Decodes a whole PNG. 8-bit samples (palette and tRNS included) are taken as stored; 16-bit
// samples go through premultiplied 16-bit form: alpha 0 gives (0,0,0,0), full alpha keeps the upper
// 8 bits, other pixels are un-premultiplied before the upper 8 bits are taken. Images wider or
// higher than kMaxPNGSide or with more than kMaxPNGPixels pixels are refused; truncated or corrupt
// input is an error.
base::Expected<RGBAImage> DecodePNG(std::string_view bytes);

// Width and height from the header (signature and IHDR), without the size limit of DecodePNG.
base::Expected<PNGSize> PNGDimensions(std::string_view bytes);

}  // namespace tarvinex::imaging
