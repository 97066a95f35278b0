/*
 * Tests EncodeGIF and Plan9Palette by encoding PNG frames built with fixture::RGBA and reading the
 * result back through giflib's own decoder. decodeGIF feeds the encoded string to DGifOpen through
 * readInput and slurps every image. It then flattens the screen size, global colour table, each
 * frame's geometry, delay and indices, and the NETSCAPE2.0 loop extension into a ReadGIF, so each
 * test compares plain values. The expectations inside decodeGIF apply to every test that calls it:
 * the open and the slurp must succeed, and no frame may carry a local colour table.
 */
#include "imaging/gif.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "imaging/png_fixture.h"

namespace tarvinex::imaging {
namespace {

// Repeats one pixel width × height times, so rgba should be exactly four bytes; solid(3, 2, {255,
// 255, 255, 255}) gives 24 samples, a 3x2 opaque white image.
std::string solid(int width, int height, std::vector<uint8_t> rgba) {
  std::vector<uint8_t> pix;
  for (int i = 0; i < width * height; ++i) pix.insert(pix.end(), rgba.begin(), rgba.end());
  return fixture::RGBA(width, height, pix);
}

// The stream as giflib's decoder reads it back.
struct ReadGIF {
  struct Frame {
    int left = 0, top = 0, width = 0, height = 0;
    // Stays -1 when the frame has no graphics control block, so a missing block is told apart from
    // a zero delay.
    int delay = -1;
    std::vector<uint8_t> indices;
  };
  int width = 0, height = 0;
  bool loops = false;
  // Stays -1 unless a NETSCAPE2.0 data sub-block of three bytes with id 1 follows the identifier.
  int loopCount = -1;
  std::vector<std::array<uint8_t, 3>> colours;
  std::vector<Frame> frames;
};

// Read cursor over the encoded bytes, handed to giflib as UserData.
struct Input {
  std::string_view bytes;
  size_t offset = 0;
};

// Copies at most n bytes from the cursor and returns how many it copied, so short input reads as
// fewer bytes (0 at the end) and never past the buffer; offset never exceeds the size because take
// is clamped.
int readInput(GifFileType* gif, GifByteType* out, int n) {
  auto* in = static_cast<Input*>(gif->UserData);
  const size_t take = std::min(static_cast<size_t>(n), in->bytes.size() - in->offset);
  std::memcpy(out, in->bytes.data() + in->offset, take);
  in->offset += take;
  return static_cast<int>(take);
}

ReadGIF decodeGIF(std::string_view bytes) {
  ReadGIF out;
  Input in{bytes};
  int error = 0;
  GifFileType* gif = DGifOpen(&in, readInput, &error);
  EXPECT_NE(gif, nullptr) << GifErrorString(error);
  // An open that failed yields an empty ReadGIF after recording the failure, so the callers' size
  // assertions fail instead of touching a null handle.
  if (gif == nullptr) return out;
  // Closes the handle on every return path, including after a failed DGifSlurp.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> owner(gif, [](GifFileType* g) {
    int ignored = 0;
    (void)DGifCloseFile(g, &ignored);
  });
  EXPECT_EQ(DGifSlurp(gif), GIF_OK) << GifErrorString(gif->Error);
  out.width = gif->SWidth;
  out.height = gif->SHeight;
  // colours stays empty without a global table, which NearestPaletteColour's size assertion
  // catches.
  if (gif->SColorMap != nullptr) {
    for (int i = 0; i < gif->SColorMap->ColorCount; ++i) {
      const GifColorType& c = gif->SColorMap->Colors[i];
      out.colours.push_back({c.Red, c.Green, c.Blue});
    }
  }
  for (int i = 0; i < gif->ImageCount; ++i) {
    const SavedImage& s = gif->SavedImages[i];
    ReadGIF::Frame f{s.ImageDesc.Left, s.ImageDesc.Top, s.ImageDesc.Width, s.ImageDesc.Height};
    EXPECT_EQ(s.ImageDesc.ColorMap, nullptr) << "frame " << i << " has a local colour table";
    GraphicsControlBlock gcb;
    // DelayTime counts hundredths of a second.
    if (DGifSavedExtensionToGCB(gif, i, &gcb) == GIF_OK) f.delay = gcb.DelayTime;
    // Width × Height indices in row order; a 3x2 frame gives 6.
    f.indices.assign(s.RasterBits, s.RasterBits + s.ImageDesc.Width * s.ImageDesc.Height);
    for (int k = 0; k < s.ExtensionBlockCount; ++k) {
      const ExtensionBlock& e = s.ExtensionBlocks[k];
      // The first block is the 11-byte identifier and giflib keeps the data sub-block that follows
      // as the next ExtensionBlock, hence the k + 1 bound. The count is little-endian: bytes 1, 0,
      // 0 give 0.
      if (e.Function == APPLICATION_EXT_FUNC_CODE && e.ByteCount == 11 &&
          std::memcmp(e.Bytes, "NETSCAPE2.0", 11) == 0 && k + 1 < s.ExtensionBlockCount) {
        out.loops = true;
        const ExtensionBlock& sub = s.ExtensionBlocks[k + 1];
        if (sub.ByteCount == 3 && sub.Bytes[0] == 1) out.loopCount = sub.Bytes[1] | sub.Bytes[2] << 8;
      }
    }
    out.frames.push_back(std::move(f));
  }
  return out;
}

