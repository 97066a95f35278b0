// Remote artifacts downloaded through the runtime from a real nginx over TLS, reached by the
// provider's artifact host name through the client's connect-to list.

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "provider/runtime.h"
#include "provider/runtime_testing.h"
#include "testsupport/peers.h"

namespace tarvinex::provider {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace testing;
using testsupport::ScopedEnv;
using testsupport::TempDir;

// Every test in the suite shares one server and one temporary directory. SetUpTestSuite creates
// them once and TearDownTestSuite deletes them. Each test downloads into its own fresh TempDir.
class ArtifactDownloadTest : public ::testing::Test {
 protected:
  // The server root gets three files: two small artifacts and huge.bin. huge.bin is (256 << 20) +
  // 1 = 268435457 bytes, one more than kMaxArtifactBytes. If the server is not ready, ASSERT_TRUE
  // returns only from this function.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    nginx_ = new testsupport::Nginx(dir_->Path(), "cdn.acme.test");
    ASSERT_TRUE(nginx_->Ready());
    // "first artifact" is 14 bytes, which is the size the first test expects.
    std::ofstream(nginx_->Root() / "a.bin") << "first artifact";
    std::ofstream(nginx_->Root() / "b.mp3") << "ID3 second";
    std::ofstream(nginx_->Root() / "huge.bin").close();
    fs::resize_file(nginx_->Root() / "huge.bin", (uintmax_t{256} << 20) + 1);  // one byte over the limit
  }
  static void TearDownTestSuite() {
    delete nginx_;
    delete dir_;
  }
  // SSL_CERT_FILE points at the server's certificate, so TLS to the local server verifies. The
  // ScopedEnv is kept in trust_ for as long as the fixture object lives.
  void SetUp() override { trust_.emplace("SSL_CERT_FILE", nginx_->CertFile().c_str()); }

  // A start whose normalized reply lists `artifacts` (JSON), written into `out`.
  base::Expected<ExecutionResult> run(const std::string& artifacts, const fs::path& out) {
    // The recording transport answers the start call with a fixed body. The artifacts text is
    // pasted in verbatim, so each case's JSON reaches the runtime's reply parsing unchanged.
    auto transport = std::make_shared<RecordingTransport>();
    transport->reply.body = R"({"data":{},"artifacts":)" + artifacts + "}";
    auto resolver = std::make_shared<MapResolver>();
    // Handle "h" resolves to a test secret whose lease ends one minute after kNow. Because the
    // runtime's clock always returns kNow, the lease is still live.
    resolver->entries["h"] = {"k-artifact-secret", kNow.Add(1min)};
    auto rt = NewRuntime({.Transport = transport,
                          .CredentialResolver = resolver,
                          .HTTPClient = httpclient::Client(
                              {.connectTo = {"cdn.acme.test:443:127.0.0.1:" + std::to_string(nginx_->Port())}}),
                          .Tool = {"tarvinex", "0.9.0", ""},
                          .Now = [] { return kNow; }});
    // A runtime that cannot be built makes the run fail with that construction error.
    if (!rt) return base::Fail(rt.error());
    // Both the API host and the artifact host are listed for network access. Only handle "h" is
    // allowed, matching the credential handle the request binds to apiKey.
    ExecutionRequest req{.Capability = Pack({Tool("media.image.generate")}),
                         .Operation = "start",
                         .Tool = "media.image.generate",
                         .Arguments = R"({"prompt":"x"})",
                         .CredentialHandles = {{"apiKey", "h"}},
                         .OutputDirectory = out.string(),
                         .RequestDigest = kRequestDigest,
                         .NetworkConnect = {"api.acme.test", "cdn.acme.test"},
                         .AllowedCredentialHandles = {"h"}};
    return rt->Execute(base::Context::Background(), req);
  }

  // The digest is computed by an external sha256sum as an independent check on the runtime's hash.
  // The first 64 characters of its output are the hex digest. Any failure returns "", which never
  // equals a real "sha256:..." value.
  static std::string sha256sum(const fs::path& file) {
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = "/usr/bin/sha256sum", .argv = {"sha256sum", file.string()}, .timeout = 20s});
    return r && r->exitCode == 0 ? "sha256:" + r->stdoutData.substr(0, 64) : "";
  }

  static inline TempDir* dir_ = nullptr;
  static inline testsupport::Nginx* nginx_ = nullptr;
  std::optional<ScopedEnv> trust_;
};

