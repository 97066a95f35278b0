/*
 * Decodes PNG into 8-bit non-premultiplied RGBA rows and encodes 8-bit RGBA rows to PNG, both over
 * libpng. PNGRowReader must be driven in order: Open checks the signature and reads the header,
 * Start applies the size limit and the transforms (decoding an interlaced image whole), NextRow
 * hands out one row at a time, narrowing 16-bit rows, and Finish reads the trailing chunks. Each
 * libpng call runs inside a small helper with its own setjmp, which turns onError's longjmp into
 * false; the message left in Source (or the writer's message_) then becomes the failed Status.
 * DecodePNG and PNGDimensions drive the reader, and PNGRowWriter follows the same pattern,
 * appending its output to a string.
 */
#include "imaging/png.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "imaging/png_rows.h"

namespace tarvinex::imaging {

namespace {

using png_internal::Source;

// libpng reports errors by longjmp, so every frame holding a setjmp below keeps only trivially
// destructible locals; owning objects live in the classes.
void onError(png_structp png, png_const_charp msg) {
  // The error pointer is the Source given at creation; snprintf cuts the text to the 256-byte
  // buffer, and png_longjmp returns to the setjmp of whichever helper is running.
  auto* s = static_cast<Source*>(png_get_error_ptr(png));
  std::snprintf(s->message, sizeof s->message, "png: %s", msg);
  png_longjmp(png, 1);
}

// libpng would print warnings to stderr, which is not ours to write to.
void onWarning(png_structp, png_const_charp) {}

void onRead(png_structp png, png_bytep out, size_t n) {
  auto* s = static_cast<Source*>(png_get_io_ptr(png));
  // Written as n > size - offset so nothing overflows; a short file becomes "png: unexpected end
  // of data" through onError instead of a read past the buffer.
  if (n > s->size - s->offset) png_error(png, "unexpected end of data");
  std::memcpy(out, s->data + s->offset, n);
  s->offset += n;
}

// One row of 16-bit RGBA (big-endian) to 8-bit non-premultiplied RGBA, through the premultiplied
// 16-bit form: transparent pixels become (0,0,0,0), opaque ones keep their upper 8 bits, the others
// are premultiplied and divided by their alpha again before the upper 8 bits are taken.
void narrowRow(const uint8_t* s, uint8_t* d, size_t width) {
  // 8 source bytes and 4 output bytes per pixel.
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
        // c × a stays below 2^32 since a < 0xffff here, and premultiplied ≤ a keeps the next
        // product in range too. Both divisions truncate: 0x8000 at alpha 0x8000 gives 0x4000, then
        // 0x7fff, so 0x7f rather than 0x80.
        const uint32_t premultiplied = c[i] * a / 0xffff;
        d[i] = static_cast<uint8_t>(premultiplied * 0xffff / a >> 8);
      }
      d[3] = static_cast<uint8_t>(a >> 8);
    }
  }
}

bool readHeader(png_structp png, png_infop info, Source& s) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_read_fn(png, &s, onRead);
  // A corrupt ancillary chunk makes the file corrupt, as a critical one does.
  png_set_crc_action(png, PNG_CRC_DEFAULT, PNG_CRC_ERROR_QUIT);
  // Reads from offset 0, so the signature Open already compared is read again, followed by every
  // chunk before the image data.
  png_read_info(png, info);
  return true;
}

// Palette to RGB, tRNS to an alpha channel, grey below 8 bits to 8 bits, grey to RGB, and an
// opaque alpha where the image has none: every row ends as RGBA of 8 or 16 bits.
bool setTransforms(png_structp png, png_infop info, bool sixteen, int* passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  const int colorType = png_get_color_type(png, info);
  png_set_expand(png);
  png_set_gray_to_rgb(png);
  // Taken from the original colour type, since expand turns tRNS into an alpha channel; the filler
  // is added only where no alpha will exist, otherwise rows would stay at three channels and fail
  // Start's layout check.
  const bool hasAlpha = (colorType & PNG_COLOR_MASK_ALPHA) != 0 || png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  if (!hasAlpha) png_set_filler(png, sixteen ? 0xffff : 0xff, PNG_FILLER_AFTER);
  *passes = png_set_interlace_handling(png);
  // Without this update, channels and rowbytes would still describe the stored format rather than
  // the transformed one Start checks.
  png_read_update_info(png, info);
  return true;
}