// Pins the first five and last two entries, on which the indices expected by the other tests
// depend.
TEST(Plan9Palette, FixedEntries) {
  const auto& p = Plan9Palette();
  using C = std::array<uint8_t, 3>;
  EXPECT_EQ(p[0], (C{0, 0, 0}));
  EXPECT_EQ(p[1], (C{0, 0, 0x44}));
  EXPECT_EQ(p[2], (C{0, 0, 0x88}));
  EXPECT_EQ(p[3], (C{0, 0, 0xCC}));
  EXPECT_EQ(p[4], (C{0, 0x44, 0}));
  EXPECT_EQ(p[254], (C{0xFF, 0xFF, 0xAA}));
  EXPECT_EQ(p[255], (C{0xFF, 0xFF, 0xFF}));
}

TEST(EncodeGIF, NoFramesIsAnError) {
  auto gif = EncodeGIF({}, 100);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message(), "registered recording produced no frames");
}

// 50 ms becomes a delay of 5 hundredths; opaque white maps to entry 255, which is white above.
TEST(EncodeGIF, OneFrameDoesNotLoop) {
  auto gif = EncodeGIF({solid(3, 2, {255, 255, 255, 255})}, 50);
  ASSERT_TRUE(gif) << gif.error().Message();
  EXPECT_EQ(gif->substr(0, 6), "GIF89a");
  EXPECT_EQ(gif->find("NETSCAPE2.0"), std::string::npos);
  ReadGIF r = decodeGIF(*gif);
  EXPECT_EQ(r.width, 3);
  EXPECT_EQ(r.height, 2);
  EXPECT_FALSE(r.loops);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].delay, 5);
  EXPECT_EQ(r.frames[0].indices, std::vector<uint8_t>(6, 255));
}

// Each frame's colour is palette entry i, so frame i must be all index i; 1000 ms becomes 100
// hundredths.
TEST(EncodeGIF, SeveralFramesLoopForeverWithTheDelay) {
  const std::vector<std::string> frames = {solid(4, 4, {0, 0, 0, 255}), solid(4, 4, {0, 0, 0x44, 255}),
                                           solid(4, 4, {0, 0, 0x88, 255}), solid(4, 4, {0, 0, 0xCC, 255})};
  auto gif = EncodeGIF(frames, 1000);
  ASSERT_TRUE(gif) << gif.error().Message();
  ReadGIF r = decodeGIF(*gif);
  EXPECT_TRUE(r.loops);
  EXPECT_EQ(r.loopCount, 0);
  ASSERT_EQ(r.frames.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.frames[i].delay, 100);
    EXPECT_EQ(r.frames[i].indices, std::vector<uint8_t>(16, static_cast<uint8_t>(i)));
  }
  // The remainder of the delay is dropped.
  EXPECT_EQ(decodeGIF(*EncodeGIF(frames, 129)).frames[0].delay, 12);
}

// Against a 4x3 first frame, 5x3 is too wide and 4x4 too high.
TEST(EncodeGIF, LaterFrameMustFitTheFirst) {
  const std::string base = solid(4, 3, {0, 0, 0, 255});
  for (const auto& [w, h] : {std::pair{5, 3}, std::pair{4, 4}}) {
    auto gif = EncodeGIF({base, solid(w, h, {0, 0, 0, 255})}, 100);
    ASSERT_FALSE(gif);
    EXPECT_EQ(gif.error().Message(), "gif: image block is out of bounds");
  }
  // A frame that does not decode wins over an earlier frame that does not fit.
  auto gif = EncodeGIF({base, solid(5, 3, {0, 0, 0, 255}), "not a png"}, 100);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message(), "png: not a PNG file");

  // A smaller frame sits at the top left of the first frame's screen.
  auto shrunk = EncodeGIF({base, solid(2, 1, {0xFF, 0xFF, 0xFF, 255})}, 100);
  ASSERT_TRUE(shrunk) << shrunk.error().Message();
  ReadGIF r = decodeGIF(*shrunk);
  EXPECT_EQ(r.width, 4);
  EXPECT_EQ(r.height, 3);
  ASSERT_EQ(r.frames.size(), 2u);
  // The screen keeps the first frame's size while the frame keeps its own.
  EXPECT_EQ(r.frames[1].left, 0);
  EXPECT_EQ(r.frames[1].top, 0);
  EXPECT_EQ(r.frames[1].width, 2);
  EXPECT_EQ(r.frames[1].height, 1);
  EXPECT_EQ(r.frames[1].indices, std::vector<uint8_t>(2, 255));
}

