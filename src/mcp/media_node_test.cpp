// The media tools of `tarvinex mcp serve` through the SDK client (test/media_round.mjs), with a
// sign-in saved through the token store: against the fake media service serving the fixture
// catalogue, and against a listener that takes each request and hangs up without an answer.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <atomic>
#include <thread>

#include "base/unique_fd.h"
#include "base/process.h"
#include "json/reader.h"
#include "platform/media_testing.h"
#include "platform/token.h"
#include "testsupport/fake_media.h"
#include "testsupport/peers.h"

namespace tarvinex::mcp {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeMedia;
using testsupport::JobData;

const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
const std::string kScript = std::string(TARVINEX_SOURCE_DIR) + "/src/mcp/test/media_round.mjs";
// Nothing listens here: with a valid token the session never asks the account service.
constexpr const char* kAccount = "http://127.0.0.1:9";

// Accepts every connection, holds it a moment without answering, then hangs up: the client's
// request fails without any reply having been given.
class HangingUpListener {
 public:
  HangingUpListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)), stop_(::eventfd(0, EFD_CLOEXEC)) {
    sockaddr_in a = testsupport::Loopback(0);
    socklen_t len = sizeof a;
    if (::bind(fd_.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd_.Get(), 16) == 0 &&
        ::getsockname(fd_.Get(), reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port_ = ntohs(a.sin_port);
    }
    thread_ = std::thread([this] { serve(); });
  }
  ~HangingUpListener() {
    const uint64_t one = 1;
    (void)!::write(stop_.Get(), &one, sizeof one);
    thread_.join();
  }
  HangingUpListener(const HangingUpListener&) = delete;
  HangingUpListener& operator=(const HangingUpListener&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Accepted() const { return accepted_; }

 private:
  // Waits for `fd` to be readable; false once the listener is being stopped.
  bool waitFor(int fd, int timeoutMillis) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.Get(), POLLIN, 0}};
    if (::poll(fds, 2, timeoutMillis) < 0) return false;
    return (fds[1].revents & POLLIN) == 0;
  }
  void serve() {
    while (waitFor(fd_.Get(), -1)) {
      base::UniqueFd conn(::accept4(fd_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn.Valid()) continue;
      ++accepted_;
      if (!waitFor(stop_.Get(), 300)) return;
    }
  }

  base::UniqueFd fd_;
  base::UniqueFd stop_;
  int port_ = 0;
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

class MediaThroughTheSDK : public ::testing::Test {
 protected:
  MediaThroughTheSDK() {
    state_ = (dir_.Path() / "platform").string();
    artifacts_ = (dir_.Path() / "artifacts").string();
    auto store = platform::TokenStore::New(state_);
    EXPECT_TRUE(store);
    platform::Token t;
    t.origin = kAccount;
    t.accessToken = platform::testing::kMediaToken;
    t.scopes = {"media.generate"};
    t.expiresAt = base::Time::FromUnix(4'102'444'800, 0);  // 2100
    t.obtainedAt = base::Time::Now();
    EXPECT_TRUE(store && store->Save(t));
  }

  // The script's node tests in one run; their report is printed when they fail.
  void round(const std::string& mode, const std::string& mediaURL) {
    base::ProcessOptions spec;
    spec.path = base::LookPathAbsolute("node").value_or("/usr/bin/node");
    spec.argv = {spec.path, kScript, kProgram, mode, "--media-base-url", mediaURL, "--account-base-url", kAccount,
                 "--platform-state-dir", state_, "--artifact-dir", artifacts_,
                 "--capability-store-dir", (dir_.Path() / "packs").string()};
    const std::string home = dir_.Path().string();
    spec.env = std::vector<std::string>{"HOME=" + home, "XDG_CACHE_HOME=" + home + "/cache",
                                        "XDG_CONFIG_HOME=" + home + "/config", "PATH=/usr/bin:/bin"};
    spec.maxOutputBytes = 8 << 20;
    spec.timeout = 120s;
    auto r = base::RunProcess(base::Context::Background(), spec);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->exitCode, 0) << r->stdoutData << r->stderrData;
  }

  testsupport::TempDir dir_;
  std::string state_, artifacts_;
};

TEST_F(MediaThroughTheSDK, FixtureCatalogue) {
  FakeMedia fake;
  fake.Set("GET", "/v1/media/capabilities", platform::testing::kFixtureCatalog);
  fake.Set("POST", "/v1/media/speech/jobs", JobData("j-1", "accepted"));
  fake.Set("GET", "/v1/media/jobs/j-1", JobData("j-1", "failed"));
  fake.Set("GET", "/v1/media/jobs/j-1/artifact",
           R"({"url":")" + fake.URL("/zeros/10") + R"(","mime":"audio/wav","size":10})");
  fake.Set("GET", "/v1/media/reconciling", R"([{"jobId":"r1","state":"reconciling"}])");
  round("catalogue", fake.URL());

  // The listing and the generation call share one fetch; media.capabilities makes its own.
  EXPECT_EQ(fake.Requests("/v1/media/capabilities").size(), 2u);
  // The call's arguments reached the service as the job request.
  auto created = fake.Requests("/v1/media/speech/jobs");
  ASSERT_EQ(created.size(), 1u);
  auto body = json::Parse(created[0].body);
  ASSERT_TRUE(body && body->IsObject()) << created[0].body;
  for (const auto& [key, want] : {std::pair<std::string, std::string>{"alias", "speech.hd"},
                                  {"fundingMode", "platform_points"},
                                  {"idempotencyKey", "media-key-0001"},
                                  {"prompt", "hi"}}) {
    const json::Value* got = body->Find(key);
    EXPECT_TRUE(got != nullptr && got->text == want) << key << ": " << created[0].body;
  }
}

TEST_F(MediaThroughTheSDK, ServiceThatNeverAnswers) {
  HangingUpListener silent;
  round("silent", silent.URL());
  // Two listings and a generation call: the failed fetch was remembered.
  EXPECT_EQ(silent.Accepted(), 1);
}

}  // namespace
}  // namespace tarvinex::mcp
