/*
 * Encodes PNG frames into an animated GIF with one fixed 256-colour palette. `EncodeGIF` decodes
 * the frames in order and starts `Writer` with the first frame's size. `Writer` writes the palette
 * as the global colour map, plus a looping extension when there is more than one frame. Each frame
 * is then written as a graphics control extension and a full image, converted row by row through
 * one `Mapper` shared by all frames. `Writer` owns the giflib handle: `Finish` closes it and
 * returns the bytes, and the destructor closes it when `Finish` was never reached.
 */
#include "imaging/gif.h"

#include <gif_lib.h>

#include <optional>
#include <unordered_map>

#include "imaging/png.h"

namespace tarvinex::imaging {

namespace {

using Palette = std::array<std::array<uint8_t, 3>, 256>;

// The Plan 9 colour map: 4 levels of red, green and blue scaled by a value level, with the grey
// shades where all three are 0.
Palette makePlan9() {
  Palette p{};
  // `i` steps through 16-entry blocks, one per (r, v) pair. `j` starts at v-r and counts the 16
  // (g, b) cells, so `j & 15` rotates them within the block. Example: r=v=g=b=3 gives i=240, j=15,
  // entry 255.
  for (int r = 0, i = 0; r != 4; ++r) {
    for (int v = 0; v != 4; ++v, i += 16) {
      for (int g = 0, j = v - r; g != 4; ++g) {
        for (int b = 0; b != 4; ++b, ++j) {
          int den = r;
          if (g > den) den = g;
          if (b > den) den = b;
          std::array<uint8_t, 3>& c = p[static_cast<size_t>(i + (j & 15))];
          if (den == 0) {
            c = {static_cast<uint8_t>(17 * v), static_cast<uint8_t>(17 * v), static_cast<uint8_t>(17 * v)};
          } else {
            // Example: r=g=b=3, v=3 gives den=3 and num=17*15=255, so every channel is 3*255/3=255
            // (white). With r=1, g=b=0, v=0: num=68, so the colour is (68,0,0).
            const int num = 17 * (4 * den + v);
            c = {static_cast<uint8_t>(r * num / den), static_cast<uint8_t>(g * num / den),
                 static_cast<uint8_t>(b * num / den)};
          }
        }
      }
    }
  }
  return p;
}

// Nearest palette index of 8-bit non-premultiplied colours, compared in 16-bit premultiplied form
// over red, green, blue and alpha by the sum of squared differences (each quartered), the lowest
// index winning a tie. Screenshots hold few distinct colours, so each is searched once.
class Mapper {
 public:
  Mapper() {
    const Palette& p = Plan9Palette();
    for (size_t i = 0; i < p.size(); ++i) {
      for (size_t c = 0; c < 3; ++c) palette_[i][c] = uint32_t{p[i][c]} * 0x101;
      palette_[i][3] = 0xffff;
    }
  }

  uint8_t Index(const uint8_t* px) {
    // Packs the four bytes into one key. Because the memo lives as long as the `Mapper`, a colour
    // repeated in later frames is never searched again.
    const uint32_t key = uint32_t{px[0]} << 24 | uint32_t{px[1]} << 16 | uint32_t{px[2]} << 8 | px[3];
    auto [it, added] = memo_.try_emplace(key, 0);
    if (added) it->second = search(px);
    return it->second;
  }

 private:
  uint8_t search(const uint8_t* px) const {
    const uint32_t a8 = px[3];
    uint32_t c[4];
    // Widens to 16 bits (×0x101 maps 0xff to 0xffff), then premultiplies by alpha/255. Example:
    // (255,0,0,128) gives red 32896 and alpha 32896, while every palette entry has alpha 0xffff.
    for (int i = 0; i < 3; ++i) c[i] = (uint32_t{px[i]} * 0x101) * a8 / 0xff;
    c[3] = a8 * 0x101;
    size_t best = 0;
    uint64_t bestSum = UINT64_MAX;
    for (size_t i = 0; i < palette_.size(); ++i) {
      uint64_t sum = 0;
      for (int k = 0; k < 4; ++k) {
        const int64_t d = int64_t{c[k]} - int64_t{palette_[i][k]};
        sum += static_cast<uint64_t>(d * d) >> 2;
      }
      // Only a strictly smaller sum replaces `best`, which is why the lowest index wins a tie.
      if (sum < bestSum) {
        best = i;
        bestSum = sum;
        // A zero sum cannot be beaten, so the scan stops early.
        if (sum == 0) break;
      }
    }
    return static_cast<uint8_t>(best);
  }

