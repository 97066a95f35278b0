/*
 * Decodes jobs, receipts and the reconciling list from loosely shaped service JSON, and implements
 * the job operations of Client. Decoding accepts several spellings of each field and keeps the raw
 * bytes. CreateJob runs every local check, including a recursive search of the arguments for
 * credential-like keys, before building the body and posting it with the business key as
 * idempotency key. Job, CancelJob and Receipt validate the id first because it becomes a path
 * segment, and WaitForJob repeats Job on the injected clock until a terminal state, the limit or
 * cancellation.
 */
#include "platform/media_jobs.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <map>

#include "base/text.h"
#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_tolerant.h"

namespace tarvinex::platform {

TX_JSON_DEFINE(Job);
TX_JSON_DEFINE(Receipt);

namespace {

using namespace std::chrono_literals;
using tolerant::Take;

// Nesting deeper than this is not searched, which bounds the recursion for deeply nested
// arguments.
constexpr int kMaxCredentialDepth = 32;

// Entries are already in the form credentialName produces: lower-case, with spaces, "-", "." and
// "_" removed.
const std::array<std::string_view, 24> kCredentialNames = {
    "apikey",          "apisecret",        "accesskey",       "accesskeyid",       "accesskeysecret",
    "secretkey",       "secretaccesskey",  "privatekey",      "credentialhandle",  "credentialhandles",
    "credential",      "credentials",      "providerkey",     "providersecret",    "providertoken",
    "xproviderkey",    "authorization",    "bearertoken",     "accesstoken",       "refreshtoken",
    "password",        "secret",           "dashscopeapikey", "openaiapikey"};

// Example: "API-Key", "api_key" and "Api.Key" all normalize to "apikey" and match; only ASCII
// letters are lowered.
bool credentialName(std::string_view name) {
  std::string n;
  for (char c : name) {
    if (c == ' ' || c == '-' || c == '.' || c == '_') continue;
    n += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  }
  return std::find(kCredentialNames.begin(), kCredentialNames.end(), n) != kCredentialNames.end();
}

// Walks objects and arrays depth-first and returns the first credential-like key in member order.
// Only keys are tested, never values, so {"note":"apiKey"} passes.
std::optional<std::string> findCredential(const json::Value& v, int level) {
  if (level > kMaxCredentialDepth) return std::nullopt;
  if (v.IsObject()) {
    for (const auto& m : v.members) {
      if (credentialName(m.key)) return m.key;
      if (auto found = findCredential(m.value, level + 1)) return found;
    }
  } else if (v.IsArray()) {
    for (const auto& i : v.items) {
      if (auto found = findCredential(i, level + 1)) return found;
    }
  }
  return std::nullopt;
}

// A missing, non-string or unparseable time yields no value rather than an error, so a bad
// timestamp never refuses a job.
std::optional<base::Time> timeOf(const json::Value* v) {
  if (v == nullptr || !v->IsString()) return std::nullopt;
  auto t = base::ParseRFC3339(base::TrimSpace(v->text));
  if (!t) return std::nullopt;
  return *t;
}

// Each field accepts the listed alias keys, and an absent replay flag counts as false. Only a
// missing id or a state outside the known set refuses the job. raw keeps the bytes of this object
// taken from source.
base::Expected<Job> jobFrom(const json::Value& v, std::string_view source) {
  if (!v.IsObject()) return base::Fail(Blocked("media_job_response_invalid", "任务信息读不出来"));
  Job j;
  j.jobId = tolerant::Text(Take(v, {"jobId", "id", "job_id"}));
  j.state = tolerant::Text(Take(v, {"state", "status"}));
  j.tier = tolerant::Text(Take(v, {"tier", "alias", "capability"}));
  j.product = tolerant::Text(Take(v, {"product", "kind"}));
  j.feature = tolerant::Text(Take(v, {"feature", "operation"}));
  j.fundingMode = tolerant::Text(Take(v, {"fundingMode", "funding_mode"}));
  j.provider = tolerant::Text(Take(v, {"provider", "actualProvider"}));
  j.model = tolerant::Text(Take(v, {"model", "actualModel", "modelVersion"}));
  j.artifactRef = tolerant::Text(Take(v, {"artifactRef", "artifact_ref"}));
  j.errorCode = tolerant::Text(Take(v, {"errorCode", "failureCode"}));
  j.errorMessage = TruncateMessage(tolerant::Text(Take(v, {"errorMessage", "failureMessage", "message"})));
  j.idempotentReplay = tolerant::Bool(Take(v, {"idempotentReplay", "idempotent_replay", "replay"})).value_or(false);
  j.createdAt = timeOf(Take(v, {"createdAt", "created_at"}));
  j.updatedAt = timeOf(Take(v, {"updatedAt", "updated_at"}));
  if (j.jobId.empty()) return base::Fail(Blocked("media_job_response_invalid", "任务信息里没有任务编号"));
  if (!KnownJobState(j.state)) {
    return base::Fail(Blocked("media_job_state_unknown", "这次返回了当前版本还看不懂的状态；升级到新版本后再处理"));
  }
  j.raw = tolerant::Bytes(v, source);
  return j;
}

// An object member whose key matches ASCII case-insensitively, read as a string, an integer
// literal or nothing; false when present with the wrong type.
bool foldText(const json::Value& obj, std::string_view name, std::string& out) {
  const json::Value* v = tolerant::FoldMember(obj, name);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsString()) return false;
  out = v->text;
  return true;
}
bool foldInt(const json::Value& obj, std::string_view name, int64_t& out) {
  const json::Value* v = tolerant::FoldMember(obj, name);
  if (v == nullptr || v->IsNull()) return true;
  if (!v->IsNumber()) return false;
  auto r = std::from_chars(v->text.data(), v->text.data() + v->text.size(), out);
  return r.ec == std::errc() && r.ptr == v->text.data() + v->text.size();
}

// A string is taken as a trimmed artifact reference. An object needs all four fields well typed,
// otherwise nothing is set; when they are, its objectKey becomes artifactRef. Any other type is
// ignored.
void receiptArtifact(const json::Value* v, Receipt& r) {
  if (v == nullptr) return;
  if (v->IsString()) {
    r.artifactRef = std::string(base::TrimSpace(v->text));
    return;
  }
  if (!v->IsObject()) return;
  ReceiptArtifact a;
  if (!foldText(*v, "objectKey", a.objectKey) || !foldText(*v, "sha256", a.sha256) || !foldInt(*v, "bytes", a.bytes) ||
      !foldText(*v, "mime", a.mime)) {
    return;
  }
  r.artifactRef = a.objectKey;
  r.artifact = std::move(a);
}

base::Error jobIDError() { return Invalid("media_job_id_invalid", "任务编号格式不对"); }

}  // namespace

