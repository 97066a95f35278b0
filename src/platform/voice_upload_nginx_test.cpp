// The enrolment upload against real object storage: nginx over TLS on loopback stores the put
// bytes, and a TLS fake with the same certificate records the put's headers and answers 307
// and 403.

#include <gtest/gtest.h>
#include <httplib.h>

#include <fstream>
#include <mutex>
#include <thread>

#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::platform {
namespace {

namespace fs = std::filesystem;

// The tier's enrollment document. The tests expect its wav container to yield audio/wav, the type
// seen in the slot's acceptedMime and in the put's Content-Type.
const std::string kEnrollment = R"({"consent":{"text":"我同意"},"script":{"paragraphs":["读这一段"]},
  "sample":{"container":["wav"],"sampleRateHz":{"min":16000},"channels":[1],"durationSeconds":{"min":1,"max":60}}})";

// Answers PUT /ok with 201, /moved with 307 and anything else with 403, keeping each put.
class StorageFake {
 public:
  // Serves TLS with the same certificate and key as nginx, so the single SSL_CERT_FILE set for the
  // suite makes the client trust both servers.
  StorageFake(const std::string& cert, const std::string& key) : srv_(cert.c_str(), key.c_str()) {
    // The handler runs on the server thread while tests read Puts, so each request is stored under
    // the mutex.
    srv_.Put(".*", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard lock(mu_);
        puts_.push_back(req);
      }
      // /ok answers 201, /moved answers 307 with a Location header, and every other path answers
      // 403.
      res.status = req.path == "/ok" ? 201 : req.path == "/moved" ? 307 : 403;
      if (res.status == 307) res.set_header("Location", "/elsewhere");
    });
    // Binds a free loopback port and listens on a separate thread. The loop below waits until the
    // server runs, so the first put is not refused.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop must come before join, since the listening thread only returns once the server is
  // stopped.
  ~StorageFake() {
    srv_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  // Returns a copy taken under the lock, so a caller can inspect requests while more arrive.
  std::vector<httplib::Request> Puts() {
    std::lock_guard lock(mu_);
    return puts_;
  }

 private:
  httplib::SSLServer srv_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<httplib::Request> puts_;
};

class VoiceUploadNginx : public ::testing::Test {
 protected:
  // Nginx, the trust setting and the storage fake are built once and shared by every test in the
  // suite. The fake reads nginx's key from the temporary directory, so it is built last.
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir();
    nginx_ = new testsupport::Nginx(tmp_->Path());
    ASSERT_TRUE(nginx_->Ready());
    trust_ = new testsupport::ScopedEnv("SSL_CERT_FILE", nginx_->CertFile().c_str());
    storage_ = new StorageFake(nginx_->CertFile(), (tmp_->Path() / "nginx.key").string());
  }
  // Deletes in reverse order of creation, with the temporary directory last because nginx's files
  // live in it.
  static void TearDownTestSuite() {
    delete storage_;
    delete trust_;
    delete nginx_;
    delete tmp_;
  }
  // Each test gets a fresh FakeMedia and a client whose media endpoint points at it. The media
  // request log therefore starts empty per test, while the storage fake's log keeps growing across
  // tests.
  VoiceUploadNginx() {
    auto e = ResolveEndpoints("", fake_.URL());
    auto c = NewClient(*e, nullptr, std::make_shared<testing::FixedTokenSource>());
    client_.emplace(std::move(*c));
    Tier t;
    t.id = "voice.clone";
    t.endpoint = "/v1/media/voice/jobs";
    t.enrollment = json::Raw{kEnrollment};
    auto r = VoiceSampleRequirements(t);
    EXPECT_TRUE(r) << r.error().Message();
    // The blank subject and feature check that such fields are omitted. The padded name checks
    // that set fields are sent verbatim. The empty purpose with retainDays 0 checks that consent
    // fields are always sent.
    upload_ = {.requirements = *r,
               .rightsConfirmed = true,
               .consentDigest = r->ConsentDigest(),
               .purpose = "",
               .retainDays = 0,
               .subject = "  ",
               .product = "voice",
               .feature = " ",
               .name = " 我的声音 ",
               .fundingMode = "platform_points",
               .idempotencyKey = "voice-capture-0123456789abcdef01234567"};
    // Builds a 50004-byte sample: RIFF followed by 50000 varying bytes, well under the slot's
    // 1000000-byte limit.
    upload_.sample = "RIFF";
    for (int i = 0; i < 50000; ++i) upload_.sample.push_back(static_cast<char>(i * 7919 % 251));
    // Every job creation in these tests answers 201 with job j-9 in state accepted.
    fake_.Set("POST", "/v1/media/voice/jobs",
              testsupport::JobData("j-9", "accepted", R"(,"fundingMode":"platform_points","createdAt":"2026-03-01T10:00:00Z")"),
              201);
  }
  // Points the slot reply at the given upload URL, so each test chooses which server receives the
  // put.
  void slot(const std::string& url) {
    fake_.Set("POST", "/v1/media/uploads",
              R"({"artifactRef":"art-1","uploadUrl":")" + url + R"(","acceptedMime":["audio/wav"],"maxBytes":1000000})");
  }

  static testsupport::TempDir* tmp_;
  static testsupport::Nginx* nginx_;
  static testsupport::ScopedEnv* trust_;
  static StorageFake* storage_;
  testsupport::FakeMedia fake_;
  std::optional<Client> client_;
  VoiceSampleUpload upload_;
};
testsupport::TempDir* VoiceUploadNginx::tmp_ = nullptr;
testsupport::Nginx* VoiceUploadNginx::nginx_ = nullptr;
testsupport::ScopedEnv* VoiceUploadNginx::trust_ = nullptr;
StorageFake* VoiceUploadNginx::storage_ = nullptr;

