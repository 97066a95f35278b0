// The enrolment upload: slot, storage put, voice-clone job.

#include <fmt/format.h>

#include "base/digest.h"
#include "base/text.h"
#include "base/url.h"
#include "platform/error.h"
#include "platform/media_client.h"

namespace tarvinex::platform {

namespace {

// Formats both sizes in mebibytes to one decimal by dividing by 1048576. For example, 3145728
// bytes against a 2097152-byte limit reads 3.0 and 2.0.
base::Error tooLarge(int64_t size, int64_t limit) {
  return Invalid("voice_sample_too_large", fmt::format("这段录音有 {:.1f} MB，超过了 {:.1f} MB 的上限",
                                                       static_cast<double>(size) / 1048576.0,
                                                       static_cast<double>(limit) / 1048576.0));
}

}  // namespace

// Asks the media service for a storage slot before any bytes are sent. It then checks the slot's
// own size limit against the size the caller means to put.
base::Expected<SampleUploadSlot> Client::RequestSampleUpload(const base::Context& ctx, std::string_view purpose,
                                                             std::string_view mime, int64_t sizeBytes) const {
  // These checks run before a token is fetched. A blank purpose or MIME type, or a size of zero or
  // below, therefore costs no network call.
  if (base::IsBlank(purpose) || base::IsBlank(mime) || sizeBytes <= 0) {
    return base::Fail(Invalid("voice_upload_request_invalid", "申请上传位置需要用途、内容类型和字节数"));
  }
  TX_TRY(std::string token, bearer(ctx));
  json::Value body = json::Value::Object({{"purpose", json::Value::String(std::string(purpose))},
                                          {"mime", json::Value::String(std::string(mime))},
                                          {"sizeBytes", json::Value::Number(std::to_string(sizeBytes))}});
  TX_TRY(std::string encoded, EncodeBody(body));
  // The slot request goes to the media endpoint's v1/media/uploads path with the bearer token. A
  // transport or decode failure returns through TX_TRY unchanged.
  TX_TRY(std::string data, Call(ctx, *transport_,
                                {.method = "POST", .address = JoinPath(endpoints_.media, {"v1", "media", "uploads"}),
                                 .body = std::move(encoded), .bearer = token}));
  TX_TRY(SampleUploadSlot slot, DecodeSampleUploadSlot(data));
  // A maxBytes of zero or less in the reply means no limit is checked here. With maxBytes 1000000
  // and a 50004-byte sample, the slot is accepted.
  if (slot.maxBytes > 0 && slot.maxBytes < sizeBytes) return base::Fail(tooLarge(sizeBytes, slot.maxBytes));
  return slot;
}

base::Status Client::PutSample(const base::Context& ctx, std::string_view mime, std::string_view sample,
                               const SampleUploadSlot& slot) const {
  if (sample.empty()) return base::Fail(Invalid("voice_sample_empty", "这个文件里没有声音"));
  // The upload address comes from the service reply, so it is checked before use. It must parse,
  // use https in any letter case and name a host; otherwise the put is blocked, not marked
  // invalid.
  auto target = base::ParseURL(slot.uploadUrl);
  if (!target || base::ToLowerASCII(target->scheme) != "https" || target->Hostname().empty()) {
    return base::Fail(Blocked("voice_upload_target_invalid", "上传位置不是一个可用的地址"));
  }
  // The storage address authorises itself: the sign-in token never goes there. The body is
  // whole, so the client sends its length.
  httpclient::Request req{.method = "PUT",
                          .url = slot.uploadUrl,
                          .headers = {{"Content-Type", std::string(mime)}},
                          .body = std::string(sample)};
  auto resp = transport_->Do(ctx, req, kMaxReplyBytes + 1);
  if (!resp) {
    // Only a transport error carrying the invalid-request code is reported as invalid. Every other
    // transport failure, such as a refused connection, is reported as unreachable so that the
    // caller may retry later.
    if (resp.error().HasCode(httpclient::kInvalidRequestCode)) {
      return base::Fail(Invalid("platform_request_invalid", "上传请求无法发起"));
    }
    return base::Fail(Blocked("voice_upload_unreachable", "上传没有成功，录音已经留在本机，可以稍后重试"));
  }
  // Any status outside 200 to 299 fails with the status in the message, so a redirect such as 307
  // is also reported as a rejection.
  if (resp->status < 200 || resp->status > 299) {
    return base::Fail(Blocked("voice_upload_rejected",
                              fmt::format("对象存储拒绝了这次上传（HTTP {}），录音已经留在本机", resp->status)));
  }
  return {};
}

// Runs every local check first, in this order, so a bad request never reaches the network. It then
// takes a slot and puts the bytes, and creates the job only after a successful put.
base::Expected<VoiceSampleUploadResult> Client::UploadVoiceSample(const base::Context& ctx,
                                                                  const VoiceSampleUpload& up) const {
  const SampleRequirements& r = up.requirements;
  if (!up.rightsConfirmed) {
    return base::Fail(Invalid("voice_consent_not_confirmed", "没有确认授权说明，不会上传任何录音"));
  }
  // The digest the user confirmed must equal the one the requirements report now, so a changed
  // consent text forces the user to confirm again.
  if (up.consentDigest != r.ConsentDigest()) {
    return base::Fail(Invalid("voice_consent_digest_mismatch", "授权说明已更新，请重新阅读并确认后再上传"));
  }
  if (base::IsBlank(up.fundingMode)) {
    return base::Fail(Invalid("media_funding_mode_required", "需要明确这次调用由谁付费；不会替你选"));
  }
  // The funding mode must be exactly platform_points. Any other non-blank value is refused rather
  // than mapped.
  if (up.fundingMode != "platform_points") {
    return base::Fail(
        Invalid("media_funding_mode_not_served_by_platform_plane", "声音资产由枢霁保管，这条链只走曜禾点付费"));
  }
  if (!ValidBusinessKey(up.idempotencyKey)) {
    return base::Fail(
        Invalid("media_idempotency_key_invalid", "业务键需要 8 到 128 个字符，只能用字母、数字和 . _ : @ / -"));
  }
  if (up.sample.empty()) return base::Fail(Invalid("voice_sample_empty", "这个文件里没有声音"));
  const auto size = static_cast<int64_t>(up.sample.size());
  // This is the tier's own limit. The slot reply's limit is checked again in RequestSampleUpload,
  // so the stricter of the two applies.
  if (r.maxBytes > 0 && r.maxBytes < size) return base::Fail(tooLarge(size, r.maxBytes));
  if (base::IsBlank(r.endpoint)) {
    return base::Fail(Invalid("media_tier_endpoint_missing", "这一档没有可用的上传入口"));
  }
  // The tier endpoint must resolve within the configured media endpoints, or no slot is requested.
  if (!EndpointURL(endpoints_, r.endpoint)) {
    return base::Fail(Invalid("media_tier_endpoint_invalid", "这一档的调用入口不在媒体服务范围内"));
  }
  // The MIME type is derived from the tier's container. The same value is used for the slot
  // request, the accepted-type check, the put's Content-Type and the job body.
  const std::string mime = SampleMediaType(r.container);
  TX_TRY(SampleUploadSlot slot, RequestSampleUpload(ctx, "voice_clone_sample", mime, size));
  // An empty acceptedMime list accepts any type. Otherwise the derived type must appear in it
  // exactly as written.
  if (!slot.acceptedMime.empty() &&
      std::find(slot.acceptedMime.begin(), slot.acceptedMime.end(), mime) == slot.acceptedMime.end()) {
    return base::Fail(Blocked("voice_sample_mime_unsupported", "这一档不接受 " + mime + " 格式的录音"));
  }
  TX_TRY_STATUS(PutSample(ctx, mime, up.sample, slot));

  // The consent object always carries rightsConfirmed, purpose and retainDays, even when purpose
  // is empty or retainDays is 0. Subject is added only when it is not blank.
  std::vector<json::Member> consent = {{"rightsConfirmed", json::Value::Bool(up.rightsConfirmed)},
                                       {"purpose", json::Value::String(up.purpose)},
                                       {"retainDays", json::Value::Number(std::to_string(up.retainDays))}};
  if (!base::IsBlank(up.subject)) consent.push_back({"subject", json::Value::String(up.subject)});
  // The sample digest is the hex SHA-256 of the same bytes that were put, prefixed with "sha256:".
  std::vector<json::Member> args = {
      {"sample", json::Value::Object({{"artifactRef", json::Value::String(slot.artifactRef)},
                                      {"sha256", json::Value::String("sha256:" + base::HexEncode(base::Sha256(up.sample)))},
                                      {"mime", json::Value::String(mime)}})},
      {"consent", json::Value::Object(std::move(consent))}};
  // Each optional field is added only when it is not blank, and is then sent as written. So a name
  // with surrounding spaces keeps them, while a feature of one space is left out.
  for (const auto& [key, value] : {std::pair{"product", &up.product}, {"feature", &up.feature}, {"name", &up.name}}) {
    if (!base::IsBlank(*value)) args.push_back({key, json::Value::String(*value)});
  }
  // The caller's idempotency key passes straight to job creation, so repeating the same upload
  // repeats the same key.
  TX_TRY(platform::Job job, CreateJob(ctx, CreateRequest{.tier = r.tier,
                                                         .endpoint = r.endpoint,
                                                         .fundingMode = up.fundingMode,
                                                         .idempotencyKey = up.idempotencyKey,
                                                         .arguments = json::Value::Object(std::move(args))}));
  // The name comes from the request, not the job reply; the other fields are copied from the
  // created job.
  return VoiceSampleUploadResult{.name = up.name,
                                 .jobId = job.jobId,
                                 .state = job.state,
                                 .createdAt = job.createdAt,
                                 .fundingMode = job.fundingMode,
                                 .raw = job.raw};
}

}  // namespace tarvinex::platform
