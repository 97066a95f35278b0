#include "imaging/compare.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "imaging/png.h"
#include "imaging/png_rows.h"

namespace tarvinex::imaging {
namespace {

constexpr uint8_t kChanged[4] = {255, 0, 0, 255};

int maxChannelDelta(const uint8_t* a, const uint8_t* b) {
  int most = 0;
  for (int i = 0; i < 4; ++i) most = std::max(most, std::abs(int{a[i]} - int{b[i]}));
  return most;
}

// Paints the changed pixels of one row of the canvas into `diff` (all transparent on entry) and
// returns how many there are. `a` and `b` are the images' rows, or null past an image's last row.
int64_t compareRow(const uint8_t* a, int64_t aWidth, const uint8_t* b, int64_t bWidth, int64_t width,
                   int64_t threshold, uint8_t* diff) {
  int64_t changed = 0;
  int64_t common = 0;
  if (a != nullptr && b != nullptr) {
    common = std::min(aWidth, bWidth);
    // Most rows of a screenshot pair are the same: one memcmp settles them.
    if (std::memcmp(a, b, static_cast<size_t>(common) * 4) != 0) {
      for (int64_t x = 0; x < common; ++x) {
        const uint8_t* pa = a + x * 4;
        const uint8_t* pb = b + x * 4;
        if (std::memcmp(pa, pb, 4) == 0 || maxChannelDelta(pa, pb) <= threshold) continue;
        std::memcpy(diff + x * 4, kChanged, 4);
        ++changed;
      }
    }
  }
  for (int64_t x = common; x < width; ++x) {
    std::memcpy(diff + x * 4, kChanged, 4);
    ++changed;
  }
  return changed;
}

}  // namespace

base::Expected<PNGDiff> ComparePNGs(std::string_view baseline, std::string_view current, int64_t threshold) {
  PNGRowReader a(baseline);
  PNGRowReader b(current);
  TX_TRY_STATUS(a.Open());
  TX_TRY_STATUS(b.Open());
  // Both sizes are checked before either image gets any pixel storage.
  for (const PNGRowReader* r : {&a, &b}) {
    if (r->Width() > kMaxPNGSide || r->Height() > kMaxPNGSide || r->Width() * r->Height() > kMaxPNGPixels) {
      return base::Fail(fmt::format("png: image of {}x{} pixels exceeds the decoding limit", r->Width(), r->Height()));
    }
  }
  const int64_t width = std::max(a.Width(), b.Width());
  const int64_t height = std::max(a.Height(), b.Height());
  if (width == 0 || height == 0) return base::Fail("empty visual image");
  TX_TRY_STATUS(a.Start());
  TX_TRY_STATUS(b.Start());

  PNGRowWriter writer;
  TX_TRY_STATUS(writer.Start(width, height));
  std::vector<uint8_t> diff(static_cast<size_t>(width) * 4);
  int64_t changed = 0;
  for (int64_t y = 0; y < height; ++y) {
    const uint8_t* rowA = nullptr;
    const uint8_t* rowB = nullptr;
    if (y < a.Height()) {
      TX_TRY(rowA, a.NextRow());
    }
    if (y < b.Height()) {
      TX_TRY(rowB, b.NextRow());
    }
    std::fill(diff.begin(), diff.end(), 0);
    changed += compareRow(rowA, a.Width(), rowB, b.Width(), width, threshold, diff.data());
    TX_TRY_STATUS(writer.WriteRow(diff.data()));
  }
  TX_TRY_STATUS(a.Finish());
  TX_TRY_STATUS(b.Finish());
  TX_TRY(std::string png, writer.Finish());
  return PNGDiff{.png = std::move(png), .changed = changed, .total = width * height};
}

}  // namespace tarvinex::imaging
