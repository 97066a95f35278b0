// Feeds arbitrary bytes to the WAV decoder, the measures and the check. Beyond not crashing:
// whatever decodes measures in finite numbers, and its report can be written as JSON.

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/bind.h"
#include "voicesample/check.h"
#include "voicesample/measure.h"
#include "voicesample/wav.h"

using namespace tarvinex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto pcm = voicesample::DecodeWAV(in);
  // A refusal must still explain itself; nothing else is checked for rejected input.
  if (!pcm) {
    if (pcm.error().Message().empty()) std::abort();
    return 0;
  }
  // The decoder's sample count must match the values it returned, and the clipped count is a
  // subset of those samples.
  if (pcm->samples != static_cast<int64_t>(pcm->values.size()) || pcm->clipped > pcm->samples) std::abort();
  for (double v : pcm->values) {
    if (!std::isfinite(v)) std::abort();
  }
  // Measure also receives the input's byte size, which the check below compares against maxBytes.
  voicesample::Measurement m = voicesample::Measure(*pcm, static_cast<int64_t>(size));
  // signalToNoiseDb is optional; a missing value stands in as 0 so that only a present one is
  // tested for finiteness.
  for (double v : {m.durationSeconds, m.peakDbfs, m.rmsDbfs, m.clippingRatio, m.silenceRatio, m.leadingSilenceSeconds,
                   m.trailingSilenceSeconds, m.signalToNoiseDb.value_or(0)}) {
    if (!std::isfinite(v)) std::abort();
  }
  if (m.silenceRatio < 0 || m.silenceRatio > 1 || m.clippingRatio < 0 || m.clippingRatio > 1) std::abort();
  // Fixed requirements give Check something to compare against: 16 kHz mono WAV, 0.01 to 30
  // seconds, and maxBytes of 1 << 20, which is 1048576.
  voicesample::Report r = voicesample::Check(m, "wav",
                                             {.container = "wav",
                                              .sampleRateHz = 16000,
                                              .channels = 1,
                                              .minDurationSeconds = 0.01,
                                              .maxDurationSeconds = 30,
                                              .maxSilenceRatio = 0.5,
                                              .maxClippingRatio = 0.01,
                                              .minSignalToNoiseDb = 10,
                                              .minPeakDbfs = -40,
                                              .maxBytes = 1 << 20});
  // With these requirements Check must report nine findings for every decoded sample, whatever its
  // measures.
  if (r.findings.size() != 9) std::abort();
  if (!json::Marshal(r)) std::abort();
  return 0;
}