bool readRow(png_structp png, uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_read_row(png, row, nullptr);
  return true;
}

// Each pass rereads every row into the same buffer, adding that pass's pixels to what earlier
// passes left, so the buffer must hold the whole image.
bool readAllPasses(png_structp png, uint8_t* rows, size_t rowBytes, png_uint_32 height, int passes) {
  if (setjmp(png_jmpbuf(png))) return false;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(png, rows + rowBytes * y, nullptr);
  }
  return true;
}

bool readEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  // Reads the chunks after the image data and checks their CRCs, so damage there still fails the
  // decode.
  png_read_end(png, nullptr);
  return true;
}

void onWriteError(png_structp png, png_const_charp msg) {
  auto* message = static_cast<char*>(png_get_error_ptr(png));
  // The error pointer is the writer's message_, whose size is 256.
  std::snprintf(message, 256, "png: %s", msg);
  png_longjmp(png, 1);
}

void onWrite(png_structp png, png_bytep data, size_t n) {
  static_cast<std::string*>(png_get_io_ptr(png))->append(reinterpret_cast<const char*>(data), n);
}

// Output goes to a string, so there is nothing to flush.
void onFlush(png_structp) {}

bool writeHeader(png_structp png, png_infop info, std::string* out, png_uint_32 width, png_uint_32 height) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_set_write_fn(png, out, onWrite, onFlush);
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_NONE);
  png_write_info(png, info);
  return true;
}

bool writeRow(png_structp png, const uint8_t* row) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_row(png, row);
  return true;
}

bool writeEnd(png_structp png) {
  if (setjmp(png_jmpbuf(png))) return false;
  png_write_end(png, nullptr);
  return true;
}

}  // namespace

PNGRowReader::PNGRowReader(std::string_view bytes) {
  source_.data = reinterpret_cast<const unsigned char*>(bytes.data());
  source_.size = bytes.size();
  // A failed creation leaves png_ or info_ null; Open and Start report it as out of memory.
  png_ = png_create_read_struct(PNG_LIBPNG_VER_STRING, &source_, onError, onWarning);
  if (png_ != nullptr) info_ = png_create_info_struct(png_);
}

// The info struct is passed only when it was created.
PNGRowReader::~PNGRowReader() { png_destroy_read_struct(&png_, info_ != nullptr ? &info_ : nullptr, nullptr); }

base::Status PNGRowReader::Open() {
  if (png_ == nullptr || info_ == nullptr) return base::Fail("png: out of memory");
  // Checked before libpng sees any data, so "" and "GIF89a" both give "not a PNG file".
  if (source_.size < 8 || png_sig_cmp(source_.data, 0, 8) != 0) return base::Fail("png: not a PNG file");
  if (!readHeader(png_, info_, source_)) return base::Fail(std::string(source_.message));
  width_ = png_get_image_width(png_, info_);
  height_ = png_get_image_height(png_, info_);
  return {};
}

base::Status PNGRowReader::Start() {
  // The product is reached only when both sides are at most 65535, so it cannot overflow. 16384 ×
  // 16384 = 2^28 passes; 65535 × 4097 = 268496895 exceeds 268435456 and is refused.
  if (width_ > kMaxPNGSide || height_ > kMaxPNGSide || width_ * height_ > kMaxPNGPixels) {
    return base::Fail(fmt::format("png: image of {}x{} pixels exceeds the decoding limit", width_, height_));
  }
  // Bit depth of the file; no transform strips 16 bits, so 16-bit rows stay 16-bit.
  sixteen_ = png_get_bit_depth(png_, info_) == 16;
  int passes = 1;
  if (!setTransforms(png_, info_, sixteen_, &passes)) return base::Fail(std::string(source_.message));
  const size_t outRow = static_cast<size_t>(width_) * 4;
  const size_t readRowBytes = sixteen_ ? outRow * 2 : outRow;
  // Guards that the transforms produced four channels at the expected row size before any buffer
  // is sized from it.
  if (png_get_channels(png_, info_) != 4 || png_get_rowbytes(png_, info_) != readRowBytes) {
    return base::Fail("png: unsupported pixel layout");
  }
  interlaced_ = passes > 1;
  if (interlaced_) {
    // The limit above bounds this to at most 2^28 pixels of 8 bytes each.
    read_.resize(readRowBytes * static_cast<size_t>(height_));
    if (!readAllPasses(png_, read_.data(), readRowBytes, static_cast<png_uint_32>(height_), passes)) {
      return base::Fail(std::string(source_.message));
    }
  } else {
    // A plain image reuses one row for every NextRow.
    read_.resize(readRowBytes);
  }
  if (sixteen_) narrow_.resize(outRow);
  return {};
}

