#include "voicesample/measure.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace tarvinex::voicesample {

namespace {

// The silence threshold never goes below one step of 16-bit audio.
constexpr double kOneStep = 1.0 / 32768;
// Beyond this amplitude a sum of 2^26 squares could overflow.
constexpr double kLargeAmplitude = 1e150;

// Signal-to-noise over the window levels; nothing when it cannot be told.
std::optional<double> signalToNoise(const std::vector<double>& levels, int64_t silentWindows, double noiseMean) {
  const size_t n = levels.size();
  if (n == 0) return std::nullopt;
  std::vector<double> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double fraction) {
    auto k = static_cast<int64_t>(fraction * static_cast<double>(n - 1));
    return sorted[static_cast<size_t>(std::clamp<int64_t>(k, 0, static_cast<int64_t>(n - 1)))];
  };
  const double signal = at(0.9);
  if (signal <= 0) return std::nullopt;
  const bool fromSilence = silentWindows >= 2;
  const double noise = fromSilence ? noiseMean : at(0.05);
  if (noise <= 0) return 120.0;
  // The quotient of two finite levels may overflow; the difference of their logarithms cannot.
  const double ratio = signal / noise;
  const double snr = std::isfinite(ratio) ? 20 * std::log10(ratio) : 20 * (std::log10(signal) - std::log10(noise));
  if (!fromSilence && snr < 3) return std::nullopt;
  return snr;
}

double amplitudeToDbfs(double x) {
  if (!(x > 0)) return kFloorDbfs;
  return std::max(20 * std::log10(x), kFloorDbfs);
}

// The mono mix of frame i: the mean of its values. A sum of large float values may overflow where
// the mean does not; such a frame is averaged term by term. Channels is the count when it is
// known at compile time, 0 otherwise.
template <size_t Channels>
double mixAt(const double* values, size_t channels, size_t i) {
  const size_t ch = Channels != 0 ? Channels : channels;
  const double* v = values + i * ch;
  if (ch == 1) return v[0];
  double sum = 0;
  for (size_t j = 0; j < ch; ++j) sum += v[j];
  double mean = sum / static_cast<double>(ch);
  if (!std::isfinite(mean)) {
    mean = 0;
    for (size_t j = 0; j < ch; ++j) mean += v[j] / static_cast<double>(ch);
  }
  return mean;
}

// One pass over the mono mix, which is never stored (fresh memory is costly to touch): appends
// each window's sum of squares to sums, each value first multiplied by inverse when scaled, and
// returns the peak amplitude.
template <size_t Channels>
double windowSumsOf(const PCM& pcm, uint64_t w, bool scaled, double inverse, std::vector<double>& sums) {
  const size_t frames = pcm.Frames();
  const double* values = pcm.values.data();
  double peak = 0;
  for (size_t start = 0; start < frames; start += w) {
    const size_t end = std::min<size_t>(frames, start + w);
    double sum = 0;
    for (size_t i = start; i < end; ++i) {
      const double x = mixAt<Channels>(values, pcm.channels, i);
      peak = std::max(peak, std::abs(x));
      const double y = scaled ? x * inverse : x;
      sum += y * y;
    }
    sums.push_back(sum);
  }
  return peak;
}

double windowSums(const PCM& pcm, uint64_t w, bool scaled, double inverse, std::vector<double>& sums) {
  switch (pcm.channels) {
    case 1: return windowSumsOf<1>(pcm, w, scaled, inverse, sums);
    case 2: return windowSumsOf<2>(pcm, w, scaled, inverse, sums);
    default: return windowSumsOf<0>(pcm, w, scaled, inverse, sums);
  }
}

}  // namespace

TX_JSON_DEFINE(Measurement);

Measurement Measure(const PCM& pcm, int64_t sizeBytes) {
  Measurement m;
  m.method = std::string(kMethod);
  m.sampleRateHz = pcm.sampleRateHz;
  m.channels = pcm.channels;
  m.bitDepth = pcm.bitDepth;
  m.sizeBytes = sizeBytes;
  const size_t frames = pcm.Frames();
  if (frames == 0 || pcm.sampleRateHz == 0) return m;
  const double rate = pcm.sampleRateHz;
  m.durationSeconds = static_cast<double>(frames) / rate;
  if (pcm.samples > 0) m.clippingRatio = static_cast<double>(pcm.clipped) / static_cast<double>(pcm.samples);

  // 20 ms windows; rates up to 2^32 − 1 Hz need 64 bits for the product.
  const uint64_t w = std::max<uint64_t>(uint64_t{pcm.sampleRateHz} * 20 / 1000, 1);
  std::vector<double> levels;
  levels.reserve(frames / w + 1);
  double peak = windowSums(pcm, w, false, 1, levels);
  // Squares of float values far beyond full scale overflow: levels are then taken of the mix
  // scaled by its peak and scaled back. Anything short of that is measured as it is.
  const double scale = peak > kLargeAmplitude ? peak : 1;
  if (scale != 1) {
    levels.clear();
    peak = windowSums(pcm, w, true, 1 / scale, levels);
  }
  double total = 0;
  for (size_t k = 0; k < levels.size(); ++k) {
    const size_t start = k * w;
    const size_t count = std::min<size_t>(frames - start, w);
    total += levels[k];
    levels[k] = scale * std::sqrt(levels[k] / static_cast<double>(count));
  }
  m.peakDbfs = amplitudeToDbfs(peak);
  m.rmsDbfs = amplitudeToDbfs(scale * std::sqrt(total / static_cast<double>(frames)));

  const double threshold = std::max(0.01 * peak, kOneStep);
  const size_t n = levels.size();
  int64_t silent = 0;
  double noiseSum = 0;
  for (double level : levels) {
    if (level < threshold) {
      ++silent;
      noiseSum += level;
    }
  }
  double noiseMean = silent > 0 ? noiseSum / static_cast<double>(silent) : 0;
  if (!std::isfinite(noiseMean)) {
    // Summed as parts of the mean, which cannot overflow.
    noiseMean = 0;
    for (double level : levels) {
      if (level < threshold) noiseMean += level / static_cast<double>(silent);
    }
  }
  m.silenceRatio = static_cast<double>(silent) / static_cast<double>(n);
  size_t leading = 0;
  while (leading < n && levels[leading] < threshold) ++leading;
  size_t trailing = 0;
  while (trailing < n - leading && levels[n - 1 - trailing] < threshold) ++trailing;
  const double windowSeconds = static_cast<double>(w) / rate;
  m.leadingSilenceSeconds = static_cast<double>(leading) * windowSeconds;
  m.trailingSilenceSeconds = static_cast<double>(trailing) * windowSeconds;
  m.signalToNoiseDb = signalToNoise(levels, silent, noiseMean);
  return m;
}

}  // namespace tarvinex::voicesample
