#pragma once
// RIFF/WAVE decoding of a voice sample held whole in memory: integer PCM of 8, 16, 24 or 32 bits
// and IEEE float of 32 or 64 bits, any channel count.

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tarvinex::voicesample {

// A decoded recording. The channel values sit in one flat buffer, frame after frame in file
// order and within a frame in the file's channel order, each scaled to full scale ±1.
struct PCM {
  uint32_t sampleRateHz = 0;
  uint16_t channels = 0;
  uint16_t bitDepth = 0;
  std::vector<double> values;  // frames × channels
  int64_t clipped = 0;         // values at a clipping extreme
  int64_t samples = 0;         // values decoded

  size_t Frames() const { return channels == 0 ? 0 : values.size() / channels; }
};

// The text of the error DecodeWAV gives for bytes that are no RIFF/WAVE container at all.
inline constexpr std::string_view kNotWAVText = "payload is not a RIFF/WAVE container";

// True for the not-a-WAV error of DecodeWAV, told from every other decoding error.
bool IsNotWAV(const base::Error& err);

// Decodes a RIFF/WAVE file. Errors: the not-a-WAV error (IsNotWAV), or a plain error naming what
// is wrong with the container or its format. Float values that are not numbers decode as 0 and
// infinities as ±1, all of them counted as clipped, so every value handed on is finite.
base::Expected<PCM> DecodeWAV(std::string_view bytes);

}  // namespace tarvinex::voicesample
