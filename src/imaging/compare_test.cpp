#include "imaging/compare.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "base/process.h"
#include "imaging/png.h"
#include "imaging/png_fixture.h"
#include "testsupport/peers.h"

namespace tarvinex::imaging {
namespace {

using fixture::PNGSpec;
using Pixels = std::vector<uint8_t>;

// An 8-bit RGBA image of w×h pixels, every pixel the same colour.
Pixels solid(int w, int h, std::array<uint8_t, 4> c) {
  Pixels p;
  for (int i = 0; i < w * h; ++i) p.insert(p.end(), c.begin(), c.end());
  return p;
}

Pixels patterned(int w, int h, uint32_t seed) {
  std::mt19937 gen(seed);
  Pixels p(static_cast<size_t>(w) * h * 4);
  for (auto& v : p) v = static_cast<uint8_t>(gen());
  return p;
}

// Decodes a diff image and checks that it holds only transparent and opaque red pixels; returns
// the positions of the red ones.
std::vector<int64_t> redPixels(const std::string& diff, int64_t width, int64_t height) {
  auto img = DecodePNG(diff);
  EXPECT_TRUE(img) << img.error().Message();
  if (!img) return {};
  EXPECT_EQ(img->width, width);
  EXPECT_EQ(img->height, height);
  std::vector<int64_t> red;
  for (int64_t i = 0; i < width * height; ++i) {
    const uint8_t* p = img->pix.data() + i * 4;
    const bool clear = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0;
    const bool isRed = p[0] == 255 && p[1] == 0 && p[2] == 0 && p[3] == 255;
    EXPECT_TRUE(clear || isRed) << "pixel " << i;
    if (isRed) red.push_back(i);
  }
  return red;
}

// Every colour type and bit depth, tRNS and interlacing: each file compares equal to the 8-bit
// RGBA form DecodePNG gives of it, and a one-channel change of that form shows as one pixel.
TEST(ComparePNGs, EveryFormatReadsAsItsRGBAForm) {
  const std::vector<png_color> palette = {{10, 20, 30}, {40, 50, 60}, {70, 80, 90}, {1, 2, 3}};
  std::vector<PNGSpec> specs;
  for (int depth : {1, 2, 4, 8, 16}) specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_GRAY});
  for (int depth : {8, 16}) {
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_GRAY_ALPHA});
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_RGB});
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_RGBA});
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_RGB, .transparentColor = true});
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_GRAY, .transparentColor = true});
  }
  for (int depth : {1, 2, 4, 8}) {
    // A 1-bit palette holds two colours.
    const std::vector<png_color> colours(palette.begin(), palette.begin() + (depth == 1 ? 2 : 4));
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_PALETTE, .palette = colours});
    specs.push_back({.depth = depth, .colorType = PNG_COLOR_TYPE_PALETTE, .palette = colours, .paletteAlpha = {0, 128}});
  }
  const size_t plain = specs.size();
  for (size_t i = 0; i < plain; ++i) {
    PNGSpec s = specs[i];
    s.interlace = true;
    specs.push_back(s);
  }
  int n = 0;
  for (PNGSpec s : specs) {
    SCOPED_TRACE(::testing::Message() << "case " << n++ << " type " << s.colorType << " depth " << s.depth
                                      << (s.interlace ? " interlaced" : ""));
    s.width = 11;
    s.height = 9;
    std::mt19937 gen(static_cast<uint32_t>(n));
    const int maxSample =
        s.colorType == PNG_COLOR_TYPE_PALETTE ? static_cast<int>(s.palette.size()) - 1 : (1 << s.depth) - 1;
    for (int i = 0; i < s.width * s.height * fixture::Channels(s.colorType); ++i) {
      s.samples.push_back(static_cast<uint16_t>(gen() % (maxSample + 1)));
    }
    if (s.transparentColor) {
      s.transparent.gray = s.samples[0];
      s.transparent.red = s.samples[0];
      s.transparent.green = s.samples[1];
      s.transparent.blue = s.samples[2];
    }
    const std::string file = fixture::Encode(s);
    ASSERT_FALSE(file.empty());
    auto whole = DecodePNG(file);
    ASSERT_TRUE(whole) << whole.error().Message();
    const std::string rgba = fixture::RGBA(s.width, s.height, whole->pix);
    auto same = ComparePNGs(file, rgba, 0);
    ASSERT_TRUE(same) << same.error().Message();
    EXPECT_EQ(same->changed, 0);
    EXPECT_EQ(same->total, 99);
    Pixels changed = whole->pix;
    const int64_t at = 5 * 11 + 7;
    changed[at * 4 + 2] ^= 1;
    auto one = ComparePNGs(fixture::RGBA(s.width, s.height, changed), file, 0);
    ASSERT_TRUE(one) << one.error().Message();
    EXPECT_EQ(one->changed, 1);
    EXPECT_EQ(redPixels(one->png, 11, 9), std::vector<int64_t>{at});
  }
}