// Eight states are known. reconciling is known but not terminal, so waiting continues through it
// until the limit.
bool KnownJobState(std::string_view s) {
  return s == "accepted" || s == "reserved" || s == "submitted" || s == "processing" || TerminalJobState(s) ||
         s == "reconciling";
}
bool TerminalJobState(std::string_view s) { return s == "succeeded" || s == "failed" || s == "cancelled"; }

bool ValidFundingMode(std::string_view mode) { return mode == kPlatformPoints || mode == kUserConnection; }

// Example: "order:17/a" (10 characters, alphanumeric first) passes; "_order-17" fails on its first
// character and "abc" on its length.
bool ValidBusinessKey(std::string_view key) {
  auto alnum = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  if (key.size() < 8 || key.size() > 128 || !alnum(key[0])) return false;
  return std::all_of(key.begin() + 1, key.end(),
                     [&](char c) { return alnum(c) || std::string_view("._:@/-").find(c) != std::string_view::npos; });
}

// Limited to 256 bytes, with no edge whitespace, not "." or "..", and none of "/", "?", "#" or
// NUL, so the id stays one path segment.
bool ValidJobID(std::string_view id) {
  if (id.empty() || id.size() > 256 || id == "." || id == "..") return false;
  if (base::TrimSpace(id).size() != id.size()) return false;
  return id.find_first_of(std::string_view("/?#\0", 4)) == std::string_view::npos;
}

std::optional<std::string> FindUserCredentialField(const json::Value& arguments) {
  return findCredential(arguments, 0);
}

base::Expected<Job> DecodeJob(std::string_view data) {
  auto v = json::Parse(data);
  if (!v) return base::Fail(Blocked("media_job_response_invalid", "任务信息读不出来"));
  return jobFrom(*v, data);
}

// Lenient on shape, strict on entries. Unparseable data or no list gives an empty result; a
// non-empty "jobs" array takes precedence over "items", and a bare array is taken as is. One bad
// entry fails the whole list. stable_sort orders by id in byte order and keeps equal ids in
// service order.
base::Expected<std::vector<Job>> DecodeReconciling(std::string_view data) {
  std::vector<Job> out;
  auto v = json::Parse(data);
  if (!v) return out;
  const json::Value* list = nullptr;
  if (v->IsObject()) {
    const json::Value* jobs = tolerant::FoldMember(*v, "jobs");
    const json::Value* items = tolerant::FoldMember(*v, "items");
    if (jobs != nullptr && jobs->IsArray() && !jobs->items.empty()) {
      list = jobs;
    } else if (items != nullptr && items->IsArray() && !items->items.empty()) {
      list = items;
    }
  } else if (v->IsArray()) {
    list = &*v;
  }
  if (list == nullptr) return out;
  for (const auto& entry : list->items) {
    TX_TRY(Job j, jobFrom(entry, data));
    out.push_back(std::move(j));
  }
  std::stable_sort(out.begin(), out.end(), [](const Job& a, const Job& b) { return a.jobId < b.jobId; });
  return out;
}

