/*
 * Turns a voice tier's enrolment JSON into a flat SampleRequirements, maps a container name to a
 * MIME type, and reads an upload slot out of a loosely shaped reply. The private block structs
 * mirror the enrolment document, so one non-strict decode fills them all. VoiceSampleRequirements
 * then trims values, picks first entries and applies defaults. It refuses in a fixed order: tier
 * enabled, block present and decodable, consent text, script, container, sample rate, channels,
 * duration. DecodeSampleUploadSlot instead walks a parsed json::Value and accepts camel-case or
 * snake-case keys.
 */
#include "platform/voice_enrollment.h"

#include "base/digest.h"
#include "base/text.h"
#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_tolerant.h"

namespace tarvinex::platform {

TX_JSON_DEFINE(EnrollmentPurpose);
TX_JSON_DEFINE(SampleRequirements);

namespace {

// Every limit is optional. The JSON key "default" fills defaultDays, and a missing limit becomes 0
// in the requirements.
struct retainDaysBlock {
  std::optional<int64_t> min;
  std::optional<int64_t> max;
  std::optional<int64_t> defaultDays;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("min", &retainDaysBlock::min), json::Field("max", &retainDaysBlock::max),
                           json::Field("default", &retainDaysBlock::defaultDays));
  }
};

struct consentBlock {
  std::string version;
  std::string text;
  std::vector<EnrollmentPurpose> purposes;
  std::optional<retainDaysBlock> retainDays;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("version", &consentBlock::version), json::Field("text", &consentBlock::text),
                           json::Field("purposes", &consentBlock::purposes),
                           json::Field("retainDays", &consentBlock::retainDays));
  }
};

struct scriptBlock {
  std::string id;
  std::string language;
  std::vector<std::string> paragraphs;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("id", &scriptBlock::id), json::Field("language", &scriptBlock::language),
                           json::Field("paragraphs", &scriptBlock::paragraphs));
  }
};

// If preferred is present it is used, even when it is 0; otherwise min is used.
struct rateBlock {
  std::optional<int64_t> min;
  std::optional<int64_t> preferred;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("min", &rateBlock::min), json::Field("preferred", &rateBlock::preferred));
  }
};

struct durationBlock {
  std::optional<double> min;
  std::optional<double> max;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("min", &durationBlock::min), json::Field("max", &durationBlock::max));
  }
};

struct qualityBlock {
  std::string measurement;
  std::optional<double> maxSilenceRatio;
  std::optional<double> maxClippingRatio;
  std::optional<double> minSignalToNoiseDb;
  std::optional<double> minPeakDbfs;
  static constexpr auto JsonFields() {
    using R = qualityBlock;
    return std::make_tuple(json::Field("measurement", &R::measurement),
                           json::Field("maxSilenceRatio", &R::maxSilenceRatio),
                           json::Field("maxClippingRatio", &R::maxClippingRatio),
                           json::Field("minSignalToNoiseDb", &R::minSignalToNoiseDb),
                           json::Field("minPeakDbfs", &R::minPeakDbfs));
  }
};

// container, channels and bitDepth are lists, and only the first element of each is read. maxBytes
// stays 0 when absent.
struct sampleBlock {
  std::vector<std::string> container;
  std::optional<rateBlock> sampleRateHz;
  std::vector<int64_t> channels;
  std::vector<int64_t> bitDepth;
  std::optional<durationBlock> durationSeconds;
  int64_t maxBytes = 0;
  std::optional<qualityBlock> quality;
  static constexpr auto JsonFields() {
    using R = sampleBlock;
    return std::make_tuple(json::Field("container", &R::container), json::Field("sampleRateHz", &R::sampleRateHz),
                           json::Field("channels", &R::channels), json::Field("bitDepth", &R::bitDepth),
                           json::Field("durationSeconds", &R::durationSeconds),
                           json::Field("maxBytes", &R::maxBytes), json::Field("quality", &R::quality));
  }
};