// A 16-bit copy whose samples are v×256+255 keeps the upper byte; rounding (png_set_scale_16)
// would turn every such sample into v+1.
TEST(ComparePNGs, SixteenBitCopyEqualsItsEightBitOriginal) {
  const Pixels eight = [] {
    Pixels p = patterned(37, 23, 7);
    for (size_t i = 3; i < p.size(); i += 4) p[i] = 255;
    return p;
  }();
  PNGSpec wide{.width = 37, .height = 23, .depth = 16};
  for (uint8_t v : eight) wide.samples.push_back(static_cast<uint16_t>(v * 256 + 255));
  for (bool interlace : {false, true}) {
    wide.interlace = interlace;
    auto got = ComparePNGs(fixture::RGBA(37, 23, eight), fixture::Encode(wide), 0);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->changed, 0) << interlace;
  }
  // Translucent 16-bit samples go through premultiplication: 0x8000 at alpha 0x8000 is 0x7f.
  PNGSpec half{.depth = 16, .samples = {0x8000, 0x8000, 0x8000, 0x8000}};
  auto got = ComparePNGs(fixture::RGBA(1, 1, {0x7f, 0x7f, 0x7f, 0x80}), fixture::Encode(half), 0);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->changed, 0);
}

TEST(ComparePNGs, SizesThresholdsAndTheDiffImage) {
  const Pixels base = patterned(20, 10, 1);
  const std::string a = fixture::RGBA(20, 10, base);
  // One column wider, otherwise the same.
  Pixels wider;
  for (int y = 0; y < 10; ++y) {
    wider.insert(wider.end(), base.begin() + y * 80, base.begin() + (y + 1) * 80);
    wider.insert(wider.end(), {1, 2, 3, 255});
  }
  const std::string b = fixture::RGBA(21, 10, wider);
  auto widerDiff = ComparePNGs(a, b, 0);
  ASSERT_TRUE(widerDiff);
  EXPECT_EQ(widerDiff->changed, 10);
  EXPECT_EQ(widerDiff->total, 21 * 10);
  std::vector<int64_t> column;
  for (int y = 0; y < 10; ++y) column.push_back(y * 21 + 20);
  EXPECT_EQ(redPixels(widerDiff->png, 21, 10), column);

  // One image wider, the other higher: the canvas is the larger of each, and what lies outside
  // either image counts whatever the threshold.
  const std::string tall = fixture::RGBA(4, 6, solid(4, 6, {9, 9, 9, 9}));
  const std::string flat = fixture::RGBA(7, 2, solid(7, 2, {9, 9, 9, 9}));
  auto cross = ComparePNGs(tall, flat, 255);
  ASSERT_TRUE(cross);
  EXPECT_EQ(cross->total, 7 * 6);
  EXPECT_EQ(cross->changed, 7 * 6 - 4 * 2);

  // Threshold: the largest difference of any one channel, alpha included.
  struct Case {
    std::array<uint8_t, 4> other;
    int64_t threshold;
    int64_t changed;
  };
  const Case cases[] = {
      {{100, 100, 100, 100}, 0, 0}, {{101, 100, 100, 100}, 0, 1}, {{100, 100, 100, 101}, 0, 1},
      {{100, 100, 100, 101}, 1, 0}, {{90, 110, 100, 100}, 9, 1},   {{90, 110, 100, 100}, 10, 0},
      {{0, 255, 0, 255}, 154, 1},   {{0, 255, 0, 255}, 155, 0},
      {{255, 255, 255, 255}, 255, 0},
  };
  for (const auto& c : cases) {
    auto got = ComparePNGs(fixture::RGBA(1, 1, {100, 100, 100, 100}), fixture::RGBA(1, 1, {c.other.begin(), c.other.end()}),
                           c.threshold);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->changed, c.changed) << int{c.other[0]} << "," << int{c.other[3]} << " at " << c.threshold;
  }

  // The diff image is plain 8-bit RGBA: bit depth 8, colour type 6, no interlacing.
  const std::string& png = widerDiff->png;
  ASSERT_GT(png.size(), 29u);
  EXPECT_EQ(png.substr(12, 4), "IHDR");
  EXPECT_EQ(static_cast<int>(png[24]), 8);
  EXPECT_EQ(static_cast<int>(png[25]), 6);
  EXPECT_EQ(static_cast<int>(png[28]), 0);
}

