/*
 * Tests DecodePNG and PNGDimensions on files written by fixture::Encode and fixture::HeaderOnly,
 * comparing every decoded pixel with expected RGBA. The cases cover each colour type and bit
 * depth, tRNS, interlacing, the size limit checked on the header alone, truncation and single-byte
 * corruption, and, when /usr/bin/ffmpeg exists, agreement with ffmpeg's raw RGBA output.
 */
#include "imaging/png.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "imaging/png_fixture.h"
#include "testsupport/peers.h"

namespace tarvinex::imaging {
namespace {

using fixture::PNGSpec;
using Pixels = std::vector<uint8_t>;

// A grey tRNS key; the colour fields stay zero.
png_color_16 grey(uint16_t g) {
  png_color_16 c{};
  c.gray = g;
  return c;
}

// An RGB tRNS key; gray stays zero.
png_color_16 rgb(uint16_t r, uint16_t g, uint16_t b) {
  png_color_16 c{};
  c.red = r;
  c.green = g;
  c.blue = b;
  return c;
}

struct DecodeCase {
  const char* name;
  PNGSpec spec;
  // Four bytes per pixel for width × height pixels; height defaults to 1 in PNGSpec.
  Pixels want;  // RGBA of every pixel in order
};

TEST(DecodePNG, ColourTypesAndDepthsBecomeNonPremultipliedRGBA) {
  const std::vector<png_color> three = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  // Low depths scale by repetition: 2-bit 1 gives 0x55, 4-bit 5 gives 0x55. In the 16-bit RGBA
  // case, 0x8080 at alpha 0x4000 becomes 8224 premultiplied, then 0x807f, so 128. 0xff00 at 0xfffe
  // becomes 65279, then 0xfeff, so 254 where the upper byte alone would give 255.
  const DecodeCase cases[] = {
      {"grey 1-bit", {.width = 2, .depth = 1, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {0, 1}},
       {0, 0, 0, 255, 255, 255, 255, 255}},
      {"grey 2-bit", {.width = 4, .depth = 2, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {0, 1, 2, 3}},
       {0, 0, 0, 255, 0x55, 0x55, 0x55, 255, 0xaa, 0xaa, 0xaa, 255, 255, 255, 255, 255}},
      {"grey 4-bit", {.width = 2, .depth = 4, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {5, 15}},
       {0x55, 0x55, 0x55, 255, 255, 255, 255, 255}},
      {"grey 8-bit", {.width = 2, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {7, 200}},
       {7, 7, 7, 255, 200, 200, 200, 255}},
      // An 8-bit transparent pixel keeps its colour; a 16-bit one becomes (0,0,0,0).
      {"grey 8-bit tRNS",
       {.width = 2, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {7, 200}, .transparentColor = true,
        .transparent = grey(7)},
       {7, 7, 7, 0, 200, 200, 200, 255}},
      {"grey 16-bit", {.width = 2, .depth = 16, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {0x1234, 0xffff}},
       {0x12, 0x12, 0x12, 255, 255, 255, 255, 255}},
      {"grey 16-bit tRNS",
       {.width = 2, .depth = 16, .colorType = PNG_COLOR_TYPE_GRAY, .samples = {0x1234, 0x5678},
        .transparentColor = true, .transparent = grey(0x1234)},
       {0, 0, 0, 0, 0x56, 0x56, 0x56, 255}},
      {"grey+alpha 8-bit", {.width = 2, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .samples = {10, 0, 20, 128}},
       {10, 10, 10, 0, 20, 20, 20, 128}},
      // Premultiplied and back: 0x8000 at half alpha comes out 0x7f, not 0x80.
      {"grey+alpha 16-bit", {.depth = 16, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .samples = {0x8000, 0x8000}},
       {0x7f, 0x7f, 0x7f, 0x80}},
      {"rgb 8-bit", {.width = 2, .colorType = PNG_COLOR_TYPE_RGB, .samples = {1, 2, 3, 250, 251, 252}},
       {1, 2, 3, 255, 250, 251, 252, 255}},
      {"rgb 8-bit tRNS",
       {.width = 2, .colorType = PNG_COLOR_TYPE_RGB, .samples = {1, 2, 3, 250, 251, 252}, .transparentColor = true,
        .transparent = rgb(1, 2, 3)},
       {1, 2, 3, 0, 250, 251, 252, 255}},
      {"rgb 16-bit", {.depth = 16, .colorType = PNG_COLOR_TYPE_RGB, .samples = {0x0102, 0x0304, 0x0506}},
       {1, 3, 5, 255}},
      {"rgb 16-bit tRNS",
       {.width = 2, .depth = 16, .colorType = PNG_COLOR_TYPE_RGB, .samples = {9, 9, 9, 0x0102, 0x0304, 0x0506},
        .transparentColor = true, .transparent = rgb(9, 9, 9)},
       {0, 0, 0, 0, 1, 3, 5, 255}},
      {"rgba 8-bit", {.width = 2, .samples = {1, 2, 3, 4, 5, 6, 7, 0}}, {1, 2, 3, 4, 5, 6, 7, 0}},
      {"rgba 16-bit",
       {.width = 5,
        .depth = 16,
        .samples = {0xffff, 0, 0x8000, 0,                    // transparent
                    0x1234, 0x5678, 0x9abc, 0xffff,          // opaque: upper bytes
                    0xffff, 0, 0x8080, 0x4000,               // quarter alpha
                    0x1234, 0x5678, 0x9abc, 0x0101,          // nearly transparent
                    0xff00, 0x00ff, 0x7f7f, 0xfffe}},        // nearly opaque: not the upper bytes
       {0, 0, 0, 0, 0x12, 0x56, 0x9a, 255, 255, 0, 128, 64, 17, 85, 154, 1, 254, 0, 127, 255}},
      {"palette 8-bit tRNS",
       {.width = 3, .colorType = PNG_COLOR_TYPE_PALETTE, .samples = {0, 1, 2}, .palette = three,
        .paletteAlpha = {0, 128}},
       {10, 20, 30, 0, 40, 50, 60, 128, 70, 80, 90, 255}},
      {"palette 2-bit",
       {.width = 3, .depth = 2, .colorType = PNG_COLOR_TYPE_PALETTE, .samples = {2, 0, 1}, .palette = three},
       {70, 80, 90, 255, 10, 20, 30, 255, 40, 50, 60, 255}},
      // An index past the palette's end is opaque black.
      {"palette index out of range",
       {.width = 2, .colorType = PNG_COLOR_TYPE_PALETTE, .samples = {1, 7}, .palette = three},
       {40, 50, 60, 255, 0, 0, 0, 255}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Encode returns empty when libpng refuses the spec, so a malformed case fails at the next
    // line rather than as a decode error.
    const std::string file = fixture::Encode(c.spec);
    ASSERT_FALSE(file.empty());
    auto img = DecodePNG(file);
    ASSERT_TRUE(img) << img.error().Message();
    EXPECT_EQ(img->width, c.spec.width);
    EXPECT_EQ(img->height, c.spec.height);
    EXPECT_EQ(img->pix, c.want);
  }
}

// A 9x9 image covers every interlace pass; interlaced and plain files decode alike.
TEST(DecodePNG, InterlacedMatchesPlain) {
  for (int depth : {8, 16}) {
    SCOPED_TRACE(depth);
    PNGSpec spec{.width = 9, .height = 9, .depth = depth};
    // Multiplying by 811 modulo the sample range spreads the values, so each pass writes different
    // pixels.
    for (int i = 0; i < 9 * 9 * 4; ++i) spec.samples.push_back(static_cast<uint16_t>(i * 811 % (depth == 8 ? 256 : 65536)));
    auto plain = DecodePNG(fixture::Encode(spec));
    spec.interlace = true;
    auto interlaced = DecodePNG(fixture::Encode(spec));
    ASSERT_TRUE(plain && interlaced);
    // Without the size check, two empty results would compare equal.
    EXPECT_EQ(plain->pix.size(), 9u * 9 * 4);
    EXPECT_EQ(interlaced->pix, plain->pix);
  }
}

TEST(DecodePNG, SizeLimitIsCheckedOnTheHeader) {
  const struct {
    uint32_t width, height;
    bool refused;
  } cases[] = {
      {1280, 40000, false},   // a tall element screenshot
      {65535, 1, false},
      {16384, 16384, false},  // exactly 2^28 pixels
      {65536, 1, true},
      {1, 65536, true},
      {65535, 4097, true},    // both sides allowed, one pixel row too many
  };
  const std::string limit = "exceeds the decoding limit";
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
    // Colour type 0 is grey; the file has a valid IDAT chunk but no pixel data.
    const std::string file = fixture::HeaderOnly(c.width, c.height, 0);
    auto dims = PNGDimensions(file);
    ASSERT_TRUE(dims) << dims.error().Message();
    EXPECT_EQ(dims->width, c.width);
    EXPECT_EQ(dims->height, c.height);
    // No image data follows, so an allowed size fails later, on the missing data.
    auto img = DecodePNG(file);
    ASSERT_FALSE(img);
    // Only sizes past the limit may fail on the limit; allowed ones must fail later for another
    // reason.
    EXPECT_EQ(img.error().Message().find(limit) != std::string::npos, c.refused) << img.error().Message();
    if (c.refused) {
      EXPECT_EQ(img.error().Message(), "png: image of " + std::to_string(c.width) + "x" + std::to_string(c.height) +
                                           " pixels exceeds the decoding limit");
    }
  }
}

TEST(DecodePNG, DamagedInputIsAnErrorNeverACrash) {
  PNGSpec spec{.width = 5, .height = 4};
  for (int i = 0; i < 5 * 4 * 4; ++i) spec.samples.push_back(static_cast<uint16_t>(i * 37 % 256));
  const std::string good = fixture::Encode(spec);
  ASSERT_TRUE(DecodePNG(good));
  // Both fail the signature check before libpng is involved.
  EXPECT_EQ(DecodePNG("").error().Message(), "png: not a PNG file");
  EXPECT_EQ(DecodePNG("GIF89a").error().Message(), "png: not a PNG file");
  // Cuts inside the signature fail the signature check, and cuts after it hit onRead's end-of-data
  // check or a damaged chunk.
  for (size_t n = 0; n < good.size(); ++n) {
    EXPECT_FALSE(DecodePNG(good.substr(0, n))) << "truncated to " << n;
  }
  // Every chunk is covered by its checksum, so flipping any byte after the signature is refused.
  for (size_t i = 8; i < good.size(); ++i) {
    std::string bad = good;
    // Flipping one bit leaves the chunk's CRC wrong.
    bad[i] = static_cast<char>(bad[i] ^ 0x40);
    EXPECT_FALSE(DecodePNG(bad)) << "byte " << i;
    // The 8-byte signature plus the 25-byte IHDR chunk (length, type, 13 data bytes and CRC) end
    // before byte 33, so header damage must fail PNGDimensions too.
    if (i < 33) {
      EXPECT_FALSE(PNGDimensions(bad)) << "header byte " << i;
    }
  }
}

// ffmpeg, a decoder of its own, reads the same pixels from 8-bit files.
TEST(DecodePNG, AgreesWithFfmpeg) {
  // Runs only where ffmpeg exists at that path.
  if (!std::filesystem::exists("/usr/bin/ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  testsupport::TempDir dir;
  const std::vector<png_color> three = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}};
  PNGSpec rgba{.width = 7, .height = 3};
  for (int i = 0; i < 7 * 3 * 4; ++i) rgba.samples.push_back(static_cast<uint16_t>(i * 53 % 256));
  // The two tRNS entries cover the first two palette colours; the third stays opaque.
  PNGSpec palette{.width = 4, .height = 2, .colorType = PNG_COLOR_TYPE_PALETTE, .samples = {0, 1, 2, 1, 2, 0, 0, 1},
                  .palette = three, .paletteAlpha = {255, 128}};
  PNGSpec greyAlpha{.width = 3, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA, .samples = {10, 255, 20, 128, 30, 0}};
  int n = 0;
  for (const PNGSpec& spec : {rgba, palette, greyAlpha}) {
    SCOPED_TRACE(n);
    const std::string path = (dir.Path() / ("f" + std::to_string(n++) + ".png")).string();
    const std::string file = fixture::Encode(spec);
    std::ofstream(path, std::ios::binary) << file;
    // ffmpeg writes raw RGBA to stdout; with -v error it writes to stderr only on errors.
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = "/usr/bin/ffmpeg",
                               .argv = {"ffmpeg", "-v", "error", "-i", path, "-f", "rawvideo", "-pix_fmt", "rgba", "-"}});
    ASSERT_TRUE(r && r->FailureText().empty()) << (r ? r->stderrData : r.error().Message());
    auto img = DecodePNG(file);
    ASSERT_TRUE(img);
    // A byte-for-byte comparison of the two decoders' pixels.
    EXPECT_EQ(std::string(img->pix.begin(), img->pix.end()), r->stdoutData);
  }
}

}  // namespace
}  // namespace tarvinex::imaging
