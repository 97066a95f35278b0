// Downloads from a real nginx over TLS on loopback: the stored file is nginx's, private and
// named by its MIME type, and every failure leaves the directory and an earlier good file as they
// were.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/random.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::platform {
namespace {

namespace fs = std::filesystem;

// lstat reports the link itself, so a symlink left at the target name would fail the S_ISREG check
// below.
mode_t modeOf(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 ? st.st_mode : 0;
}

class MediaDownloadNginx : public ::testing::Test {
 protected:
  // One nginx serves every test. Its certificate is named in SSL_CERT_FILE, and its root gets a 3
  // MiB random file whose digest, which Sha256sum returns with the "sha256:" prefix, is what the
  // link states.
  static void SetUpTestSuite() {
    tmp_ = new testsupport::TempDir();
    nginx_ = new testsupport::Nginx(tmp_->Path());
    ASSERT_TRUE(nginx_->Ready());
    trust_ = new testsupport::ScopedEnv("SSL_CERT_FILE", nginx_->CertFile().c_str());
    std::string bytes = *base::RandomBytes(3 << 20);
    std::ofstream(nginx_->Root() / "result.mp3", std::ios::binary) << bytes;
    digest_ = testsupport::Sha256sum((nginx_->Root() / "result.mp3").string());
  }
  static void TearDownTestSuite() {
    delete trust_;
    delete nginx_;
    delete tmp_;
  }
  // Each test gets a fresh fake service and an earlier file at job-1.mp3, the very name an
  // audio/mpeg download of job-1 targets. The file has mode 0644, so a replacement shows by its
  // 0600 mode.
  MediaDownloadNginx() {
    auto e = ResolveEndpoints("", fake_.URL());
    auto c = NewClient(*e, nullptr, std::make_shared<testing::FixedTokenSource>());
    client_.emplace(std::move(*c));
    dir_ = (work_.Path() / "out").string();
    fs::create_directories(dir_);
    earlier_ = dir_ + "/job-1.mp3";
    std::ofstream(earlier_) << "earlier good file";
    ::chmod(earlier_.c_str(), 0644);
  }
  // Points job-1's artifact link at an nginx path, with MIME audio/mpeg and the given stated
  // digest and size; size 0 leaves the size unchecked.
  void link(const std::string& path, const std::string& sha, int64_t size) {
    fake_.Set("GET", "/v1/media/jobs/job-1/artifact",
              R"({"url":")" + nginx_->URL(path) + R"(","mime":"audio/mpeg","sha256":")" + sha +
                  R"(","sizeBytes":)" + std::to_string(size) + "}");
  }

  static testsupport::TempDir* tmp_;
  static testsupport::Nginx* nginx_;
  static testsupport::ScopedEnv* trust_;
  static std::string digest_;
  testsupport::FakeMedia fake_;
  std::optional<Client> client_;
  testsupport::TempDir work_;
  std::string dir_;
  std::string earlier_;
};
testsupport::TempDir* MediaDownloadNginx::tmp_ = nullptr;
testsupport::Nginx* MediaDownloadNginx::nginx_ = nullptr;
testsupport::ScopedEnv* MediaDownloadNginx::trust_ = nullptr;
std::string MediaDownloadNginx::digest_;

// Success replaces the earlier file: same name, nginx's bytes, mode 0600, and no temporary file
// left in the directory.
TEST_F(MediaDownloadNginx, StoresNginxsBytesPrivately) {
  link("/result.mp3", digest_, 3 << 20);
  auto got = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->path, earlier_);
  EXPECT_EQ(got->sha256, digest_);
  EXPECT_EQ(got->sizeBytes, 3 << 20);
  EXPECT_EQ(got->mime, "audio/mpeg");
  EXPECT_EQ(testsupport::Sha256sum(earlier_), digest_);
  EXPECT_EQ(modeOf(earlier_) & 07777, 0600u);
  EXPECT_EQ(testsupport::Listing(dir_), std::vector<std::string>{"job-1.mp3"});
}

TEST_F(MediaDownloadNginx, FailuresLeaveTheEarlierFile) {
  struct Case {
    std::string name;
    std::string path;
    std::string sha;
    int64_t size;
    std::string code;
    std::string message;
  };
  // Each case is refused at a different step, and in every one the directory keeps only the
  // earlier file with its content and its 0644 mode. The upper-case prefix case states size 0, so
  // the digest check alone decides it.
  const std::vector<Case> cases = {
      {"digest mismatch", "/result.mp3", "sha256:" + std::string(64, '0'), 3 << 20, "media_artifact_digest_mismatch",
       "下载到的结果与预期不符，已丢弃"},
      {"upper-case prefix never matches", "/result.mp3", "SHA256:" + digest_.substr(7), 0,
       "media_artifact_digest_mismatch", "下载到的结果与预期不符，已丢弃"},
      {"size mismatch", "/result.mp3", "", (3 << 20) - 1, "media_artifact_size_mismatch",
       "下载到的结果大小与预期不符，已丢弃"},
      {"a redirect is not followed", "/redirect", "", 0, "media_artifact_download_failed",
       "取结果时对方返回了 307，结果暂时取不到"},
      {"missing object", "/absent.mp3", "", 0, "media_artifact_download_failed", "取结果时对方返回了 404，结果暂时取不到"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    link(c.path, c.sha, c.size);
    auto got = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
    ASSERT_FALSE(got);
    const Error e = Classify(got.error());
    EXPECT_EQ(e.kind, "blocked");
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.message, c.message);
    EXPECT_EQ(testsupport::Listing(dir_), std::vector<std::string>{"job-1.mp3"});
    EXPECT_EQ(testsupport::ReadFile(earlier_), "earlier good file");
    EXPECT_EQ(modeOf(earlier_) & 07777, 0644u);
  }
  // Upper-case hexadecimal without the prefix matches.
  std::string upper = digest_.substr(7);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  link("/result.mp3", upper, 0);
  // This passing download replaces the earlier file, so it has to run after all the failure cases.
  EXPECT_TRUE(client_->DownloadArtifact(base::Context::Background(), "job-1", dir_));
}

// A symlink planted at the target name points outside the directory. The download must replace the
// link with a regular file and leave the outside file untouched.
TEST_F(MediaDownloadNginx, APlantedLinkIsReplacedNotFollowed) {
  const std::string target = (work_.Path() / "elsewhere").string();
  std::ofstream(target) << "not yours";
  fs::remove(earlier_);
  fs::create_symlink(target, earlier_);
  link("/result.mp3", digest_, 3 << 20);
  auto got = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_TRUE(S_ISREG(modeOf(earlier_)));
  EXPECT_EQ(testsupport::Sha256sum(earlier_), digest_);
  EXPECT_EQ(testsupport::ReadFile(target), "not yours");
}

// Four downloads to the same name race. Each call renames its own verified whole file, so all four
// succeed and one complete copy remains with no temporary file beside it.
TEST_F(MediaDownloadNginx, ConcurrentDownloadsLeaveOneWholeFile) {
  link("/result.mp3", digest_, 3 << 20);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      if (client_->DownloadArtifact(base::Context::Background(), "job-1", dir_)) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 4);
  EXPECT_EQ(testsupport::Listing(dir_), std::vector<std::string>{"job-1.mp3"});
  EXPECT_EQ(testsupport::Sha256sum(earlier_), digest_);
}

}  // namespace
}  // namespace tarvinex::platform
