// Requirements of a voice tier, the consent digest, and the enrolment upload's refusals that must
// send nothing, against the fake media service on loopback.

#include "platform/voice_enrollment.h"

#include <gtest/gtest.h>

#include <fstream>

#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"
#include "testsupport/tools.h"

namespace tarvinex::platform {
namespace {

// Consent with a padded version and padded text, one purpose and retention limits. The expected
// document in ReadsTheBlock shows both values trimmed.
const std::string kConsent = R"({"version":" v3 ","text":"  我同意用我的声音。 ","purposes":[{"id":"tts","label":"朗读"}],
  "retainDays":{"min":30,"max":365,"default":90}})";
// The padded paragraph is trimmed and the blank one is dropped, so two paragraphs remain.
const std::string kScript = R"({"id":"s1","language":"zh","paragraphs":[" 第一段 ","  ","第二段"]})";

// Wraps a sample object, with the default consent and script, into a full enrolment document.
std::string block(const std::string& sample, const std::string& consent = kConsent,
                  const std::string& script = kScript) {
  return R"({"consent":)" + consent + R"(,"script":)" + script + R"(,"sample":)" + sample + "}";
}
std::string sampleWith(const std::string& over) {
  // The base gives preferred 24000 over min 16000, one channel, 24-bit depth, 10 to 60 seconds and
  // a 1000-byte limit.
  std::string base = R"("sampleRateHz":{"min":16000,"preferred":24000},"channels":[1],"bitDepth":[24],
    "durationSeconds":{"min":10,"max":60},"maxBytes":1000,
    "quality":{"measurement":"rms","maxSilenceRatio":0.4,"minPeakDbfs":-30})";
  // When over is empty no comma is added, so the result is just the base object. Otherwise over
  // comes first, for example "container":["wav"], followed by a comma.
  return "{" + over + (over.empty() ? "" : ",") + base + "}";
}

// Builds an enabled tier named voice.clone with the media jobs endpoint. Passing nullopt leaves
// enrollment unset.
Tier tierOf(const std::optional<std::string>& enrollment, bool enabled = true, std::string disabledCode = "") {
  Tier t;
  t.id = "voice.clone";
  t.enabled = enabled;
  t.disabledCode = std::move(disabledCode);
  t.endpoint = "/v1/media/voice/jobs";
  if (enrollment) t.enrollment = json::Raw{*enrollment};
  return t;
}

