#pragma once
// PNG a row at a time, for images too large to hold twice: a reader that gives each row as 8-bit
// non-premultiplied RGBA (the conversion of DecodePNG), and a writer of 8-bit RGBA rows.

#include <png.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvinex::imaging {

namespace png_internal {
// State shared with libpng's callbacks: the input, and the text of the last error.
struct Source {
  const unsigned char* data = nullptr;
  size_t size = 0;
  size_t offset = 0;
  char message[256] = {};
};
}  // namespace png_internal

class PNGRowReader {
 public:
  // Reads from `bytes`, which must outlive the reader.
  explicit PNGRowReader(std::string_view bytes);
  ~PNGRowReader();
  PNGRowReader(const PNGRowReader&) = delete;
  PNGRowReader& operator=(const PNGRowReader&) = delete;

  // Reads the signature and the header chunks; no pixel storage exists yet.
  base::Status Open();
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // Refuses an image beyond kMaxPNGSide or kMaxPNGPixels, then prepares the rows. An interlaced
  // image is decoded whole here, since later passes fill in earlier rows; a plain one costs a row.
  base::Status Start();
  // The next row: Width() pixels of 8-bit RGBA, valid until the next call.
  base::Expected<const uint8_t*> NextRow();
  // After the last row: the chunks after the image data, checksums included.
  base::Status Finish();

 private:
  png_internal::Source source_;
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  int64_t width_ = 0;
  int64_t height_ = 0;
  bool sixteen_ = false;
  bool interlaced_ = false;
  int64_t nextRow_ = 0;
  std::vector<uint8_t> read_;    // what libpng writes: one row, or the whole interlaced image
  std::vector<uint8_t> narrow_;  // a 16-bit row converted to 8 bits
};

// 8-bit RGBA rows to a PNG: no filtering (the rows here are mostly alike, and adaptive filtering
// costs more than twice the time for nothing), default compression, no interlacing.
class PNGRowWriter {
 public:
  PNGRowWriter();
  ~PNGRowWriter();
  PNGRowWriter(const PNGRowWriter&) = delete;
  PNGRowWriter& operator=(const PNGRowWriter&) = delete;

  base::Status Start(int64_t width, int64_t height);
  // One row of width × 4 bytes; exactly `height` of them before Finish.
  base::Status WriteRow(const uint8_t* rgba);
  // The whole file.
  base::Expected<std::string> Finish();

 private:
  png_structp png_ = nullptr;
  png_infop info_ = nullptr;
  std::string out_;
  char message_[256] = {};
};

}  // namespace tarvinex::imaging