TEST_F(VoiceUploadNginx, StoresTheSampleAndCreatesTheJob) {
  // The slot points at nginx, which stores the put under its root at voice/sample-1.wav.
  slot(nginx_->URL("/voice/sample-1.wav"));
  auto got = client_->UploadVoiceSample(base::Context::Background(), upload_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->jobId, "j-9");
  EXPECT_EQ(got->state, "accepted");
  EXPECT_EQ(got->name, " 我的声音 ");
  EXPECT_EQ(got->fundingMode, "platform_points");
  EXPECT_TRUE(got->createdAt);
  EXPECT_TRUE(got->voiceId.empty() && got->status.empty());

  const fs::path stored = nginx_->Root() / "voice" / "sample-1.wav";
  std::ifstream in(stored, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), upload_.sample);
  // The checksum of the stored file must equal the sha256 field in the job body, which ties the
  // job to the bytes storage actually holds.
  const std::string sum = testsupport::Sha256sum(stored.string());

  auto jobs = fake_.Requests("/v1/media/voice/jobs");
  ASSERT_EQ(jobs.size(), 1u);
  // The upload's idempotency key must reach the job request as a header.
  EXPECT_EQ(jobs[0].headers["idempotency-key"], upload_.idempotencyKey);
  auto body = json::Parse(jobs[0].body);
  ASSERT_TRUE(body) << jobs[0].body;
  // The job body carries the arguments at its top level.
  const json::Value* args = &*body;
  const json::Value* sample = args->Find("sample");
  ASSERT_NE(sample, nullptr);
  EXPECT_EQ(sample->Find("sha256")->text, sum);
  EXPECT_EQ(sample->Find("artifactRef")->text, "art-1");
  EXPECT_EQ(sample->Find("mime")->text, "audio/wav");
  const json::Value* consent = args->Find("consent");
  ASSERT_NE(consent, nullptr);
  // Compacting the raw consent bytes checks that exactly these three members were sent, in this
  // order, with the blank subject left out.
  EXPECT_EQ(json::CompactBytes(jobs[0].body.substr(consent->begin, consent->end - consent->begin), false),
            R"({"rightsConfirmed":true,"purpose":"","retainDays":0})");
  EXPECT_EQ(args->Find("product")->text, "voice");
  EXPECT_EQ(args->Find("name")->text, " 我的声音 ");
  // feature was a single space, so it must be absent rather than empty.
  EXPECT_EQ(args->Find("feature"), nullptr);

  // The same recording again overwrites the stored object (204) and still succeeds.
  auto again = client_->UploadVoiceSample(base::Context::Background(), upload_);
  // A second identical upload runs the whole flow again with the same idempotency key.
  EXPECT_TRUE(again) << again.error().Message();
}

TEST_F(VoiceUploadNginx, PutHeadersAndStorageAnswers) {
  struct Case {
    std::string path;
    std::string code;  // empty: success
    std::string message;
  };
  const Case cases[] = {
      {"/ok", "", ""},
      {"/moved", "voice_upload_rejected", "对象存储拒绝了这次上传（HTTP 307），录音已经留在本机"},
      {"/denied", "voice_upload_rejected", "对象存储拒绝了这次上传（HTTP 403），录音已经留在本机"},
  };
  for (const auto& c : cases) {
    // storage_ is shared across the suite, so the put count is taken before each case and compared
    // after it.
    const size_t before = storage_->Puts().size();
    slot(storage_->URL(c.path));
    auto got = client_->UploadVoiceSample(base::Context::Background(), upload_);
    if (c.code.empty()) {
      EXPECT_TRUE(got) << c.path << ": " << got.error().Message();
    } else {
      ASSERT_FALSE(got) << c.path;
      const Error e = Classify(got.error());
      EXPECT_EQ(e.kind, "blocked");
      EXPECT_EQ(e.code, c.code);
      EXPECT_EQ(e.message, c.message);
    }
    auto puts = storage_->Puts();
    // Every case, failing or not, must reach storage exactly once. Each put must carry the audio
    // type, the whole body's length and no Authorization header.
    ASSERT_EQ(puts.size(), before + 1) << c.path;
    const httplib::Request& put = puts.back();
    EXPECT_EQ(put.get_header_value("Content-Type"), "audio/wav");
    EXPECT_EQ(put.get_header_value("Content-Length"), std::to_string(upload_.sample.size()));
    EXPECT_FALSE(put.has_header("Authorization"));
    EXPECT_EQ(put.body, upload_.sample);
  }
  // Only the successful put went on to create a job.
  EXPECT_EQ(fake_.Requests("/v1/media/voice/jobs").size(), 1u);
}

TEST_F(VoiceUploadNginx, UnreachableStorage) {
  testsupport::RefusingPort closed;
  // A port that refuses connections makes the put fail in transport, which maps to
  // voice_upload_unreachable, and no job is created.
  slot("https://127.0.0.1:" + std::to_string(closed.Port()) + "/x");
  auto got = client_->UploadVoiceSample(base::Context::Background(), upload_);
  ASSERT_FALSE(got);
  EXPECT_EQ(Classify(got.error()).code, "voice_upload_unreachable");
  EXPECT_EQ(Classify(got.error()).message, "上传没有成功，录音已经留在本机，可以稍后重试");
  EXPECT_TRUE(fake_.Requests("/v1/media/voice/jobs").empty());
}

}  // namespace
}  // namespace tarvinex::platform