// Each case breaks one rule and expects a blocked error with an exact code and message.
TEST(VoiceSampleRequirements, RefusalsTable) {
  const std::string ok = sampleWith(R"("container":["wav"])");
  struct Case {
    std::string name;
    Tier tier;
    std::string code;
    std::string message;
  };
  // This passes the container, channel and duration checks, so only the sample rate decides the
  // outcome.
  const std::string rates = R"("container":["wav"],"channels":[1],"durationSeconds":{"min":10,"max":60})";
  // The cases follow the order of the checks. "channels as a number" fails the decode itself,
  // because channels must be a list. "null block" decodes and then fails on the consent text.
  // "preferred rate 0" shows that a present preferred of 0 wins over min 16000.
  const Case cases[] = {
      {"disabled without code", tierOf(block(ok), false), "voice_tier_disabled",
       "声音复刻档位 voice.clone 现在不可用：这一档暂时关闭了"},
      {"disabled with code", tierOf(block(ok), false, "maintenance"), "voice_tier_disabled",
       "声音复刻档位 voice.clone 现在不可用：maintenance"},
      {"no block", tierOf(std::nullopt), "voice_enrollment_missing", "没有拿到 voice.clone 的录制要求"},
      {"channels as a number", tierOf(block(R"({"container":["wav"],"channels":1})")), "voice_enrollment_invalid",
       "读不出 voice.clone 的录制要求"},
      {"not json", tierOf("{"), "voice_enrollment_invalid", "读不出 voice.clone 的录制要求"},
      {"null block", tierOf("null"), "voice_consent_text_missing",
       "没有拿到 voice.clone 的授权说明，没有它不会开始录音"},
      {"blank consent", tierOf(block(ok, R"({"text":"  "})")), "voice_consent_text_missing",
       "没有拿到 voice.clone 的授权说明，没有它不会开始录音"},
      {"blank script", tierOf(block(ok, kConsent, R"({"paragraphs":[" ",""]})")), "voice_script_missing",
       "没有拿到 voice.clone 的朗读文本"},
      {"no container", tierOf(block(sampleWith(R"("container":[])"))), "voice_sample_container_missing",
       "没有拿到 voice.clone 的录音格式要求"},
      {"container leaving the directory", tierOf(block(sampleWith(R"("container":["/../../../victim"])"))),
       "voice_enrollment_invalid", "读不出 voice.clone 的录制要求"},
      {"container with a dot", tierOf(block(sampleWith(R"("container":["wav.x"])"))), "voice_enrollment_invalid",
       "读不出 voice.clone 的录制要求"},
      {"preferred rate 0", tierOf(block(R"({)" + rates + R"(,"sampleRateHz":{"preferred":0,"min":16000}})")),
       "voice_sample_rate_missing", "没有拿到 voice.clone 的采样率要求"},
      {"no rate", tierOf(block(R"({)" + rates + "}")), "voice_sample_rate_missing",
       "没有拿到 voice.clone 的采样率要求"},
      {"channel 0", tierOf(block(R"({"container":["wav"],"sampleRateHz":{"min":8000},"channels":[0]})")),
       "voice_sample_channels_missing", "没有拿到 voice.clone 的声道要求"},
      {"only a minimum duration",
       tierOf(block(R"({"container":["wav"],"sampleRateHz":{"min":8000},"channels":[1],"durationSeconds":{"min":10}})")),
       "voice_sample_duration_missing", "没有拿到 voice.clone 的录音时长要求"},
      {"equal durations",
       tierOf(block(
           R"({"container":["wav"],"sampleRateHz":{"min":8000},"channels":[1],"durationSeconds":{"min":30,"max":30}})")),
       "voice_sample_duration_invalid", "拿到的 voice.clone 录音时长要求不可用"},
  };
  for (const auto& c : cases) {
    auto got = VoiceSampleRequirements(c.tier);
    ASSERT_FALSE(got) << c.name;
    const Error e = Classify(got.error());
    EXPECT_EQ(e.kind, "blocked") << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
}

TEST(VoiceSampleRequirements, ReadsTheBlock) {
  struct Case {
    std::string sample;
    std::string container;
    std::string mime;
    int64_t rate;
    int64_t bitDepth;
  };
  const std::string rest = R"("channels":[2,1],"durationSeconds":{"min":10,"max":60.5})";
  // The first case trims and lower-cases " WAV " and defaults an empty bitDepth to 16. The second
  // accepts an empty container, which maps to application/octet-stream, and picks preferred 48000.
  // The third expects keys in other letter case to be read and the unknown "extra" key to be
  // ignored.
  const Case cases[] = {
      {R"({"container":[" WAV ","mp3"],"sampleRateHz":{"min":16000},"bitDepth":[],)" + rest + "}", "wav",
       "audio/wav", 16000, 16},
      {R"({"container":[""],"sampleRateHz":{"min":8000,"preferred":48000},"bitDepth":[0],)" + rest + "}", "",
       "application/octet-stream", 48000, 16},
      {R"({"Container":["Flac"],"SAMPLERATEHZ":{"min":8000},"bitDepth":[24],"extra":{"x":1},)" + rest + "}", "flac",
       "audio/flac", 8000, 24},
  };
  for (const auto& c : cases) {
    auto got = VoiceSampleRequirements(tierOf(block(c.sample)));
    ASSERT_TRUE(got) << c.sample << ": " << got.error().Message();
    EXPECT_EQ(got->container, c.container);
    EXPECT_EQ(SampleMediaType(got->container), c.mime);
    EXPECT_EQ(got->sampleRateHz, c.rate);
    EXPECT_EQ(got->bitDepth, c.bitDepth);
    // channels [2, 1] in rest gives 2 in every case.
    EXPECT_EQ(got->channels, 2);
    EXPECT_EQ(got->maxDurationSeconds, 60.5);
  }

  auto r = VoiceSampleRequirements(tierOf(block(sampleWith(R"("container":["wav"])"))));
  ASSERT_TRUE(r) << r.error().Message();
  // The output is compact. The expected text omits the empty consentPurpose and consentRetention,
  // the two quality limits the block lacks, and the endpoint.
  auto doc = json::Marshal(*r, json::WriteOptions{.escapeHTML = false, .indent = false});
  ASSERT_TRUE(doc);
  EXPECT_EQ(*doc,
            R"({"tier":"voice.clone","consentText":"我同意用我的声音。","consentVersion":"v3","script":["第一段","第二段"],)"
            R"("purposes":[{"id":"tts","label":"朗读"}],"retainDaysMin":30,"retainDaysMax":365,"retainDays":90,)"
            R"("container":"wav","sampleRateHz":24000,"channels":1,"bitDepth":24,"minDurationSeconds":10,)"
            R"("maxDurationSeconds":60,"maxSilenceRatio":0.4,"minPeakDbfs":-30,"maxBytes":1000})");
  EXPECT_EQ(r->endpoint, "/v1/media/voice/jobs");
}

// The reference digest is an external checksum of a file holding the bare text with no trailing
// newline.
TEST(VoiceSampleRequirements, ConsentDigestIsSha256sumOfTheTrimmedText) {
  testsupport::TempDir dir;
  const std::string file = (dir.Path() / "consent").string();
  std::ofstream(file, std::ios::binary) << "我同意用我的声音。";
  const std::string expected = testsupport::Sha256sum(file);
  ASSERT_FALSE(expected.empty());

  auto digestOf = [](const std::string& text) {
    auto r = VoiceSampleRequirements(
        tierOf(block(sampleWith(R"("container":["wav"])"), R"({"text":")" + text + R"("})")));
    EXPECT_TRUE(r);
    return r ? r->ConsentDigest() : "";
  };
  EXPECT_EQ(digestOf("我同意用我的声音。"), expected);
  // In this literal, \\n and \\t become JSON escapes, so the decoded text holds a real newline and
  // tab, which trimming removes before hashing.
  EXPECT_EQ(digestOf(" \\n 我同意用我的声音。\\t "), expected);
  // Dropping the last character must change the digest.
  EXPECT_NE(digestOf("我同意用我的声音"), expected);
}

class VoiceUpload : public ::testing::Test {
 protected:
  // Points a client at the fake service with a fixed token, and prepares an upload meant to pass
  // every local check: rights confirmed, the matching digest, a funding mode, a key, and a
  // 100-byte sample under the 1000-byte limit.
  VoiceUpload() {
    auto e = ResolveEndpoints("", fake_.URL());
    EXPECT_TRUE(e);
    auto c = NewClient(*e, nullptr, std::make_shared<testing::FixedTokenSource>());
    EXPECT_TRUE(c);
    client_.emplace(std::move(*c));
    auto r = VoiceSampleRequirements(tierOf(block(sampleWith(R"("container":["wav"])"))));
    EXPECT_TRUE(r);
    upload_.requirements = *r;
    upload_.rightsConfirmed = true;
    upload_.consentDigest = r->ConsentDigest();
    upload_.fundingMode = "platform_points";
    upload_.idempotencyKey = "voice-capture-0123456789abcdef01234567";
    upload_.sample = std::string(100, 'x');
  }
  // Sets the fake service's reply to the slot request.
  void slot(const std::string& data) { fake_.Set("POST", "/v1/media/uploads", data); }

  testsupport::FakeMedia fake_;
  std::optional<Client> client_;
  VoiceSampleUpload upload_;
};

// Each case changes one field of a copy of the good upload. The single log check after the loop
// proves that no case sent a request.
TEST_F(VoiceUpload, LocalRefusalsSendNothing) {
  struct Case {
    std::string name;
    std::function<void(VoiceSampleUpload&)> change;
    std::string kind;
    std::string code;
    std::string message;
  };
  // "padded funding" expects the not-served code rather than the required one, so the funding mode
  // is compared untrimmed. Sizes print in MB with one decimal, so 1001 bytes and 1000 bytes both
  // show as 0.0.
  const Case cases[] = {
      {"not confirmed", [](auto& u) { u.rightsConfirmed = false; }, "invalid", "voice_consent_not_confirmed",
       "没有确认授权说明，不会上传任何录音"},
      {"other digest", [](auto& u) { u.consentDigest += "0"; }, "invalid", "voice_consent_digest_mismatch",
       "授权说明已更新，请重新阅读并确认后再上传"},
      {"blank funding", [](auto& u) { u.fundingMode = " "; }, "invalid", "media_funding_mode_required",
       "需要明确这次调用由谁付费；不会替你选"},
      {"padded funding", [](auto& u) { u.fundingMode = " platform_points"; }, "invalid",
       "media_funding_mode_not_served_by_platform_plane", "声音资产由枢霁保管，这条链只走曜禾点付费"},
      {"user connection", [](auto& u) { u.fundingMode = "user_connection"; }, "invalid",
       "media_funding_mode_not_served_by_platform_plane", "声音资产由枢霁保管，这条链只走曜禾点付费"},
      {"short key", [](auto& u) { u.idempotencyKey = "short"; }, "invalid", "media_idempotency_key_invalid",
       "业务键需要 8 到 128 个字符，只能用字母、数字和 . _ : @ / -"},
      {"empty sample", [](auto& u) { u.sample.clear(); }, "invalid", "voice_sample_empty", "这个文件里没有声音"},
      {"over the tier limit", [](auto& u) { u.sample = std::string(1001, 'x'); }, "invalid",
       "voice_sample_too_large", "这段录音有 0.0 MB，超过了 0.0 MB 的上限"},
      {"over a MiB limit",
       [](auto& u) {
         // 1 << 20 is 1048576 bytes (1.0 MB), and (3 << 19) + 1 is 1572865 bytes, which prints as
         // 1.5 MB.
         u.requirements.maxBytes = 1 << 20;
         u.sample = std::string((3 << 19) + 1, 'x');
       },
       "invalid", "voice_sample_too_large", "这段录音有 1.5 MB，超过了 1.0 MB 的上限"},
      {"no endpoint", [](auto& u) { u.requirements.endpoint = " "; }, "invalid", "media_tier_endpoint_missing",
       "这一档没有可用的上传入口"},
      {"endpoint outside", [](auto& u) { u.requirements.endpoint = "/v1/other/jobs"; }, "invalid",
       "media_tier_endpoint_invalid", "这一档的调用入口不在媒体服务范围内"},
  };
  for (const auto& c : cases) {
    VoiceSampleUpload u = upload_;
    c.change(u);
    auto got = client_->UploadVoiceSample(base::Context::Background(), u);
    ASSERT_FALSE(got) << c.name;
    const Error e = Classify(got.error());
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
  }
  EXPECT_TRUE(fake_.Log().empty());
}

// Each slot reply is bad in one way and must end the upload after the slot request.
TEST_F(VoiceUpload, SlotRefusalsStopBeforeThePut) {
  struct Case {
    std::string name;
    std::string data;
    std::string kind;
    std::string code;
    std::string message;
  };
  // "slot limit below the size" gives 99.9 against the 100-byte sample and is refused with kind
  // invalid. "null data" reaches the missing-reference message, while "[]" is refused as
  // unreadable. A list holding only "Audio/WAV" is expected not to match audio/wav.
  const Case cases[] = {
      {"http address", R"({"artifactRef":"a-1","uploadUrl":"http://127.0.0.1:1/put"})", "blocked",
       "voice_upload_target_invalid", "上传位置不是一个可用的地址"},
      {"no host", R"({"artifactRef":"a-1","uploadUrl":"https:///put"})", "blocked", "voice_upload_target_invalid",
       "上传位置不是一个可用的地址"},
      {"other MIME", R"({"artifactRef":"a-1","uploadUrl":"https://127.0.0.1:1/put","acceptedMime":[" audio/mpeg "]})",
       "blocked", "voice_sample_mime_unsupported", "这一档不接受 audio/wav 格式的录音"},
      {"MIME in another case", R"({"artifactRef":"a-1","upload_url":"https://127.0.0.1:1/put","accepted_mime":["Audio/WAV"]})",
       "blocked", "voice_sample_mime_unsupported", "这一档不接受 audio/wav 格式的录音"},
      {"slot limit below the size", R"({"artifact_ref":"a-1","url":"https://127.0.0.1:1/put","maxBytes":99.9})",
       "invalid", "voice_sample_too_large", "这段录音有 0.0 MB，超过了 0.0 MB 的上限"},
      {"no reference", R"({"uploadUrl":"https://127.0.0.1:1/put"})", "blocked", "voice_upload_slot_invalid",
       "没有拿到可用的上传位置"},
      {"null data", "null", "blocked", "voice_upload_slot_invalid", "没有拿到可用的上传位置"},
      {"list data", "[]", "blocked", "voice_upload_slot_invalid", "上传位置读不出来"},
  };
  for (const auto& c : cases) {
    slot(c.data);
    const size_t before = fake_.Log().size();
    auto got = client_->UploadVoiceSample(base::Context::Background(), upload_);
    ASSERT_FALSE(got) << c.name;
    const Error e = Classify(got.error());
    EXPECT_EQ(e.kind, c.kind) << c.name;
    EXPECT_EQ(e.code, c.code) << c.name;
    EXPECT_EQ(e.message, c.message) << c.name;
    // Only the slot request reached the service; port 1 refuses, so a put would show as unreachable.
    auto log = fake_.Log();
    ASSERT_EQ(log.size(), before + 1) << c.name;
    EXPECT_EQ(log.back().method, "POST");
  }
  // The first slot request carries the fixed bearer token and a body naming the purpose, the wav
  // MIME type and the 100-byte size.
  auto first = fake_.Requests("/v1/media/uploads");
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(first[0].headers["authorization"], std::string("Bearer ") + testing::kMediaToken);
  EXPECT_EQ(first[0].body, R"({"purpose":"voice_clone_sample","mime":"audio/wav","sizeBytes":100})");
}

TEST_F(VoiceUpload, RequestSampleUploadChecksItsInput) {
  // Each tuple spoils exactly one input: an empty purpose, a whitespace MIME type or a zero size.
  for (auto [purpose, mime, size] : {std::tuple{"", "audio/wav", 1}, {"p", " ", 1}, {"p", "audio/wav", 0}}) {
    auto got = client_->RequestSampleUpload(base::Context::Background(), purpose, mime, size);
    ASSERT_FALSE(got);
    EXPECT_EQ(Classify(got.error()).code, "voice_upload_request_invalid");
    EXPECT_EQ(Classify(got.error()).message, "申请上传位置需要用途、内容类型和字节数");
  }
  // An empty sample is refused, and the final check shows that nothing reached the fake service.
  auto put = client_->PutSample(base::Context::Background(), "audio/wav", "", {.artifactRef = "a", .uploadUrl = "https://x/"});
  ASSERT_FALSE(put);
  EXPECT_EQ(Classify(put.error()).code, "voice_sample_empty");
  EXPECT_TRUE(fake_.Log().empty());
}

}  // namespace
}  // namespace tarvinex::platform
