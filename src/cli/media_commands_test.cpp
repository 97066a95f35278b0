// The media commands as one command line each, against the fake media service on loopback with
// a stored sign-in (no account traffic): one document per command with the outcome's exit code.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <sstream>

#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "cli/runtime.h"
#include "json/reader.h"
#include "json/writer.h"
#include "platform/media_testing.h"
#include "platform/token.h"
#include "testsupport/fake_media.h"
#include "testsupport/json_path.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeMedia;
using testsupport::JobData;

// Runs each media command through ExecuteArgs with a CommandRuntime wired to string streams, a
// fake media server and directories under a temporary folder, then records the result in Ran. The
// fixture gives every test the catalog reply. signIn stores a far-future token and
// installBuiltinPack adds a local capability pack; tests call these before run when a case needs
// them. run checks that any stdout is a single JSON line with the expected apiVersion, and at()
// reads its members by dotted path. In these tests, exit code 0 pairs with "passed", 1 with
// "failed", 2 with "blocked", and 3 with rejected input.
struct Ran {
  int code = -1;
  std::string out;
  std::string err;
  json::Value doc;

  // A member by a dotted path, as compact JSON or the string itself; "<absent>" when missing.
  std::string at(std::string_view path) const { return testsupport::JSONAt(doc, path); }
  // Joins the first diagnostic's code and message; with no diagnostics both halves read
  // "<absent>", which is what the succeeded case in CreateAndWait expects.
  std::string diagnostic() const { return at("diagnostics.0.code") + ": " + at("diagnostics.0.message"); }
};

class MediaCommands : public ::testing::Test {
 protected:
  // Only computes paths under the temporary folder; nothing here creates them. The catalog reply
  // is set for every test because several commands look up the tier before doing anything else.
  MediaCommands() {
    state_ = (tmp_.Path() / "platform").string();
    packs_ = (tmp_.Path() / "packs").string();
    artifacts_ = (tmp_.Path() / "artifacts").string();
    fake_.Set("GET", "/v1/media/capabilities", platform::testing::kFixtureCatalog);
  }

