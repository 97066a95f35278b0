// Jobs, receipts and the reconciling list against the fake media service on loopback.

#include <gtest/gtest.h>

#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"

namespace tarvinex::platform {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMedia;
using testsupport::JobData;

// Each test gets a fresh fake media service, a client aimed at the fake's "/base" URL, a token
// source that counts its calls, and a clock that steps one second per reading.
class MediaJobs : public ::testing::Test {
 protected:
  MediaJobs() {
    // The fake's URL with "/base" appended becomes the client's base, so every scripted path below
    // starts with "/base".
    auto e = ResolveEndpoints("", fake_.URL("/base"));
    EXPECT_TRUE(e) << e.error().Message();
    endpoints_ = *e;
    // The client reads time only through this lambda, so waits and deadlines follow the stepping
    // clock rather than the wall clock.
    auto c = NewClient(endpoints_, nullptr, tokens_, [this] { return clock(); });
    EXPECT_TRUE(c);
    client_.emplace(std::move(*c));
  }
  // Every reading of the clock moves it on by one second, so a wait's course does not depend on
  // how fast the machine is.
  base::Time clock() {
    // The mutex serialises readings, so two threads reading at once still get distinct seconds.
    std::lock_guard lock(mu_);
    base::Time t = now_;
    now_ = now_.Add(1s);
    return t;
  }
  // Returns a request that passes every local check, which each test then changes one field at a
  // time.
  CreateRequest request() const {
    CreateRequest r{.tier = "speech.hd",
                    .endpoint = "/v1/media/speech/jobs",
                    .fundingMode = "platform_points",
                    .idempotencyKey = "order-2026:0001"};
    // The "alias" and "fundingMode" members are overwritten on create by the request's tier and
    // funding mode, as the body checked in CreateSendsTheBodyKeyAndBearer shows.
    r.arguments = *json::Parse(R"({"prompt":"你好","alias":"mine","fundingMode":"x","voice":{"id":"v"}})");
    return r;
  }

  FakeMedia fake_;
  std::shared_ptr<testing::FixedTokenSource> tokens_ = std::make_shared<testing::FixedTokenSource>();
  Endpoints endpoints_;
  std::optional<Client> client_;
  std::mutex mu_;
  base::Time now_ = base::Time::FromUnix(1'700'000'000, 0);
};

// Shorthand for the classified error code that most expectations compare.
std::string codeOf(const base::Error& e) { return Classify(e).code; }

// A 201 reply carrying "idempotentReplay":true must decode into the job. Exactly one request must
// go out, with the bearer token and the request's key as the idempotency-key header.
TEST_F(MediaJobs, CreateSendsTheBodyKeyAndBearer) {
  fake_.Set("POST", "/base/v1/media/speech/jobs", JobData("j-1", "accepted", R"(,"idempotentReplay":true)"), 201);
  auto job = client_->CreateJob(base::Context::Background(), request());
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->jobId, "j-1");
  EXPECT_TRUE(job->idempotentReplay);
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].Header("authorization"), std::string("Bearer ") + testing::kMediaToken);
  EXPECT_EQ(log[0].Header("idempotency-key"), "order-2026:0001");
  // The sent body has its members sorted by name. The tier "speech.hd" replaced "alias":"mine",
  // the request's funding mode replaced "x", the idempotency key was added, and the non-ASCII
  // prompt stayed raw UTF-8.
  EXPECT_EQ(log[0].body,
            R"({"alias":"speech.hd","fundingMode":"platform_points","idempotencyKey":"order-2026:0001","prompt":"你好","voice":{"id":"v"}})");
}

