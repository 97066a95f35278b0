#pragma once
// Animated GIF from PNG frames, for element recordings: a fixed palette and a fixed layout, so the
// same frames always give the same bytes.

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace tarvinex::imaging {

// The Plan 9 palette: 256 opaque colours (r, g, b), from (0,0,0) to (0xFF,0xFF,0xFF).
const std::array<std::array<uint8_t, 3>, 256>& Plan9Palette();

// One GIF89a stream of the frames in order. The logical screen is the first frame's size; a later
// frame is placed at the top left and must fit inside it ("gif: image block is out of bounds").
// Every pixel becomes its nearest palette colour (no dithering); each frame is shown for
// frameDelayMillis / 10 hundredths of a second; more than one frame loops forever (NETSCAPE2.0).
// Frames are decoded one at a time; a frame that does not decode fails the encoding with the
// decoder's error, before any size error of an earlier frame.
base::Expected<std::string> EncodeGIF(const std::vector<std::string>& pngFrames, int64_t frameDelayMillis);

}  // namespace tarvinex::imaging