  // The expiry is 4,102,444,800 seconds after the Unix epoch, so the token stays valid for the
  // whole run and no account refresh is needed. An ASSERT failing here returns only from this
  // helper, not from the calling test.
  void signIn() {
    auto store = platform::TokenStore::New(state_);
    ASSERT_TRUE(store);
    platform::Token t;
    t.origin = kAccount;
    t.accessToken = platform::testing::kMediaToken;
    t.scopes = {"media.generate"};
    t.expiresAt = base::Time::FromUnix(4'102'444'800, 0);  // 2100
    t.obtainedAt = base::Time::Now();
    ASSERT_TRUE(store->Save(t));
  }
  // Installs the built-in pack into packs_, the same store run passes as capabilityStoreDir, so
  // later capability listings report it as a local capability.
  void installBuiltinPack() {
    auto manager = capabilitypack::NewManager(packs_);
    ASSERT_TRUE(manager) << manager.error().Message();
    auto r = builtinpack::InstallMiniMax(&*manager);
    ASSERT_TRUE(r) << r.error().Message();
  }

  // An empty media argument selects the fake server; tests pass other URLs to reach a refusing
  // port or a non-loopback http host.
  Ran run(std::vector<std::string> args, const std::string& media = "") {
    std::istringstream in;
    std::ostringstream out, err;
    CommandRuntime rt;
    rt.stdinStream = &in;
    rt.stdoutStream = &out;
    rt.stderrStream = &err;
    rt.platformStateDir = state_;
    rt.capabilityStoreDir = packs_;
    rt.artifactDir = artifacts_;
    rt.accountBaseURL = kAccount;
    rt.mediaBaseURL = media.empty() ? fake_.URL() : media;
    Ran r;
    r.code = ExecuteArgs(base::Context::Background(), rt, args);
    r.out = out.str();
    r.err = err.str();
    // find('\n') equal to size()-1 means the first newline is the last character, so the document
    // is exactly one line; empty stdout skips all JSON checks.
    if (!r.out.empty()) {
      EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out;
      auto v = json::Parse(r.out);
      EXPECT_TRUE(v) << r.out;
      if (v) r.doc = *v;
      EXPECT_EQ(r.at("apiVersion"), "tarvinex.platform-media/v1");
    }
    return r;
  }
  // The requests other than the catalog fetch.
  std::vector<testsupport::LoggedRequest> jobRequests() {
    std::vector<testsupport::LoggedRequest> out;
    for (auto& r : fake_.Log()) {
      if (r.target != "/v1/media/capabilities") out.push_back(r);
    }
    return out;
  }

  // Serves only as the token origin and the account URL; the stored token means no account request
  // is expected.
  static constexpr const char* kAccount = "http://127.0.0.1:9";
  testsupport::TempDir tmp_;
  FakeMedia fake_;
  std::string state_, packs_, artifacts_;
};

// A create call that passes every local check for speech.hd: both required arguments, prompt and
// voice.speed, are present, and the 15-character key fits the 8 to 128 rule.
const std::vector<std::string> kCreate = {"media",          "create",         "--tier",    "speech.hd",
                                          "--funding-mode", "platform_points", "--idempotency-key",
                                          "order-2026:0001", "--arg",         "prompt=hi", "--arg",
                                          "voice.speed=1"};

// Appends later flags after the earlier ones; with(base, {"--tier", "nope"}) ends with the tier
// "nope", and the diagnostic names nope, so the last value given wins.
std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

// Without a token, listing is blocked with an empty catalog. After installing the pack it passes
// with only local capabilities. Asking for a tier still needs sign-in, and no request reaches the
// fake at any point.
TEST_F(MediaCommands, SignedOutCatalog) {
  auto bare = run({"media", "capabilities"});
  EXPECT_EQ(bare.code, 2);
  EXPECT_EQ(bare.at("outcome"), "blocked");
  EXPECT_EQ(bare.at("catalog"), R"({"tiers":[],"localCapabilities":[]})");
  EXPECT_EQ(bare.diagnostic(), "platform_not_signed_in: 这台机器还没有登录，先运行 tarvinex auth login");
  EXPECT_EQ(bare.err, "还没有登录，平台提供的档位看不到；本机也还没有装可用的媒体能力。\n"
                      "要用平台提供的能力，先运行 tarvinex auth login；要用自己的账号或套餐，先装上对应的能力包。\n");

  installBuiltinPack();
  auto local = run({"media", "capabilities"});
  EXPECT_EQ(local.code, 0);
  EXPECT_EQ(local.at("outcome"), "passed");
  EXPECT_EQ(local.at("catalog.localCapabilities.0.available"), "true");
  EXPECT_NE(local.at("catalog.localCapabilities.0.pack.digest"), "<absent>");
  EXPECT_EQ(local.at("catalog.tiers"), "[]");
  EXPECT_NE(local.err.find("本机已装（用你自己的账号或套餐）：\n  "), std::string::npos) << local.err;
  EXPECT_NE(local.err.find(" 可用\n"), std::string::npos) << local.err;

  auto tier = run({"media", "capabilities", "--tier", "speech.hd"});
  EXPECT_EQ(tier.code, 2);
  EXPECT_EQ(tier.err, "要看某一档的参数，先运行 tarvinex auth login。\n");
  EXPECT_EQ(tier.at("catalog.localCapabilities.0.available"), "true");
  EXPECT_TRUE(fake_.Log().empty()) << "no token, no request";
}

// Signed in, --schema adds per-tier input schemas. A disabled tier is still listed with exit 0,
// but without schemas. An unknown tier exits 3 and names only the enabled tiers, so music.off is
// left out of the list.
TEST_F(MediaCommands, SignedInCatalog) {
  signIn();
  auto all = run({"media", "capabilities", "--schema"});
  EXPECT_EQ(all.code, 0) << all.err;
  EXPECT_EQ(all.at("catalog.version"), "2026-03");
  EXPECT_EQ(all.at("catalog.tiers.0.id"), "image.basic");
  EXPECT_EQ(all.at("catalog.tiers.2.id"), "speech.hd");
  EXPECT_EQ(all.at("catalog.schemas.2.tier"), "speech.hd");
  EXPECT_EQ(all.at("catalog.schemas.2.inputSchema.required"), R"(["fundingMode","prompt","voice","idempotencyKey"])");
  EXPECT_EQ(all.at("catalog.tiers.0.options.3.enum"), "[1.5,2]");
  EXPECT_EQ(all.at("catalog.tiers.1.enabled"), "false");
  EXPECT_EQ(all.at("catalog.tiers.1.enrollment"), "<absent>");
  EXPECT_NE(all.err.find("music.off                暂不可用  music.off\n"), std::string::npos) << all.err;
  EXPECT_NE(all.err.find("speech.hd                可用  高清语音\n"), std::string::npos) << all.err;
  // The first logged request is the catalog fetch, and it carries the stored token as a bearer
  // credential.
  EXPECT_EQ(fake_.Log().at(0).Header("authorization"), std::string("Bearer ") + platform::testing::kMediaToken);

  auto disabled = run({"media", "capabilities", "--tier", "music.off"});
  EXPECT_EQ(disabled.code, 0);
  EXPECT_EQ(disabled.at("catalog.tiers.0.enabled"), "false");
  EXPECT_EQ(disabled.at("catalog.schemas"), "<absent>");

  auto unknown = run({"media", "capabilities", "--tier", "nope"});
  EXPECT_EQ(unknown.code, 3);
  EXPECT_EQ(unknown.diagnostic(), "media_tier_unknown: 没有 nope 这一档；当前可用：image.basic、speech.hd");
}

// No signIn and a port that refuses connections: the user_connection mode is handed off before any
// token or network use, so the result is the same blocked document either way.
TEST_F(MediaCommands, HandOffNeedsNoSignInOrNetwork) {
  testsupport::RefusingPort closed;
  auto r = run({"media", "create", "--tier", "any.tier", "--funding-mode", "user_connection"},
               "http://127.0.0.1:" + std::to_string(closed.Port()));
  EXPECT_EQ(r.code, 2);
  EXPECT_EQ(r.at("outcome"), "blocked");
  EXPECT_EQ(r.at("userConnectionHandoff.route"), "provider-runtime");
  EXPECT_EQ(r.diagnostic(),
            "media_funding_mode_not_served_by_platform_plane: 这次选择的是用自己的账号付费；平台内置能力只承接曜禾点付费，两者不会互相顶替。");
  EXPECT_EQ(r.err, "选择了用自己的账号付费。这条路要用 tarvinex workspace provider 提交，并带上本机授权凭证。\n"
                   "档位 any.tier 的具体参数以你所连接的服务为准。\n");
}

// Each case must be refused before a job is submitted. The cases show that a funding mode with a
// leading space is not trimmed, but argument names are, so " a " collides with "a". A name that is
// empty after trimming is a syntax error. Values that overflow a double, NaN and Infinity are
// rejected. A dotted name like voice.speed conflicts with a plain voice. Leaving out the
// idempotency key fails only after the arguments themselves pass.
TEST_F(MediaCommands, CreateRefusesLocally) {
  signIn();
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string diagnostic;
  };
  const std::vector<std::string> base = {"media", "create", "--tier", "speech.hd", "--funding-mode", "platform_points",
                                         "--idempotency-key", "order-2026:0001"};
  const std::vector<Case> cases = {
      {{"media", "create", "--funding-mode", "platform_points"}, 3, "media_tier_required: 需要用 --tier 指定档位"},
      {{"media", "create", "--tier", "speech.hd"}, 3,
       "media_funding_mode_required: 需要用 --funding-mode 明确这次调用由谁付费；不会替你选"},
      {{"media", "create", "--tier", "speech.hd", "--funding-mode", " platform_points"}, 3,
       "media_funding_mode_invalid: --funding-mode 只接受 platform_points 或 user_connection"},
      {with(base, {"--tier", "nope"}), 3, "media_tier_unknown: 没有 nope 这一档；当前可用：image.basic、speech.hd"},
      {with(base, {"--tier", "music.off"}), 2, "media_tier_disabled: 档位 music.off 当前不可用（maintenance）"},
      {{"media", "create", "--tier", "speech.hd", "--funding-mode", "user_connection"}, 2,
       "media_funding_mode_not_served_by_platform_plane: 这次选择的是用自己的账号付费；平台内置能力只承接曜禾点付费，两者不会互相顶替。"},
      {with(base, {"--arg", "n=7.5"}), 3, "media_argument_type_invalid: n 需要一个整数"},
      {with(base, {"--arg", "flag=yes"}), 3, "media_argument_type_invalid: flag 需要 true 或 false"},
      {with(base, {"--arg", "list=x"}), 3, "media_argument_json_invalid: list 需要用 --arg-json 传"},
      {with(base, {"--arg", "speed=NaN"}), 3, "media_argument_type_invalid: speed 需要一个数字"},
      {with(base, {"--arg", "speed=Infinity"}), 3, "media_argument_type_invalid: speed 需要一个数字"},
      {with(base, {"--arg", "speed=1e400"}), 3, "media_argument_type_invalid: speed 需要一个数字"},
      {with(base, {"--arg", "novalue"}), 3, "media_argument_syntax_invalid: --arg 需要写成 name=value，收到的是 novalue"},
      {with(base, {"--arg-json", " =1"}), 3,
       "media_argument_syntax_invalid: --arg-json 需要写成 name=<JSON>，收到的是  =1"},
      {with(base, {"--arg", " a =1", "--arg-json", "a=2"}), 3, "media_argument_conflict: 参数 a 给了不止一次"},
      {with(base, {"--arg-json", "x=1e400"}), 3, "media_argument_json_invalid: 参数 x 的值不是合法 JSON"},
      {with(base, {"--arg-json", "x=1 2"}), 3, "media_argument_json_invalid: 参数 x 的值不是合法 JSON"},
      {with(base, {"--arg", "voice=1", "--arg", "voice.speed=2"}), 3,
       "media_argument_conflict: 参数 voice.speed 与另一个同名参数冲突"},
      {with(base, {"--arg-json", R"(meta={"Api-Key":"s"})"}), 3,
       "media_platform_path_rejects_user_credentials: 用曜禾点付费时不需要、也不接受你自己的服务商密钥；请去掉 Api-Key 这一项"},
      {with(base, {"--arg", "prompt=hi"}), 3, "media_argument_required_missing: speech.hd 这一档还需要：voice.speed"},
      {with(base, {"--tier", "image.basic", "--funding-mode", "user_connection"}), 2,
       "media_funding_mode_not_served_by_platform_plane: 这次选择的是用自己的账号付费；平台内置能力只承接曜禾点付费，两者不会互相顶替。"},
      {{"media", "create", "--tier", "speech.hd", "--funding-mode", "platform_points", "--arg", "prompt=hi", "--arg",
        "voice.speed=1"},
       3, "media_idempotency_key_invalid: 业务键需要 8 到 128 个字符，只能用字母、数字和 . _ : @ / -"},
  };
  for (const auto& c : cases) {
    // Labels each case by its last argument so a failure shows which row broke.
    SCOPED_TRACE(c.args.back());
    auto r = run(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.diagnostic(), c.diagnostic);
  }
  // The only requests across all cases are catalog fetches.
  EXPECT_TRUE(jobRequests().empty());
}

