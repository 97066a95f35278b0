// The artifact link and the download rules that need no storage peer: names, address checks,
// the size limit and cancellation, with the fake media service standing in for storage too.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_testing.h"
#include "testsupport/fake_media.h"
#include "testsupport/peers.h"
#include "testsupport/tools.h"

namespace tarvinex::platform {
namespace {

namespace fs = std::filesystem;
using testsupport::FakeMedia;

// Reduces an error to its platform code so the tables compare plain strings.
std::string codeOf(const base::Error& e) { return Classify(e).code; }

// The cases cover the fallbacks (empty "url" to "signedUrl", zero "sizeBytes" to "size",
// "contentType" for "mime"), case-folded keys such as "SHA256", wrong types, a non-object body,
// and a blank address that still has a valid expiry.
TEST(MediaArtifactLink, Decoding) {
  struct Case {
    std::string data;
    std::string want;  // address|mime|sha|size, or the error code
  };
  const std::vector<Case> cases = {
      {R"({"signedUrl":"https://s/x","contentType":"audio/mpeg"})", "https://s/x|audio/mpeg||0"},
      {R"({"URL":"https://s/a","url":"","signedUrl":"https://s/b","mime":"m","SHA256":"ab","sizeBytes":0,"size":7})",
       "https://s/b|m|ab|7"},
      {R"({"url":"https://s/a","sizeBytes":12.5})", "media_artifact_response_invalid"},
      {R"({"url":"https://s/a","size":"7"})", "media_artifact_response_invalid"},
      {R"({"url":"https://s/a","expiresAt":"soon"})", "media_artifact_response_invalid"},
      {R"({"url":7})", "media_artifact_response_invalid"},
      {R"([])", "media_artifact_response_invalid"},
      {R"({"url":"  ","expiresAt":"2026-03-01T00:00:00Z"})", "media_artifact_address_missing"},
  };
  for (const auto& c : cases) {
    auto l = DecodeArtifactLink(c.data);
    std::string got = l ? l->address + "|" + l->mime + "|" + l->sha256 + "|" + std::to_string(l->sizeBytes)
                        : codeOf(l.error());
    EXPECT_EQ(got, c.want) << c.data;
  }
}

TEST(MediaArtifactLink, FileNames) {
  EXPECT_EQ(ArtifactFileName("job:42.a", "audio/mpeg; charset=binary"), "job-42-a.mp3");
  EXPECT_EQ(ArtifactFileName("a_b-9", "AUDIO/WAVE"), "a_b-9.wav");
  // Each non-ASCII character becomes one "-": "任务1" holds two multibyte characters and gives
  // "--1", and the single invalid byte in the next case gives a single "-".
  EXPECT_EQ(ArtifactFileName("任务1", "audio/webm"), "--1.bin");
  EXPECT_EQ(ArtifactFileName(std::string("a\xff" "b"), ""), "a-b.bin");
  const std::vector<std::pair<std::string, std::string>> table = {
      {"audio/x-wav", ".wav"}, {"audio/ogg", ".ogg"},   {"audio/flac", ".flac"}, {"audio/aac", ".m4a"},
      {"audio/mp4", ".m4a"},   {"video/mp4", ".mp4"},   {"image/png", ".png"},   {"image/jpeg", ".jpg"},
      {"image/webp", ".webp"}, {" application/json ", ".json"}, {"text/plain", ".bin"}};
  for (const auto& [mime, ext] : table) EXPECT_EQ(ArtifactExtension(mime), ext) << mime;
}

// The link sets no MIME type, so downloads of job-1 land on job-1.bin, where the earlier file
// waits to show that failures leave it alone.
class MediaDownload : public ::testing::Test {
 protected:
  MediaDownload() {
    auto e = ResolveEndpoints("", fake_.URL());
    auto c = NewClient(*e, nullptr, std::make_shared<testing::FixedTokenSource>());
    client_.emplace(std::move(*c));
    dir_ = (tmp_.Path() / "out").string();
    fs::create_directories(dir_);
    std::ofstream(dir_ + "/job-1.bin") << "earlier good file";
  }
  // extra is spliced in raw after the url member, so it must start with a comma.
  void link(const std::string& address, const std::string& extra = "") {
    fake_.Set("GET", "/v1/media/jobs/job-1/artifact", R"({"url":")" + address + "\"" + extra + "}");
  }
  // The directory holds only the earlier file, unchanged.
  void expectUntouched() {
    EXPECT_EQ(testsupport::Listing(dir_), std::vector<std::string>{"job-1.bin"});
    EXPECT_EQ(testsupport::ReadFile(dir_ + "/job-1.bin"), "earlier good file");
  }

  FakeMedia fake_;
  std::optional<Client> client_;
  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(MediaDownload, AddressRulesAndNoTokenToStorage) {
  struct Case {
    std::string address;
    std::string code;
  };
  // Address rules run before the directory is looked at. Plain http to a non-loopback host and any
  // scheme other than http(s) are insecure; user info and an empty host are invalid.
  const std::vector<Case> cases = {
      {"http://198.51.100.7:9000/x", "media_artifact_address_insecure"},
      {"ftp://127.0.0.1/x", "media_artifact_address_insecure"},
      {"https://user@127.0.0.1/x", "media_artifact_address_invalid"},
      {"https:///x", "media_artifact_address_invalid"},
  };
  for (const auto& c : cases) {
    link(c.address);
    EXPECT_EQ(codeOf(client_->DownloadArtifact(base::Context::Background(), "job-1", dir_).error()), c.code)
        << c.address;
  }
  // A valid link is set so that the directory checks are what fail: a blank name is invalid, and a
  // path beneath a regular file cannot be created.
  link(fake_.URL("/zeros/10"));
  EXPECT_EQ(codeOf(client_->DownloadArtifact(base::Context::Background(), "job-1", "  ").error()),
            "media_artifact_directory_invalid");
  std::ofstream(tmp_.Path() / "file") << "x";
  EXPECT_EQ(codeOf(client_->DownloadArtifact(base::Context::Background(), "job-1", (tmp_.Path() / "file/sub").string())
                       .error()),
            "media_artifact_directory_unavailable");
  expectUntouched();

  // The stated digest is upper-case hex after a lower-case prefix, so this also exercises the
  // case-insensitive compare; the query string must reach storage unchanged.
  link(fake_.URL("/zeros/10?sig=abc"), R"(,"size":10,"sha256":"sha256:01D448AFD928065458CF670B60F5A594D735AF0172C8D67F22A81680132681CA")");
  auto got = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(got->sizeBytes, 10);
  EXPECT_EQ(testsupport::Sha256sum(got->path), got->sha256);
  // Storage gets exactly one request and no authorization header, while the service's own artifact
  // call carries the bearer token.
  auto storage = fake_.Requests("/zeros/10");
  ASSERT_EQ(storage.size(), 1u);
  EXPECT_FALSE(storage[0].HasHeader("authorization"));
  EXPECT_EQ(storage[0].target, "/zeros/10?sig=abc");
  EXPECT_EQ(fake_.Requests("/v1/media/jobs/job-1/artifact").back().Header("authorization"),
            std::string("Bearer ") + testing::kMediaToken);
}

// The limit: exactly 512 MiB is stored, one byte more is refused and leaves nothing.
TEST_F(MediaDownload, SizeLimit) {
  // One byte over the limit fails with the saving message and leaves no file.
  link(fake_.URL("/zeros/" + std::to_string(kMaxArtifactBytes + 1)));
  auto over = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
  ASSERT_FALSE(over);
  EXPECT_EQ(codeOf(over.error()), "media_artifact_download_failed");
  EXPECT_EQ(Classify(over.error()).message, "结果无法保存到本机");
  expectUntouched();

  // Exactly the limit, with a matching stated size, is stored and replaces job-1.bin in place.
  link(fake_.URL("/zeros/" + std::to_string(kMaxArtifactBytes)), ",\"sizeBytes\":" + std::to_string(kMaxArtifactBytes));
  auto exact = client_->DownloadArtifact(base::Context::Background(), "job-1", dir_);
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->sizeBytes, kMaxArtifactBytes);
  EXPECT_EQ(fs::file_size(exact->path), static_cast<uintmax_t>(kMaxArtifactBytes));
  EXPECT_EQ(testsupport::Listing(dir_), std::vector<std::string>{"job-1.bin"});
}

TEST_F(MediaDownload, CancelledMidBodyKeepsTheEarlierFile) {
  link(fake_.URL("/stall/65536"));
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  // The stopper cancels once the fake reports it is holding the stalled body, or right away if it
  // never does. The failure then comes from the saving side, and the earlier file survives.
  std::thread stopper([&, cancel = cancel] {
    if (fake_.WaitHeld()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto got = client_->DownloadArtifact(ctx, "job-1", dir_);
  stopper.join();
  // Release lets the fake's held request finish only after the download has returned.
  fake_.Release();
  ASSERT_FALSE(got);
  EXPECT_EQ(codeOf(got.error()), "media_artifact_download_failed");
  EXPECT_EQ(Classify(got.error()).message, "结果无法保存到本机");
  expectUntouched();
}

}  // namespace
}  // namespace tarvinex::platform