  std::array<std::array<uint32_t, 4>, 256> palette_{};
  std::unordered_map<uint32_t, uint8_t> memo_;
};

int appendOutput(GifFileType* gif, const GifByteType* bytes, int n) {
  // giflib's output callback: `UserData` is the `&out_` passed to EGifOpen, and returning n
  // reports every byte as written.
  static_cast<std::string*>(gif->UserData)->append(reinterpret_cast<const char*>(bytes), static_cast<size_t>(n));
  return n;
}

base::Error gifError(int code) { return base::Error(std::string("gif: ") + GifErrorString(code)); }

// One giflib encoder writing into a string; closed (and freed) exactly once.
class Writer {
 public:
  // If EGifOpen fails, `gif_` stays null and its code waits in `openError_` until `Start` reports
  // it.
  Writer() { gif_ = EGifOpen(&out_, appendOutput, &openError_); }
  ~Writer() {
    if (gif_ != nullptr) {
      int ignored = 0;
      (void)EGifCloseFile(gif_, &ignored);
    }
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  base::Status Start(int width, int height, bool loop) {
    if (gif_ == nullptr) return base::Fail(gifError(openError_));
    // Selects GIF89a, which the graphics control and application extensions below require.
    EGifSetGifVersion(gif_, true);
    ColorMapObject* map = GifMakeMapObject(256, nullptr);
    if (map == nullptr) return base::Fail("gif: out of memory");
    const Palette& p = Plan9Palette();
    for (size_t i = 0; i < p.size(); ++i) map->Colors[i] = GifColorType{p[i][0], p[i][1], p[i][2]};
    const int rc = EGifPutScreenDesc(gif_, width, height, 8, 0, map);
    GifFreeMapObject(map);
    if (rc != GIF_OK) return fail();
    // A single-frame stream carries no looping extension.
    if (!loop) return {};
    static const char kApplication[] = "NETSCAPE2.0";
    // Sub-block id 1, then a little-endian loop count of 0, which means loop forever.
    static const uint8_t kForever[] = {0x01, 0x00, 0x00};
    if (EGifPutExtensionLeader(gif_, APPLICATION_EXT_FUNC_CODE) != GIF_OK ||
        EGifPutExtensionBlock(gif_, 11, kApplication) != GIF_OK ||
        EGifPutExtensionBlock(gif_, sizeof kForever, kForever) != GIF_OK || EGifPutExtensionTrailer(gif_) != GIF_OK) {
      return fail();
    }
    return {};
  }

  base::Status Frame(const RGBAImage& img, uint16_t delay, Mapper& mapper) {
    // No disposal, no transparent colour, the delay in hundredths of a second.
    const uint8_t control[4] = {0x00, static_cast<uint8_t>(delay & 0xff), static_cast<uint8_t>(delay >> 8), 0x00};
    if (EGifPutExtension(gif_, GRAPHICS_EXT_FUNC_CODE, sizeof control, control) != GIF_OK) return fail();
    const int width = static_cast<int>(img.width);
    const int height = static_cast<int>(img.height);
    // Every frame sits at the top left with its own size and no local colour map, so the global
    // palette applies; it is not interlaced.
    if (EGifPutImageDesc(gif_, 0, 0, width, height, false, nullptr) != GIF_OK) return fail();
    std::vector<GifPixelType> line(static_cast<size_t>(width));
    const uint8_t* px = img.pix.data();
    for (int y = 0; y < height; ++y) {
      // Reads `pix` as tightly packed RGBA rows, advancing 4 bytes per pixel, one `width` run per
      // line.
      for (auto& index : line) {
        index = mapper.Index(px);
        px += 4;
      }
      if (EGifPutLine(gif_, line.data(), width) != GIF_OK) return fail();
    }
    return {};
  }

  base::Expected<std::string> Finish() {
    int code = 0;
    const int rc = EGifCloseFile(gif_, &code);
    // Cleared whatever the result, so the destructor never closes the handle a second time.
    gif_ = nullptr;
    if (rc != GIF_OK) return base::Fail(gifError(code));
    return std::move(out_);
  }

 private:
  base::Unexpected<base::Error> fail() const { return base::Fail(gifError(gif_->Error)); }

  std::string out_;
  int openError_ = 0;
  GifFileType* gif_ = nullptr;
};

}  // namespace

const Palette& Plan9Palette() {
  static const Palette palette = makePlan9();
  return palette;
}

base::Expected<std::string> EncodeGIF(const std::vector<std::string>& pngFrames, int64_t frameDelayMillis) {
  if (pngFrames.empty()) return base::Fail("registered recording produced no frames");
  // Milliseconds become hundredths by truncation. Example: 105 ms gives 10, and 655360 ms gives
  // 65536, which is rejected.
  const int64_t delay = frameDelayMillis / 10;
  if (delay < 0 || delay > 0xffff) return base::Fail("gif: frame delay is out of range");
  Writer writer;
  Mapper mapper;
  int64_t screenWidth = 0;
  int64_t screenHeight = 0;
  // A frame that does not fit is reported only after every frame has decoded, so a decoding
  // failure anywhere takes precedence, as when all frames are decoded before encoding.
  std::optional<base::Error> outOfBounds;
  for (size_t i = 0; i < pngFrames.size(); ++i) {
    TX_TRY(RGBAImage frame, DecodePNG(pngFrames[i]));
    // After a size error, later frames are still decoded, so their decoding errors win, but
    // nothing more is written.
    if (outOfBounds) continue;
    if (i == 0) {
      screenWidth = frame.width;
      screenHeight = frame.height;
      // The first frame fixes the logical screen. A failure of `Start`, including an earlier
      // EGifOpen failure, returns at once.
      TX_TRY_STATUS(writer.Start(static_cast<int>(screenWidth), static_cast<int>(screenHeight), pngFrames.size() > 1));
    }
    // A smaller frame is accepted and drawn at the top left; only a larger one is held back as an
    // error.
    if (frame.width > screenWidth || frame.height > screenHeight) {
      outOfBounds = base::Error("gif: image block is out of bounds");
      continue;
    }
    TX_TRY_STATUS(writer.Frame(frame, static_cast<uint16_t>(delay), mapper));
  }
  // Returning here leaves the half-written stream for the `Writer` destructor to close.
  if (outOfBounds) return base::Fail(std::move(*outOfBounds));
  return writer.Finish();
}

}  // namespace tarvinex::imaging