// The body is compared byte for byte. Keys come out sorted, product and alias are added, and the
// prompt value keeps its leading space. The hex float 0x1p-1 becomes 0.5 nested under voice, [1,
// 2.50] is rewritten as [1,2.5], and +7 becomes 7. The idempotentReplay flag in the reply produces
// the no-double-charge line on stderr.
TEST_F(MediaCommands, CreateSendsWhatWasTyped) {
  signIn();
  fake_.Set("POST", "/v1/media/speech/jobs", JobData("j-1", "accepted", R"(,"idempotentReplay":true)"));
  auto ok = run(with({"media", "create", "--tier", "speech.hd", "--funding-mode", "platform_points",
                      "--idempotency-key", "order-2026:0001"},
                     {"--arg", "prompt= hé", "--arg", "voice.speed=0x1p-1", "--arg-json", "list=[1, 2.50]", "--arg",
                      "seed=+7", "--output-dir", "unused"}));
  EXPECT_EQ(ok.code, 0) << ok.err;
  EXPECT_EQ(ok.at("job.jobId"), "j-1");
  EXPECT_EQ(ok.err, "这次用的是同一个业务键，返回的是已有任务，不会重复计费。\n已提交：j-1（accepted）\n");
  auto sent = jobRequests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].Header("idempotency-key"), "order-2026:0001");
  EXPECT_EQ(sent[0].body,
            R"({"alias":"speech.hd","fundingMode":"platform_points","idempotencyKey":"order-2026:0001","list":[1,2.5],"product":"tarvinex-cli","prompt":" hé","seed":7,"voice":{"speed":0.5}})");
  // Without --wait nothing is downloaded, so the given --output-dir is never created.
  EXPECT_FALSE(fs::exists("unused"));
}

