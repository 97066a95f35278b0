// Feeds arbitrary bytes to the voice tier's enrolment reader and the upload slot reader. Beyond
// not crashing: accepted requirements keep their invariants (a plain container, a positive rate
// and channel count, a usable duration range) and can be written as JSON.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/bind.h"
#include "platform/voice_enrollment.h"

using namespace tarvinex;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  platform::Tier tier;
  tier.id = "voice.clone";
  tier.endpoint = "/v1/media/voice/jobs";
  tier.enrollment = json::Raw{std::string(in)};
  auto req = platform::VoiceSampleRequirements(tier);
  if (req) {
    for (unsigned char c : req->container) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
    }
    if (req->sampleRateHz < 1 || req->channels < 1 || req->bitDepth < 1 || req->consentText.empty() ||
        req->script.empty() || !(req->minDurationSeconds > 0 && req->minDurationSeconds < req->maxDurationSeconds)) {
      std::abort();
    }
    if (!json::Marshal(*req, json::WriteOptions{.escapeHTML = false, .indent = false})) std::abort();
    if (req->ConsentDigest().size() != 71) std::abort();
  } else if (req.error().Message().empty()) {
    std::abort();
  }
  auto slot = platform::DecodeSampleUploadSlot(in);
  if (slot && (slot->artifactRef.empty() || slot->uploadUrl.empty())) std::abort();
  return 0;
}