base::Expected<Receipt> DecodeReceipt(std::string_view data) {
  auto v = json::Parse(data);
  if (!v || !v->IsObject()) return base::Fail(Blocked("media_receipt_invalid", "费用回执读不出来"));
  Receipt r;
  r.jobId = tolerant::Text(Take(*v, {"jobId", "id", "job_id"}));
  r.state = tolerant::Text(Take(*v, {"state", "status"}));
  r.fundingMode = tolerant::Text(Take(*v, {"fundingMode", "funding_mode"}));
  r.provider = tolerant::Text(Take(*v, {"provider", "actualProvider"}));
  r.model = tolerant::Text(Take(*v, {"providerModel", "model", "actualModel"}));
  r.settlement = tolerant::Text(Take(*v, {"settlement", "settlementState"}));
  r.chargedSteps = tolerant::Integer(Take(*v, {"chargedSteps", "charged_steps"}));
  // pricing and usage are kept as their raw JSON, looked up by exact key only, unlike the aliased
  // fields above.
  if (const json::Value* p = v->Find("pricing")) r.pricing = json::Raw{tolerant::Bytes(*p, data)};
  if (const json::Value* u = v->Find("usage")) r.usage = json::Raw{tolerant::Bytes(*u, data)};
  receiptArtifact(Take(*v, {"artifactRef"}), r);
  r.raw = std::string(data);
  return r;
}

// Checks run in a fixed order and return the first failure: endpoint; funding mode present, valid
// and not user_connection; business key; credential keys in the arguments; then tier.
base::Expected<Job> Client::CreateJob(const base::Context& ctx, const CreateRequest& req) const {
  if (base::IsBlank(req.endpoint)) return base::Fail(Invalid("media_tier_endpoint_missing", "这一档没有可用的调用入口"));
  if (base::IsBlank(req.fundingMode)) {
    return base::Fail(Invalid("media_funding_mode_required", "需要明确这次调用由谁付费；不会替你选"));
  }
  if (!ValidFundingMode(req.fundingMode)) {
    return base::Fail(Invalid("media_funding_mode_invalid", "计费来源只能是 platform_points 或 user_connection"));
  }
  if (req.fundingMode == kUserConnection) {
    return base::Fail(Invalid("media_funding_mode_not_served_by_platform_plane",
                              "平台内置能力只承接曜禾点付费；用自己的账号付费要走 workspace provider 通道"));
  }
  if (!ValidBusinessKey(req.idempotencyKey)) {
    return base::Fail(Invalid("media_idempotency_key_invalid",
                              "业务键需要 8 到 128 个字符，只能用字母、数字和 . _ : @ / -"));
  }
  if (auto name = FindUserCredentialField(req.arguments)) {
    return base::Fail(Invalid("media_platform_path_rejects_user_credentials",
                              "用曜禾点付费时不需要、也不接受你自己的服务商密钥；请去掉 " + *name + " 这一项"));
  }
  if (base::IsBlank(req.tier)) return base::Fail(Invalid("media_tier_required", "需要指定要使用的档位"));
  // Object arguments are copied first, so the three fields set after them override any argument of
  // the same name; non-object arguments are dropped.
  std::map<std::string, json::Value> body;
  if (req.arguments.IsObject()) {
    for (const auto& m : req.arguments.members) body[m.key] = m.value;
  }
  body["alias"] = json::Value::String(req.tier);
  body["fundingMode"] = json::Value::String(req.fundingMode);
  body["idempotencyKey"] = json::Value::String(req.idempotencyKey);
  // The endpoint is resolved before the token is fetched, so a bad endpoint costs no token
  // request.
  TX_TRY(std::string address, EndpointURL(endpoints_, req.endpoint));
  TX_TRY(std::string token, bearer(ctx));
  TX_TRY(std::string encoded, EncodeBody(body));
  TX_TRY(std::string data, Call(ctx, *transport_,
                                {.method = "POST",
                                 .address = address,
                                 .body = std::move(encoded),
                                 .bearer = token,
                                 .idempotencyKey = req.idempotencyKey}));
  return DecodeJob(data);
}