// Each case scripts the successive poll replies, and the extra members go only on the last one.
// Failed and cancelled both exit 1 with outcome "failed". A 30ms timeout with 1ms polling exits 2
// as blocked while the job is still processing. An error code of " quota_low " is reported
// trimmed, and a failure without a code falls back to media_job_failed with an empty message.
TEST_F(MediaCommands, CreateAndWait) {
  signIn();
  struct Case {
    std::string name;
    std::vector<std::string> states;  // the polls' replies, in turn
    std::string extra;                // more members of the last job
    std::vector<std::string> flags;
    int code;
    std::string outcome;
    std::string diagnostic;
    std::string lastState;
  };
  const std::vector<Case> cases = {
      {"failed with its own code", {"processing", "failed"}, R"(,"errorCode":" quota_low ","errorMessage":"没点数了")", {},
       1, "failed", "quota_low: 没点数了", "failed"},
      {"failed without a code", {"failed"}, "", {}, 1, "failed", "media_job_failed: ", "failed"},
      {"cancelled", {"cancelled"}, "", {}, 1, "failed", "media_job_cancelled: 任务已取消，没有产出结果", "cancelled"},
      {"timeout", {"processing", "reconciling", "processing"}, R"(,"model":"m3")", {"--wait-timeout", "30ms"}, 2,
       "blocked", "media_job_timeout: 等待超时，任务还在进行中，稍后可以再查看进度", "processing"},
      {"succeeded without a directory", {"succeeded"}, "", {}, 0, "passed", "<absent>: <absent>", "succeeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Set again in every iteration so each case starts from a freshly accepted job.
    fake_.Set("POST", "/v1/media/speech/jobs", JobData("j-1", "accepted"));
    std::vector<testsupport::Reply> polls;
    for (size_t i = 0; i < c.states.size(); ++i) {
      polls.push_back(testsupport::Envelope(JobData("j-1", c.states[i], i + 1 == c.states.size() ? c.extra : "")));
    }
    fake_.Script("GET", "/v1/media/jobs/j-1", polls);
    auto r = run(with(with(kCreate, {"--wait", "--poll-interval", "1ms"}), c.flags));
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.at("outcome"), c.outcome);
    EXPECT_EQ(r.diagnostic(), c.diagnostic);
    EXPECT_EQ(r.at("job.state"), c.lastState);
    EXPECT_EQ(r.at("artifact"), "<absent>");
  }
}