TEST(EncodeGIF, UndecodableFrameIsTheDecodersError) {
  // A bare signature passes the signature check but ends before any header, so the error comes
  // from the PNG reader; rfind at position 0 tests for the prefix.
  auto gif = EncodeGIF({solid(2, 2, {0, 0, 0, 255}), "\x89PNG\r\n\x1a\n"}, 100);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message().rfind("png: ", 0), 0u) << gif.error().Message();
}

// Nearest colour in premultiplied form; (0,50,35) lies as near to entry 5 as to entry 34, and the
// lower index wins.
TEST(EncodeGIF, NearestPaletteColour) {
  const struct {
    std::vector<uint8_t> rgba;
    uint8_t index;
  } cases[] = {
      {{0, 0, 0x44, 255}, 1},      // a palette colour itself
      {{1, 1, 1, 255}, 0},         // next to black
      {{0, 50, 35, 255}, 5},       // a tie
      {{200, 10, 10, 0}, 0},       // transparent counts as black
      {{255, 255, 255, 128}, 136}, // half-transparent white is a mid grey
  };
  std::vector<uint8_t> pix;
  std::vector<uint8_t> want;
  for (const auto& c : cases) {
    pix.insert(pix.end(), c.rgba.begin(), c.rgba.end());
    want.push_back(c.index);
  }
  // All cases sit in one row of one frame, so a single index list checks them in order.
  auto gif = EncodeGIF({fixture::RGBA(static_cast<int>(want.size()), 1, pix)}, 100);
  ASSERT_TRUE(gif) << gif.error().Message();
  ReadGIF r = decodeGIF(*gif);
  ASSERT_EQ(r.colours.size(), 256u);
  // Entry 136 is where the half-transparent white case lands, so the written table must agree with
  // Plan9Palette there.
  EXPECT_EQ(r.colours[136], Plan9Palette()[136]);
  ASSERT_EQ(r.frames.size(), 1u);
  EXPECT_EQ(r.frames[0].indices, want);
}

// Two lowercase digits per byte, high nibble first: 0x4e gives "4e".
std::string hex(std::string_view bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15]);
  }
  return out;
}

// Recordings are pinned by digest, so the same frames must keep giving the same bytes.
TEST(EncodeGIF, GoldenBytes) {
  // Mixes exact palette colours, near colours, the tie and a half-transparent pixel; the second
  // frame is smaller than the first.
  const std::string first = fixture::RGBA(3, 2, {0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0x44, 255,  //
                                                 10, 200, 30, 255, 0, 50, 35, 255, 90, 90, 90, 128});
  const std::string second = fixture::RGBA(2, 1, {255, 255, 255, 255, 0, 0, 0, 255});
  auto gif = EncodeGIF({first, second}, 120);
  ASSERT_TRUE(gif) << gif.error().Message();
  std::string palette;
  for (const auto& c : Plan9Palette()) palette.append(c.begin(), c.end());
  // Built from the hex of the whole palette plus fixed byte runs; any change to header, table,
  // extension order, compressed data or trailer changes the digest. Both frames carry the delay
  // from 120 ms.
  const std::string want = "474946383961" "03000200" "f70000" + hex(palette) +  // screen of the first frame
                           "21ff0b" "4e45545343415045322e30" "03010000" "00" +    // loop forever
                           "21f904000c000000" "2c000000000300020000" "08" "09" "0001fc0bc0a0c08c80" "00" +
                           "21f904000c000000" "2c000000000200010000" "08" "05" "00ff010808" "00" + "3b";
  EXPECT_EQ(hex(*gif), want);
  ReadGIF r = decodeGIF(*gif);
  ASSERT_EQ(r.frames.size(), 2u);
  // These match NearestPaletteColour: black 0, white 255, entry 1 exact, the tie at index 5.
  EXPECT_EQ(r.frames[0].indices, (std::vector<uint8_t>{0, 255, 1, 12, 5, 51}));
  EXPECT_EQ(r.frames[1].indices, (std::vector<uint8_t>{255, 0}));
}

}  // namespace
}  // namespace tarvinex::imaging