// Every case must fail with kind "invalid" before any token is fetched or any request is sent; the
// two checks after the loop prove this.
TEST_F(MediaJobs, LocalRefusalsSendNothing) {
  struct Case {
    std::string name;
    std::function<void(CreateRequest&)> change;
    std::string code;
  };
  const std::string key128(128, 'k');
  // Each case changes one field of the valid request. Keys must be 8 to 128 characters, starting
  // with a letter or digit. Endpoints must stay under "/v1/media/" with no dot segment, empty
  // segment or query.
  const std::vector<Case> cases = {
      {"blank endpoint", [](CreateRequest& r) { r.endpoint = " "; }, "media_tier_endpoint_missing"},
      {"no funding mode", [](CreateRequest& r) { r.fundingMode = ""; }, "media_funding_mode_required"},
      {"padded funding mode", [](CreateRequest& r) { r.fundingMode = " platform_points"; }, "media_funding_mode_invalid"},
      {"user connection before the key",
       [](CreateRequest& r) {
         // Both the funding mode and the key are bad here, and the funding-mode code wins, so the
         // funding mode is checked before the key.
         r.fundingMode = "user_connection";
         r.idempotencyKey = "x";
       },
       "media_funding_mode_not_served_by_platform_plane"},
      {"key of 7", [](CreateRequest& r) { r.idempotencyKey = "abcdefg"; }, "media_idempotency_key_invalid"},
      {"key of 129", [&](CreateRequest& r) { r.idempotencyKey = key128 + "k"; }, "media_idempotency_key_invalid"},
      {"key starting with a hyphen", [](CreateRequest& r) { r.idempotencyKey = "-abcdefgh"; },
       "media_idempotency_key_invalid"},
      {"API_Key inside a list",
       [](CreateRequest& r) { r.arguments = *json::Parse(R"({"a":[{"b":{"API_Key":"s"}}]})"); },
       "media_platform_path_rejects_user_credentials"},
      {"blank tier", [](CreateRequest& r) { r.tier = " "; }, "media_tier_required"},
      {"dot segments", [](CreateRequest& r) { r.endpoint = "/v1/media/jobs/../x"; }, "media_tier_endpoint_invalid"},
      {"double slash", [](CreateRequest& r) { r.endpoint = "/v1/media//x"; }, "media_tier_endpoint_invalid"},
      {"query", [](CreateRequest& r) { r.endpoint = "/v1/media/x?y"; }, "media_tier_endpoint_invalid"},
      {"another version", [](CreateRequest& r) { r.endpoint = "/v2/media/x"; }, "media_tier_endpoint_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CreateRequest r = request();
    c.change(r);
    auto job = client_->CreateJob(base::Context::Background(), r);
    ASSERT_FALSE(job);
    EXPECT_EQ(Classify(job.error()).kind, "invalid");
    EXPECT_EQ(codeOf(job.error()), c.code);
  }
  // Three names look credential-like, yet the message names only "API_Key", exactly as written;
  // the ok request below shows that "myApiKey" and "X-Api-Key" alone are let through.
  auto named = request();
  named.arguments = *json::Parse(R"({"x":[{"API_Key":"s"}],"myApiKey":1,"X-Api-Key":2})");
  auto job = client_->CreateJob(base::Context::Background(), named);
  EXPECT_EQ(Classify(job.error()).message, "用曜禾点付费时不需要、也不接受你自己的服务商密钥；请去掉 API_Key 这一项");
  // The loop's refusals and the named request reached neither the fake nor the token source.
  EXPECT_TRUE(fake_.Log().empty());
  EXPECT_EQ(tokens_->calls, 0);

  // 128 characters and an endpoint of exactly /v1/media/ pass the local checks.
  fake_.Set("POST", "/base/v1/media/", JobData("j-2", "accepted"));
  auto ok = request();
  ok.idempotencyKey = key128;
  ok.endpoint = " /v1/media/ ";
  ok.arguments = *json::Parse(R"({"x":[{"myApiKey":"s","X-Api-Key":1}]})");
  EXPECT_TRUE(client_->CreateJob(base::Context::Background(), ok));
}

// Each bad id is refused alike by Job, CancelJob, Receipt and DownloadArtifact, without traffic.
// The bad ids are dot segments, the three forbidden characters, NUL, white space at an end, 257
// bytes and empty.
TEST_F(MediaJobs, JobIdsAreOneSegmentOrRefused) {
  for (const std::string& id : std::vector<std::string>{".", "..", "a/b", " a", "a?b", "a#b", std::string("a\0b", 3),
                                                       std::string(257, 'j'), ""}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(codeOf(client_->Job(base::Context::Background(), id).error()), "media_job_id_invalid");
    EXPECT_EQ(codeOf(client_->CancelJob(base::Context::Background(), id).error()), "media_job_id_invalid");
    EXPECT_EQ(codeOf(client_->Receipt(base::Context::Background(), id).error()), "media_job_id_invalid");
    EXPECT_EQ(codeOf(client_->DownloadArtifact(base::Context::Background(), id, "/tmp").error()),
              "media_job_id_invalid");
  }
  EXPECT_TRUE(fake_.Log().empty());
  // "a%2Fb" holds no slash, so it is valid; its "%" is percent-encoded when it goes into the path,
  // giving "a%252Fb", and the server sees one segment.
  fake_.Set("GET", "/base/v1/media/jobs/a%252Fb", JobData("a%2Fb", "processing"));
  fake_.Set("POST", "/base/v1/media/jobs/a%252Fb/cancel", JobData("a%2Fb", "cancelled"));
  auto job = client_->Job(base::Context::Background(), "a%2Fb");
  ASSERT_TRUE(job) << job.error().Message();
  EXPECT_EQ(job->state, "processing");
  auto cancelled = client_->CancelJob(base::Context::Background(), "a%2Fb");
  ASSERT_TRUE(cancelled) << cancelled.error().Message();
  EXPECT_EQ(cancelled->state, "cancelled");
  auto log = fake_.Log();
  ASSERT_EQ(log.size(), 2u);
  for (const auto& r : log) {
    EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + testing::kMediaToken);
    EXPECT_FALSE(r.HasHeader("idempotency-key"));
  }
  // Cancel is a POST with an empty body and, like Job, sends no idempotency-key header.
  EXPECT_EQ(log[1].method, "POST");
  EXPECT_EQ(log[1].body, "");
  // 256 bytes passes the local check and reaches the fake, which has no script for it, so the
  // upper bound is inclusive.
  EXPECT_TRUE(client_->Job(base::Context::Background(), std::string(256, 'j')).error().Message().find("fake_not_scripted") !=
              std::string::npos);
}