// The happy path polls until success, downloads 10 bytes, and names the file after the job with
// .wav taken from the audio/wav mime type.
TEST_F(MediaCommands, CreateWaitDownloadAndItsFailures) {
  signIn();
  fake_.Set("POST", "/v1/media/speech/jobs", JobData("j-1", "accepted"));
  fake_.Script("GET", "/v1/media/jobs/j-1",
               {testsupport::Envelope(JobData("j-1", "processing")), testsupport::Envelope(JobData("j-1", "succeeded"))});
  fake_.Set("GET", "/v1/media/jobs/j-1/artifact", R"({"url":")" + fake_.URL("/zeros/10") + R"(","mime":"audio/wav","size":10})");
  const std::string out = (tmp_.Path() / "out").string();
  auto r = run(with(kCreate, {"--wait", "--poll-interval", "1ms", "--output-dir", out}));
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.at("artifact.path"), out + "/j-1.wav");
  EXPECT_EQ(r.at("artifact.sizeBytes"), "10");
  EXPECT_EQ(r.at("job.state"), "succeeded");
  EXPECT_EQ(r.err, "j-1：生成中\nj-1：已完成\n已保存到 " + out + "/j-1.wav\n");
  struct stat st {};
  ASSERT_EQ(::stat((out + "/j-1.wav").c_str(), &st), 0);
  // Masking with 07777 also keeps the setuid, setgid and sticky bits, so the file must be exactly
  // owner read/write.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A download that fails after success keeps the job in the failure document.
  fake_.Set("GET", "/v1/media/jobs/j-1/artifact", R"({"url":")" + fake_.URL("/zeros/10") + R"(","size":11})");
  auto failed = run(with(kCreate, {"--wait", "--poll-interval", "1ms", "--output-dir", out}));
  EXPECT_EQ(failed.code, 2);
  EXPECT_EQ(failed.at("job.state"), "succeeded");
  EXPECT_EQ(failed.diagnostic(), "media_artifact_size_mismatch: 下载到的结果大小与预期不符，已丢弃");

  // A failed poll keeps the created job.
  fake_.Script("GET", "/v1/media/jobs/j-1", {{500, R"({"error":{"code":"media_busy","message":"忙"}})"}});
  auto poll = run(with(kCreate, {"--wait", "--poll-interval", "1ms"}));
  EXPECT_EQ(poll.code, 2);
  EXPECT_EQ(poll.at("job.state"), "accepted");
  EXPECT_EQ(poll.diagnostic(), "media_busy: 忙");
}

