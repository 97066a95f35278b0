#include "imaging/png.h"

#include <png.h>

#include <csetjmp>
#include <cstdio>
#include <cstring>

namespace tarvinex::imaging {

namespace {

// State shared with libpng's callbacks. libpng reports errors by longjmp, so everything that lives
// in the frame holding setjmp is trivially destructible; owning objects live in the callers.
struct Reader {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
  char message[256] = {};
};

void onError(png_structp png, png_const_charp msg) {
  auto* r = static_cast<Reader*>(png_get_error_ptr(png));
  std::snprintf(r->message, sizeof r->message, "png: %s", msg);
  png_longjmp(png, 1);
}

// libpng would print warnings to stderr, which is not ours to write to.
void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  if (n > r->size - r->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, r->data + r->offset, n);
  r->offset += n;
}

// One row of 16-bit RGBA (big-endian) to 8-bit non-premultiplied RGBA, through the premultiplied
// 16-bit form: transparent pixels become (0,0,0,0), opaque ones keep their upper 8 bits, the others
// are premultiplied and divided by their alpha again before the upper 8 bits are taken.
void narrowRow(const uint8_t* s, uint8_t* d, size_t width) {
  for (size_t x = 0; x < width; ++x, s += 8, d += 4) {
    const uint32_t c[4] = {uint32_t{s[0]} << 8 | s[1], uint32_t{s[2]} << 8 | s[3], uint32_t{s[4]} << 8 | s[5],
                           uint32_t{s[6]} << 8 | s[7]};
    const uint32_t a = c[3];
    if (a == 0xffff) {
      for (int i = 0; i < 3; ++i) d[i] = static_cast<uint8_t>(c[i] >> 8);
      d[3] = 0xff;
    } else if (a == 0) {
      d[0] = d[1] = d[2] = d[3] = 0;
    } else {
      for (int i = 0; i < 3; ++i) {
        const uint32_t premultiplied = c[i] * a / 0xffff;
        d[i] = static_cast<uint8_t>(premultiplied * 0xffff / a >> 8);
      }
      d[3] = static_cast<uint8_t>(a >> 8);
    }
  }
}

enum class Mode { header, pixels };

// Runs libpng over the input. With Mode::header it stops after the header chunks; otherwise it
// stores every pixel in out.pix, 16-bit rows passing through wide. Returns false with r.message set
// on any failure.
bool readPNG(png_structp png, png_infop info, Reader& r, Mode mode, RGBAImage& out, std::vector<uint8_t>& wide) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &r, onRead);
  // A corrupt ancillary chunk makes the file corrupt, as a critical one does.
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  png_read_info(png, info);
  png_uint_32 width = 0;
  png_uint_32 height = 0;
  int depth = 0;
  int colorType = 0;
  png_get_IHDR(png, info, &width, &height, &depth, &colorType, nullptr, nullptr, nullptr);
  out.width = width;
  out.height = height;
  if (mode == Mode::header) return true;
  if (out.width > kMaxPNGSide || out.height > kMaxPNGSide || out.width * out.height > kMaxPNGPixels) {
    std::snprintf(r.message, sizeof r.message, "png: image of %ux%u pixels exceeds the decoding limit",
                  static_cast<unsigned>(width), static_cast<unsigned>(height));
    return false;
  }
  // Palette to RGB, tRNS to an alpha channel, grey below 8 bits to 8 bits, grey to RGB, and an
  // opaque alpha where the image has none: every row ends as RGBA of 8 or 16 bits.
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  const bool sixteen = depth == 16;
  if (!hasAlpha) png_set_filler(png, sixteen ? 0xffff : 0xff, PNG_FILLER_AFTER);
  const int passes = png_set_interlace_handling(png);
  png_read_update_info(png, info);
  const size_t outRow = static_cast<size_t>(width) * 4;
  const size_t readRow = sixteen ? outRow * 2 : outRow;
  if (png_get_channels(png, info) != 4 || png_get_rowbytes(png, info) != readRow) {
    std::snprintf(r.message, sizeof r.message, "png: unsupported pixel layout");
    return false;
  }
  if (passes > 1) {
    // Later passes fill in rows read before, so an interlaced image is held whole from the start.
    std::vector<uint8_t>& rows = sixteen ? wide : out.pix;
    rows.resize(readRow * height);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows.data() + readRow * y, nullptr);
    }
    if (sixteen) {
      out.pix.resize(outRow * height);
      for (png_uint_32 y = 0; y < height; ++y) narrowRow(wide.data() + readRow * y, out.pix.data() + outRow * y, width);
    }
  } else {
    // Storage grows with the rows actually present, so a truncated file with a large header fails
    // before it costs the whole image.
    if (sixteen) wide.resize(readRow);
    for (png_uint_32 y = 0; y < height; ++y) {
      out.pix.resize(outRow * (y + 1));
      uint8_t* row = out.pix.data() + outRow * y;
      if (sixteen) {
        png_read_row(png, wide.data(), nullptr);
        narrowRow(wide.data(), row, width);
      } else {
        png_read_row(png, row, nullptr);
      }
    }
  }
  png_read_end(png, nullptr);
  return true;
}

// Owns libpng's read structures for one decoding.
class Session {
 public:
  explicit Session(std::string_view bytes) {
    reader_.data = reinterpret_cast<const unsigned char*>(bytes.data());
    reader_.size = bytes.size();
    png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &reader_, onError, onWarning);
    if (png_ != nullptr) info_ = png_create_info_struct(png_);
  }
  ~Session() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  base::Status Read(Mode mode, RGBAImage& out) {
    if (png_ == nullptr || info_ == nullptr) return base::Fail("png: out of memory");
    if (reader_.size < 8 || png_sig_cmp(reader_.data, 0, 8) != 0) return base::Fail("png: not a PNG file");
    std::vector<uint8_t> wide;
    if (!readPNG(png_, info_, reader_, mode, out, wide)) return base::Fail(std::string(reader_.message));
    return {};
  }

 private:
  Reader reader_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
};

}  // namespace

base::Expected<RGBAImage> DecodePNG(std::string_view bytes) {
  RGBAImage out;
  TX_TRY_STATUS(Session(bytes).Read(Mode::pixels, out));
  return out;
}

base::Expected<PNGSize> PNGDimensions(std::string_view bytes) {
  RGBAImage out;
  TX_TRY_STATUS(Session(bytes).Read(Mode::header, out));
  return PNGSize{out.width, out.height};
}

}  // namespace tarvinex::imaging