base::Expected<const uint8_t*> PNGRowReader::NextRow() {
  // Calling past the last row fails instead of asking libpng for more.
  if (nextRow_ >= height_) return base::Fail("png: no more rows");
  const size_t outRow = static_cast<size_t>(width_) * 4;
  const size_t readRowBytes = sixteen_ ? outRow * 2 : outRow;
  const uint8_t* row = nullptr;
  if (interlaced_) {
    row = read_.data() + readRowBytes * static_cast<size_t>(nextRow_);
  } else {
    // Overwrites the row returned by the previous call; on failure nextRow_ stays unchanged.
    if (!readRow(png_, read_.data())) return base::Fail(std::string(source_.message));
    row = read_.data();
  }
  ++nextRow_;
  if (!sixteen_) return row;
  narrowRow(row, narrow_.data(), static_cast<size_t>(width_));
  // narrow_ is overwritten by the next call, like read_.
  return static_cast<const uint8_t*>(narrow_.data());
}

base::Status PNGRowReader::Finish() {
  if (!readEnd(png_)) return base::Fail(std::string(source_.message));
  return {};
}

PNGRowWriter::PNGRowWriter() {
  png_ = png_create_write_struct(PNG_LIBPNG_VER_STRING, message_, onWriteError, onWarning);
  if (png_ != nullptr) info_ = png_create_info_struct(png_);
}

PNGRowWriter::~PNGRowWriter() { png_destroy_write_struct(&png_, info_ != nullptr ? &info_ : nullptr); }

base::Status PNGRowWriter::Start(int64_t width, int64_t height) {
  if (png_ == nullptr || info_ == nullptr) return base::Fail("png: out of memory");
  // Only the side limit applies when writing; there is no pixel-count limit.
  if (width < 1 || height < 1 || width > kMaxPNGSide || height > kMaxPNGSide) {
    return base::Fail(fmt::format("png: cannot encode an image of {}x{} pixels", width, height));
  }
  if (!writeHeader(png_, info_, &out_, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height))) {
    return base::Fail(std::string(message_));
  }
  return {};
}

base::Status PNGRowWriter::WriteRow(const uint8_t* rgba) {
  if (!writeRow(png_, rgba)) return base::Fail(std::string(message_));
  return {};
}

base::Expected<std::string> PNGRowWriter::Finish() {
  if (!writeEnd(png_)) return base::Fail(std::string(message_));
  // Moves the accumulated file out of the writer.
  return std::move(out_);
}

base::Expected<RGBAImage> DecodePNG(std::string_view bytes) {
  PNGRowReader reader(bytes);
  TX_TRY_STATUS(reader.Open());
  TX_TRY_STATUS(reader.Start());
  RGBAImage out{.width = reader.Width(), .height = reader.Height(), .pix = {}};
  const size_t outRow = static_cast<size_t>(out.width) * 4;
  // Storage grows with the rows actually present, so a truncated file with a large header fails
  // before it costs the whole image.
  for (int64_t y = 0; y < out.height; ++y) {
    // Each row is copied before the next NextRow call overwrites it.
    TX_TRY(const uint8_t* row, reader.NextRow());
    out.pix.insert(out.pix.end(), row, row + outRow);
  }
  // Without this step, damage in the chunks after the image data would go unnoticed.
  TX_TRY_STATUS(reader.Finish());
  return out;
}

base::Expected<PNGSize> PNGDimensions(std::string_view bytes) {
  PNGRowReader reader(bytes);
  TX_TRY_STATUS(reader.Open());
  // Start is never called, so the size limit does not apply; a damaged IHDR still fails because
  // Open reads the header through libpng.
  return PNGSize{reader.Width(), reader.Height()};
}

}  // namespace tarvinex::imaging