TEST(ComparePNGs, OversizedAndDamagedInputFailsBeforeAnyPixel) {
  const std::string small = fixture::RGBA(2, 2, solid(2, 2, {1, 2, 3, 4}));
  const std::string huge = fixture::HeaderOnly(60000, 60000, 6);
  for (const auto& [a, b] : {std::pair{huge, small}, std::pair{small, huge}}) {
    auto got = ComparePNGs(a, b, 0);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), "png: image of 60000x60000 pixels exceeds the decoding limit");
  }
  // Allowed by the limit but holding no data: a row is read and fails, the image never held.
  auto empty = ComparePNGs(fixture::HeaderOnly(16384, 16384, 6), small, 0);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message().find("exceeds"), std::string::npos) << empty.error().Message();
  // Cut anywhere, either side is an error.
  const std::string whole = fixture::RGBA(5, 4, patterned(5, 4, 3));
  for (size_t n = 0; n < whole.size(); n += 3) {
    EXPECT_FALSE(ComparePNGs(whole.substr(0, n), whole, 0)) << n;
    EXPECT_FALSE(ComparePNGs(whole, whole.substr(0, n), 0)) << n;
  }
  EXPECT_FALSE(ComparePNGs("", small, 0));
}

// ImageMagick's count of changed pixels on an 8-bit opaque pair is ours at threshold 0.
TEST(ComparePNGs, CountsWhatImageMagickCounts) {
  if (!std::filesystem::exists("/usr/bin/compare")) GTEST_SKIP() << "imagemagick is not installed";
  testsupport::TempDir dir;
  const int w = 160, h = 90;
  Pixels base = patterned(w, h, 11);
  for (size_t i = 3; i < base.size(); i += 4) base[i] = 255;
  Pixels cur = base;
  std::mt19937 gen(5);
  for (int i = 0; i < 700; ++i) {
    const size_t px = gen() % (w * h);
    cur[px * 4 + gen() % 3] ^= static_cast<uint8_t>(1 + gen() % 255);
  }
  const std::string a = fixture::RGBA(w, h, base);
  const std::string b = fixture::RGBA(w, h, cur);
  const auto pa = dir.Path() / "a.png";
  const auto pb = dir.Path() / "b.png";
  std::ofstream(pa, std::ios::binary) << a;
  std::ofstream(pb, std::ios::binary) << b;
  auto r = base::RunProcess(base::Context::Background(),
                            {.path = "/usr/bin/compare",
                             .argv = {"compare", "-metric", "AE", pa.string(), pb.string(), "null:"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_FALSE(r->stderrData.empty());
  const int64_t reference = std::stoll(r->stderrData);
  auto got = ComparePNGs(a, b, 0);
  ASSERT_TRUE(got);
  EXPECT_GT(reference, 600);
  EXPECT_EQ(got->changed, reference);
  EXPECT_EQ(static_cast<int64_t>(redPixels(got->png, w, h).size()), reference);
}

}  // namespace
}  // namespace tarvinex::imaging