// Each case gives either the expected job as marshalled JSON or "code: message" of the expected
// error.
TEST_F(MediaJobs, DecodingJobsAndLists) {
  struct Case {
    std::string data;
    std::string want;  // the job's JSON, or the error code and message
  };
  const std::vector<Case> cases = {
      {R"({"jobId":"j","state":"done"})", "media_job_state_unknown: 这次返回了当前版本还看不懂的状态；升级到新版本后再处理"},
      {R"({"jobId":"","id":"x","state":"accepted"})", "media_job_response_invalid: 任务信息里没有任务编号"},
      {R"([1])", "media_job_response_invalid: 任务信息读不出来"},
      {R"({"id":" j ","status":"processing","alias":"t","actualModel":"m","failureCode":"c","created_at":"2026-03-01T10:00:00+08:00","updatedAt":"bad","replay":"yes"})",
       R"({"jobId":"j","state":"processing","tier":"t","model":"m","errorCode":"c","createdAt":"2026-03-01T02:00:00Z"})"},
      {R"({"jobId":"j","state":"failed","errorMessage":")" + std::string(600, 'x') + R"("})",
       R"({"jobId":"j","state":"failed","errorMessage":")" + std::string(512, 'x') + R"(…"})"},
  };
  for (const auto& c : cases) {
    auto j = DecodeJob(c.data);
    if (j) {
      EXPECT_EQ(*json::Marshal(*j, {.escapeHTML = false}), c.want);
    } else {
      EXPECT_EQ(codeOf(j.error()) + ": " + Classify(j.error()).message, c.want);
    }
  }
  auto ids = [](const std::vector<Job>& jobs) {
    std::string s;
    for (const auto& j : jobs) s += j.jobId + ";";
    return s;
  };
  // Reconciling lists come back sorted by job id, so "j2","j1" reads as "j1;j2;".
  EXPECT_EQ(ids(*DecodeReconciling(R"([{"jobId":"j2","state":"reconciling"},{"jobId":"j1","state":"reconciling"}])")),
            "j1;j2;");
  // An object whose "JOBS" list is empty still yields the "items" list. A non-list "jobs" or a
  // top-level string gives an empty list rather than an error, while an entry without a state is
  // refused.
  EXPECT_EQ(ids(*DecodeReconciling(R"({"JOBS":[],"items":[{"id":"i","state":"reconciling"}]})")), "i;");
  EXPECT_EQ(ids(*DecodeReconciling(R"({"jobs":"x"})")), "");
  EXPECT_EQ(ids(*DecodeReconciling(R"("x")")), "");
  EXPECT_EQ(codeOf(DecodeReconciling(R"([{"jobId":"j"}])").error()), "media_job_state_unknown");
}