struct enrollmentBlock {
  consentBlock consent;
  scriptBlock script;
  sampleBlock sample;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("consent", &enrollmentBlock::consent),
                           json::Field("script", &enrollmentBlock::script),
                           json::Field("sample", &enrollmentBlock::sample));
  }
};

// Accepts only ASCII letters and digits, so "wav.x" fails at the dot and any slash fails. An empty
// string passes because the loop never runs.
bool plainContainer(std::string_view c) {
  for (unsigned char ch : c) {
    if (!((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9'))) return false;
  }
  return true;
}

}  // namespace

// consentText is stored trimmed, so whitespace around the text in the block does not change the
// digest.
std::string SampleRequirements::ConsentDigest() const { return "sha256:" + base::HexEncode(base::Sha256(consentText)); }

base::Expected<SampleRequirements> VoiceSampleRequirements(const Tier& tier) {
  const std::string& id = tier.id;
  if (!tier.enabled) {
    // When the tier has no disabledCode, a fixed explanation is appended in its place.
    return base::Fail(Blocked("voice_tier_disabled", "声音复刻档位 " + id + " 现在不可用：" +
                                                         (tier.disabledCode.empty() ? std::string("这一档暂时关闭了")
                                                                                    : tier.disabledCode)));
  }
  if (!tier.enrollment || base::IsBlank(tier.enrollment->bytes)) {
    return base::Fail(Blocked("voice_enrollment_missing", "没有拿到 " + id + " 的录制要求"));
  }
  auto unreadable = [&] { return base::Fail(Blocked("voice_enrollment_invalid", "读不出 " + id + " 的录制要求")); };
  enrollmentBlock block;
  // Non-strict decoding ignores unknown keys. A document that is just null decodes to an empty
  // block, which is then refused for missing consent text rather than as unreadable.
  if (!json::Unmarshal(tier.enrollment->bytes, block, json::DecodeOptions{.strict = false})) return unreadable();

  SampleRequirements req;
  req.tier = id;
  req.consentText = std::string(base::TrimSpace(block.consent.text));
  if (req.consentText.empty()) {
    return base::Fail(Blocked("voice_consent_text_missing", "没有拿到 " + id + " 的授权说明，没有它不会开始录音"));
  }
  req.consentVersion = std::string(base::TrimSpace(block.consent.version));
  req.purposes = block.consent.purposes;
  // Without a retainDays object, all three retention fields stay 0.
  if (const auto& days = block.consent.retainDays) {
    req.retainDaysMin = days->min.value_or(0);
    req.retainDaysMax = days->max.value_or(0);
    req.retainDays = days->defaultDays.value_or(0);
  }
  // Blank paragraphs are dropped, so a script made only of spaces is refused as missing.
  for (const auto& p : block.script.paragraphs) {
    std::string_view t = base::TrimSpace(p);
    if (!t.empty()) req.script.emplace_back(t);
  }
  if (req.script.empty()) return base::Fail(Blocked("voice_script_missing", "没有拿到 " + id + " 的朗读文本"));

  const sampleBlock& s = block.sample;
  if (s.container.empty()) {
    return base::Fail(Blocked("voice_sample_container_missing", "没有拿到 " + id + " 的录音格式要求"));
  }
  // Only the first container counts: [" WAV ", "mp3"] gives "wav".
  req.container = base::ToLowerASCII(base::TrimSpace(s.container.front()));
  // An empty container passes this check and later maps to application/octet-stream.
  if (!plainContainer(req.container)) return unreadable();

  std::optional<int64_t> rate;
  // {"preferred":0,"min":16000} yields 0 and is refused below, while {"min":16000} alone yields
  // 16000.
  if (s.sampleRateHz) rate = s.sampleRateHz->preferred ? s.sampleRateHz->preferred : s.sampleRateHz->min;
  if (!rate || *rate < 1) return base::Fail(Blocked("voice_sample_rate_missing", "没有拿到 " + id + " 的采样率要求"));
  req.sampleRateHz = *rate;

  // Only the first channel count is used: [2, 1] gives 2.
  if (s.channels.empty() || s.channels.front() < 1) {
    return base::Fail(Blocked("voice_sample_channels_missing", "没有拿到 " + id + " 的声道要求"));
  }
  req.channels = s.channels.front();
  // An empty list, or a first depth that is not positive, falls back to 16.
  req.bitDepth = !s.bitDepth.empty() && s.bitDepth.front() > 0 ? s.bitDepth.front() : 16;

  // Both bounds must be present; a block with only min is refused as missing.
  if (!s.durationSeconds || !s.durationSeconds->min || !s.durationSeconds->max) {
    return base::Fail(Blocked("voice_sample_duration_missing", "没有拿到 " + id + " 的录音时长要求"));
  }
  req.minDurationSeconds = *s.durationSeconds->min;
  req.maxDurationSeconds = *s.durationSeconds->max;
  // min must be positive and strictly below max, so min 30 with max 30 is refused. Because the
  // comparison is negated, a NaN bound is refused as well.
  if (req.minDurationSeconds <= 0 || !(req.minDurationSeconds < req.maxDurationSeconds)) {
    return base::Fail(Blocked("voice_sample_duration_invalid", "拿到的 " + id + " 录音时长要求不可用"));
  }
  // Quality limits are copied as optionals, so absent ones stay unset and are left out when the
  // requirements are written.
  if (s.quality) {
    req.maxSilenceRatio = s.quality->maxSilenceRatio;
    req.maxClippingRatio = s.quality->maxClippingRatio;
    req.minSignalToNoiseDb = s.quality->minSignalToNoiseDb;
    req.minPeakDbfs = s.quality->minPeakDbfs;
  }
  req.maxBytes = s.maxBytes;
  req.endpoint = tier.endpoint;
  return req;
}

std::string SampleMediaType(std::string_view container) {
  // Matching is done on the lower-cased name, so "FLAC" gives audio/flac, and an empty name gives
  // the fallback.
  const std::string c = base::ToLowerASCII(container);
  if (c == "wav" || c == "wave") return "audio/wav";
  if (c == "mp3") return "audio/mpeg";
  if (c == "m4a" || c == "mp4") return "audio/mp4";
  if (c == "ogg" || c == "opus") return "audio/ogg";
  if (c == "flac") return "audio/flac";
  return "application/octet-stream";
}

base::Expected<SampleUploadSlot> DecodeSampleUploadSlot(std::string_view data) {
  auto parsed = json::Parse(data);
  // A null reply passes this check and falls through to the missing-reference refusal below.
  // Anything else that is not an object is refused here.
  if (!parsed || !(parsed->IsObject() || parsed->IsNull())) {
    return base::Fail(Blocked("voice_upload_slot_invalid", "上传位置读不出来"));
  }
  const json::Value& obj = *parsed;
  SampleUploadSlot slot;
  // Each field is looked up under the listed spellings; the address also accepts a bare "url".
  slot.artifactRef = tolerant::Text(tolerant::Take(obj, {"artifactRef", "artifact_ref"}));
  slot.uploadUrl = tolerant::Text(tolerant::Take(obj, {"uploadUrl", "upload_url", "url"}));
  // An expiry that is not a string, or not RFC 3339, is left unset rather than refused.
  if (const json::Value* at = tolerant::Take(obj, {"expiresAt", "expires_at"}); at != nullptr && at->IsString()) {
    if (auto t = base::ParseRFC3339(base::TrimSpace(at->text))) slot.expiresAt = *t;
  }
  // A limit that yields no integer leaves maxBytes at 0.
  slot.maxBytes = tolerant::Integer(tolerant::Take(obj, {"maxBytes", "max_bytes"})).value_or(0);
  slot.acceptedMime = tolerant::TextList(tolerant::Take(obj, {"acceptedMime", "accepted_mime"}));
  // Only the reference and the address are required; the other fields may stay empty.
  if (slot.artifactRef.empty() || slot.uploadUrl.empty()) {
    return base::Fail(Blocked("voice_upload_slot_invalid", "没有拿到可用的上传位置"));
  }
  return slot;
}

}  // namespace tarvinex::platform