base::Expected<std::string> EndpointURL(const Endpoints& endpoints, std::string_view endpoint) {
  const base::Error invalid = Invalid("media_tier_endpoint_invalid", "这一档的调用入口不在媒体服务范围内");
  // Example: a media base with path "/api" and query "?x=1", plus "/v1/media/tts", gives path
  // "/api/v1/media/tts" with the query and fragment dropped. Any "..", even inside a name, refuses
  // the endpoint.
  std::string_view e = base::TrimSpace(endpoint);
  if (!endpoints.media || !e.starts_with("/v1/media/") || e.find("..") != std::string_view::npos ||
      e.find("//") != std::string_view::npos || e.find_first_of(std::string_view("?#\0", 3)) != std::string_view::npos) {
    return base::Fail(invalid);
  }
  base::URL u = *endpoints.media;
  u.hasQuery = false;
  u.rawQuery.clear();
  u.fragment.clear();
  u.path += e;
  return URLString(u);
}

base::Expected<Job> Client::Job(const base::Context& ctx, std::string_view jobID) const {
  if (!ValidJobID(jobID)) return base::Fail(jobIDError());
  TX_TRY(std::string data, get(ctx, {"v1", "media", "jobs", jobID}));
  return DecodeJob(data);
}

base::Expected<Job> Client::CancelJob(const base::Context& ctx, std::string_view jobID) const {
  if (!ValidJobID(jobID)) return base::Fail(jobIDError());
  // Cancel is a POST with no body and no idempotency key.
  TX_TRY(std::string token, bearer(ctx));
  TX_TRY(std::string data,
         Call(ctx, *transport_,
              {.method = "POST", .address = JoinPath(endpoints_.media, {"v1", "media", "jobs", jobID, "cancel"}),
               .bearer = token}));
  return DecodeJob(data);
}

base::Expected<std::vector<Job>> Client::Reconciling(const base::Context& ctx) const {
  TX_TRY(std::string data, get(ctx, {"v1", "media", "reconciling"}));
  return DecodeReconciling(data);
}

base::Expected<Receipt> Client::Receipt(const base::Context& ctx, std::string_view jobID) const {
  if (!ValidJobID(jobID)) return base::Fail(jobIDError());
  TX_TRY(std::string token, bearer(ctx));
  int status = 0;
  // acceptPending lets a 202 through as data instead of an error, and status reports which code
  // came back.
  TX_TRY(std::string data,
         Call(ctx, *transport_,
              {.method = "GET",
               .address = JoinPath(endpoints_.media, {"v1", "media", "receipts", jobID}),
               .bearer = token,
               .acceptPending = true},
              &status));
  TX_TRY(platform::Receipt r, DecodeReceipt(data));
  // Example: a 202 gives final false and a 200 gives final true. A receipt without its own id
  // takes the requested one.
  r.final = status != 202;
  if (r.jobId.empty()) r.jobId = std::string(jobID);
  return r;
}

// deadline is computed once from the injected clock, and the terminal check comes before the
// deadline check, so a job that ends on the last poll is a success. Example: with interval 3 s and
// limit 10 s, polls run at about 0, 3, 6, 9 and 12 s, and the fifth poll, still running, returns
// the timeout with that job.
Client::Waited Client::WaitForJob(const base::Context& ctx, std::string_view jobID, std::chrono::nanoseconds interval,
                                  std::chrono::nanoseconds limit, const StateFunc& onState) const {
  if (limit <= 0ns) limit = 600s;
  if (interval <= 0ns) interval = 3s;
  const base::Time deadline = now_().Add(limit);
  platform::Job last;
  bool first = true;
  while (true) {
    auto polled = Job(ctx, jobID);
    if (!polled) return {{}, base::Fail(polled.error())};
    // onState sees the first poll, and after that only polls whose state differs from the previous
    // one.
    const bool changed = first || polled->state != last.state;
    first = false;
    last = std::move(*polled);
    if (changed && onState) onState(last);
    if (TerminalJobState(last.state)) return {last, {}};
    if (!(now_() < deadline)) {
      // A job still reconciling at the limit gets its own error, telling the user not to resubmit
      // because the charge is not settled.
      if (last.state == "reconciling") {
        return {last, base::Fail(Blocked("media_job_reconciling",
                                         "这次生成的结果还没确定，既没有扣费也没有退款；不要重新提交同一件事，稍后再查看"))};
      }
      return {last, base::Fail(Blocked("media_job_timeout", "等待超时，任务还在进行中，稍后可以再查看进度"))};
    }
    // Sleep returning false means ctx ended during the wait; the last polled job is returned with
    // the error.
    if (!ctx.Sleep(interval)) {
      return {last, base::Fail(Blocked("media_job_wait_cancelled", "已停止等待，任务还在进行中"))};
    }
  }
}

}  // namespace tarvinex::platform