TEST_F(MediaJobs, ReceiptsAndReconciling) {
  // The first reply, a 202, is a pending receipt with no job id. The id "j-1" comes from the call,
  // since DecodeReceipt leaves it empty. The step count 1e300 clamps to INT64_MAX, and " k " is
  // trimmed.
  fake_.Script("GET", "/base/v1/media/receipts/j-1",
               {{202, R"({"data":{"state":"processing","chargedSteps":1e300,"artifactRef":" k ","pricing":{"a" :1}}})"},
                {200, R"({"data":{"jobId":"j-1","artifactRef":{"OBJECTKEY":"k","bytes":10},"providerModel":"p","model":"m","usage":null}})"}});
  auto pending = client_->Receipt(base::Context::Background(), "j-1");
  ASSERT_TRUE(pending) << pending.error().Message();
  EXPECT_EQ(*json::Marshal(*pending),
            R"({"jobId":"j-1","state":"processing","artifactRef":"k","chargedSteps":9223372036854775807,"final":false,"pricing":{"a":1}})");
  // Pricing marshals compactly but keeps its original bytes, space included.
  EXPECT_EQ(pending->pricing->bytes, R"({"a" :1})");
  auto done = client_->Receipt(base::Context::Background(), "j-1");
  ASSERT_TRUE(done) << done.error().Message();
  // On the 200 reply "final" becomes true. An object artifactRef fills the artifact, with
  // "OBJECTKEY" matched regardless of case, and artifactRef still reads "k". "providerModel" is
  // preferred over "model", and a null usage is kept as null.
  EXPECT_EQ(*json::Marshal(*done),
            R"({"jobId":"j-1","model":"p","artifactRef":"k","artifact":{"objectKey":"k","bytes":10},"final":true,"usage":null})");
  fake_.Set("GET", "/base/v1/media/receipts/j-2", "[1]");
  EXPECT_EQ(codeOf(client_->Receipt(base::Context::Background(), "j-2").error()), "media_receipt_invalid");

  // Outside receipts a 202 is not a result.
  fake_.Set("GET", "/base/v1/media/jobs/j-3", JobData("j-3", "processing"), 202);
  EXPECT_EQ(codeOf(client_->Job(base::Context::Background(), "j-3").error()), "platform_result_not_final");
  fake_.Set("GET", "/base/v1/media/reconciling", R"({"items":[{"jobId":"b","state":"reconciling"},{"jobId":"a","state":"reconciling"}]})",
            202);
  EXPECT_EQ(codeOf(client_->Reconciling(base::Context::Background()).error()), "platform_result_not_final");
  fake_.Set("GET", "/base/v1/media/reconciling", R"({"items":[{"jobId":"b","state":"reconciling"},{"jobId":"a","state":"reconciling"}]})");
  auto list = client_->Reconciling(base::Context::Background());
  ASSERT_TRUE(list) << list.error().Message();
  ASSERT_EQ(list->size(), 2u);
  // The 200 list comes back sorted, so "a" is first although the service sent "b" first.
  EXPECT_EQ((*list)[0].jobId, "a");
  for (const auto& r : fake_.Log()) EXPECT_EQ(r.Header("authorization"), std::string("Bearer ") + testing::kMediaToken);
}