// Two job ids are a parse error: exit 3, empty stdout and no request. Plain status of a cancelled
// job exits 0, while status --wait on a failed job exits 1. The cancel of ".." is rejected locally
// as a bad job id.
TEST_F(MediaCommands, JobCommands) {
  signIn();
  auto parser = run({"media", "status", "a", "b"});
  EXPECT_EQ(parser.code, 3);
  EXPECT_EQ(parser.out, "");
  EXPECT_TRUE(fake_.Log().empty());

  fake_.Set("GET", "/v1/media/jobs/c-1", JobData("c-1", "cancelled"));
  auto cancelled = run({"media", "status", "c-1"});
  EXPECT_EQ(cancelled.code, 0);
  EXPECT_EQ(cancelled.err, "c-1：已取消\n");

  fake_.Set("GET", "/v1/media/jobs/f-1", JobData("f-1", "failed", R"(,"errorMessage":"坏了")"));
  auto failed = run({"media", "status", "--wait", "f-1"});
  EXPECT_EQ(failed.code, 1);
  EXPECT_EQ(failed.diagnostic(), "media_job_failed: 坏了");
  EXPECT_EQ(failed.err, "f-1：未能完成\nf-1：未能完成\n");

  fake_.Set("GET", "/v1/media/jobs/p-1", JobData("p-1", "processing"));
  auto timeout = run({"media", "status", "--wait", "--wait-timeout", "5ms", "--poll-interval", "1ms", "p-1"});
  EXPECT_EQ(timeout.code, 2);
  EXPECT_EQ(timeout.at("job.jobId"), "p-1");

  auto dots = run({"media", "cancel", ".."});
  EXPECT_EQ(dots.code, 3);
  EXPECT_EQ(dots.diagnostic(), "media_job_id_invalid: 任务编号格式不对");

  fake_.Set("POST", "/v1/media/jobs/p-1/cancel", JobData("p-1", "cancelled"));
  auto cancel = run({"media", "cancel", "p-1"});
  EXPECT_EQ(cancel.code, 0);
  EXPECT_EQ(cancel.at("job.state"), "cancelled");

  // A 202 receipt is reported with final false and a stderr note that it is partial.
  fake_.Script("GET", "/v1/media/receipts/p-1", {{202, R"({"data":{"state":"processing"}})"}});
  auto receipt = run({"media", "receipt", "p-1"});
  EXPECT_EQ(receipt.code, 0);
  EXPECT_EQ(receipt.at("receipt"), R"({"jobId":"p-1","state":"processing","final":false})");
  EXPECT_EQ(receipt.err, "这次生成还没结束，回执里是目前已经确定的部分。\n");

  fake_.Set("GET", "/v1/media/reconciling", R"({"jobs":[]})");
  auto none = run({"media", "reconciling"});
  EXPECT_EQ(none.code, 0);
  EXPECT_EQ(none.at("jobs"), "<absent>");
  EXPECT_EQ(none.err, "没有结果待确定的生成。\n");
  // The fake replies r2 then r1, but the document puts r2 at index 1 and stderr lists r1 before
  // r2, so jobs come out ordered by id. A bare array is accepted here as well as the {"jobs":[]}
  // object.
  fake_.Set("GET", "/v1/media/reconciling", R"([{"jobId":"r2","state":"reconciling"},{"jobId":"r1","state":"reconciling"}])");
  auto some = run({"media", "reconciling"});
  EXPECT_EQ(some.at("jobs.1.jobId"), "r2");
  EXPECT_EQ(some.err, "有 2 项结果待确定，稍后再查看：\n  r1\n  r2\n");

  // With no mime type the file gets .bin, and without --output-dir it lands in the runtime's
  // artifactDir.
  fake_.Set("GET", "/v1/media/jobs/p-1/artifact", R"({"url":")" + fake_.URL("/zeros/3") + R"("})");
  auto artifact = run({"media", "artifact", "p-1"});
  EXPECT_EQ(artifact.code, 0) << artifact.err;
  EXPECT_EQ(artifact.at("artifact.path"), artifacts_ + "/p-1.bin");

  // Plain http is accepted only for a loopback host, so this address is refused before any request
  // is made.
  auto bad = run({"media", "reconciling"}, "http://svc.test");
  EXPECT_EQ(bad.code, 3);
  EXPECT_EQ(bad.diagnostic(), "platform_endpoint_invalid: 只有本机地址才允许用 http");
}

}  // namespace
}  // namespace tarvinex::cli
