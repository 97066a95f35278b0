#pragma once
// Pixel-by-pixel comparison of two PNG images, for visual diffs of element screenshots.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tarvinex::imaging {

struct PNGDiff {
  std::string png;      // the diff image
  int64_t changed = 0;  // pixels painted red in it
  int64_t total = 0;    // its width × height
};

// Compares the two images on a canvas as wide as the wider and as high as the higher of them,
// both placed at the top left. A pixel is unchanged when it lies inside both images and no channel
// of their 8-bit RGBA values (DecodePNG's conversion) differs by more than `threshold`. The diff
// image is 8-bit RGBA: (0,0,0,0) for an unchanged pixel, (255,0,0,255) for a changed one.
//
// Both headers are held to DecodePNG's size limit before any pixel is decoded, and the images are
// read and the diff written a row at a time (an interlaced input is decoded whole), so memory
// stays a few rows. A decoding error of either image is returned; an empty canvas is "empty
// visual image".
base::Expected<PNGDiff> ComparePNGs(std::string_view baseline, std::string_view current, int64_t threshold);

}  // namespace tarvinex::imaging