// Each poll takes the next scripted state and the last state repeats. The callback runs only when
// the state differs from the previous poll, e.g. accepted, accepted, processing, failed makes 4
// polls and 3 calls.
TEST_F(MediaJobs, WaitForJob) {
  struct Case {
    std::string name;
    std::vector<std::string> states;
    std::chrono::nanoseconds limit;
    std::string wantCode;  // empty: no error
    std::string wantState;
    int wantPolls;
    int wantCalls;
  };
  const std::vector<Case> cases = {
      {"already succeeded", {"succeeded"}, 10s, "", "succeeded", 1, 1},
      {"queued to failed", {"accepted", "accepted", "processing", "failed"}, 10s, "", "failed", 4, 3},
      {"timeout", {"processing"}, 1500ms, "media_job_timeout", "processing", 2, 1},
      {"reconciling at the limit", {"processing", "reconciling"}, 1500ms, "media_job_reconciling", "reconciling", 2, 2},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A distinct id per case keeps each case's request count apart in the fake's log.
    const std::string id = "w-" + std::to_string(i);
    std::vector<testsupport::Reply> replies;
    for (const auto& s : c.states) replies.push_back(testsupport::Envelope(JobData(id, s)));
    fake_.Script("GET", "/base/v1/media/jobs/" + id, replies);
    int calls = 0;
    auto waited = client_->WaitForJob(base::Context::Background(), id, 1ms, c.limit, [&](const Job&) { ++calls; });
    EXPECT_EQ(waited.status ? "" : codeOf(waited.status.error()), c.wantCode);
    EXPECT_EQ(waited.job.state, c.wantState);
    EXPECT_EQ(waited.job.jobId, id);
    EXPECT_EQ(calls, c.wantCalls);
    EXPECT_EQ(static_cast<int>(fake_.Requests("/base/v1/media/jobs/" + id).size()), c.wantPolls);
  }
}

TEST_F(MediaJobs, WaitEndsWithTheContextOrAFailedPoll) {
  fake_.Set("GET", "/base/v1/media/jobs/p", JobData("p", "processing"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // Cancels once at least two polls have been served; the 600 s limit means only the cancel can
  // end this wait.
  std::thread stopper([&] {
    while (fake_.Requests("/base/v1/media/jobs/p").size() < 2) std::this_thread::sleep_for(1ms);
    cancel();
  });
  auto waited = client_->WaitForJob(ctx, "p", 5ms, 600s, nullptr);
  stopper.join();
  ASSERT_FALSE(waited.status);
  const std::string code = codeOf(waited.status.error());
  // Cancelled between polls, or during one.
  EXPECT_TRUE(code == "media_job_wait_cancelled" || code == "platform_request_cancelled") << code;
  // Only a cancel noticed between polls keeps the last polled job; one that interrupts a request
  // does not promise it.
  if (code == "media_job_wait_cancelled") {
    EXPECT_EQ(waited.job.jobId, "p");
  }

  fake_.Script("GET", "/base/v1/media/jobs/f", {testsupport::Envelope(JobData("f", "processing")),
                                                {500, R"({"error":{"code":"boom","message":"x"}})"}});
  auto failed = client_->WaitForJob(base::Context::Background(), "f", 1ms, 600s, nullptr);
  // A failed poll surfaces the service's own error code, and the returned job is empty rather than
  // the "processing" job seen before.
  EXPECT_EQ(codeOf(failed.status.error()), "boom");
  EXPECT_EQ(failed.job.jobId, "");
}

}  // namespace
}  // namespace tarvinex::platform