// Folds a result into one string, "ok" or the error message, so each case compares a single value.
std::string code(const base::Expected<ExecutionResult>& r) { return r ? "ok" : r.error().Message(); }

TEST_F(ArtifactDownloadTest, TwoArtifactsInReplyOrder) {
  TempDir out;
  // The upper-case host in the first URL and the explicit :443 in the second are both accepted as
  // the artifact host.
  auto r = run(R"([{"url":"https://CDN.acme.test/a.bin","durationMillis":1500},
                   {"url":"https://cdn.acme.test:443/b.mp3","mime":"audio/mpeg"}])",
               out.Path());
  ASSERT_EQ(code(r), "ok");
  ASSERT_EQ(r->Artifacts.size(), 2u);
  const auto& a = r->Artifacts[0];
  const auto& b = r->Artifacts[1];
  // Local names are numbered from 001 in the order the reply lists the artifacts.
  EXPECT_EQ(a.LocalPath, (out.Path() / "provider-artifact-001").string());
  EXPECT_EQ(b.LocalPath, (out.Path() / "provider-artifact-002").string());
  EXPECT_EQ(a.sha256, sha256sum(a.LocalPath));
  EXPECT_EQ(b.sha256, sha256sum(b.LocalPath));
  EXPECT_EQ(a.artifactId, base::DigestBytes("provider-artifact-001"));
  EXPECT_EQ(a.size, 14);
  EXPECT_EQ(a.mime, "text/plain");  // nginx's default type
  EXPECT_EQ(b.mime, "audio/mpeg");
  EXPECT_EQ(a.metadata.at("durationMillis"), "1500");
  // A reply entry without durationMillis gets the metadata value "0".
  EXPECT_EQ(b.metadata.at("durationMillis"), "0");
  EXPECT_EQ(a.producer.action, "media.image.generate@1.0.0");
  // The storage reference drops the 7-character "sha256:" prefix from the digest.
  EXPECT_EQ(a.storageRef, "provider-output:" + a.sha256.substr(7));
  // Only the permission bits are compared, and they must be exactly owner read and write (0600).
  EXPECT_EQ(fs::status(a.LocalPath).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // The same directory again: the first name is taken.
  EXPECT_EQ(code(run(R"([{"url":"https://cdn.acme.test/a.bin"}])", out.Path())), "provider_artifact_write_failed");
  // The second run fails because provider-artifact-001 already exists and files are created
  // exclusively. The earlier file's content is left untouched.
  EXPECT_EQ(testsupport::ReadFile(a.LocalPath), "first artifact");
}

// Each refused case must return its code and leave the output directory empty, because a failed
// file is removed. The final run shows that the exact lower-case digest is accepted.
TEST_F(ArtifactDownloadTest, RefusedAndRemoved) {
  const std::string first = base::DigestBytes("first artifact");
  std::string upper = first;
  // The whole digest is upper-cased, then the first 7 characters are put back as "sha256:". Only
  // the hex part differs in case, and that alone gives a digest mismatch.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  upper.replace(0, 7, "sha256:");
  struct Case {
    std::string artifacts;
    std::string want;
  };
  const std::vector<Case> cases = {
      {R"([{"url":"https://cdn.acme.test:8443/a.bin"}])", "provider_artifact_domain_invalid"},
      {R"([{"url":"http://cdn.acme.test/a.bin"}])", "provider_artifact_domain_invalid"},
      {R"([{"url":"https://user@cdn.acme.test/a.bin"}])", "provider_artifact_domain_invalid"},
      {R"([{"url":"https://other.test/a.bin"}])", "provider_artifact_domain_invalid"},
      {R"([{"url":"https://cdn.acme.test/missing.bin"}])", "provider_artifact_download_failed"},
      {R"([{"url":"https://cdn.acme.test/a.bin","sha256":")" + upper + R"("}])", "provider_artifact_digest_mismatch"},
      {R"([{"url":"https://cdn.acme.test/huge.bin"}])", "provider_artifact_download_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.artifacts);
    TempDir out;
    EXPECT_EQ(code(run(c.artifacts, out.Path())), c.want);
    EXPECT_TRUE(fs::is_empty(out.Path()));
  }
  TempDir out;
  EXPECT_EQ(code(run(R"([{"url":"https://cdn.acme.test/a.bin","sha256":")" + first + R"("}])", out.Path())), "ok");
}

}  // namespace
}  // namespace tarvinex::provider
