// The built program's `media speak` as a user meets it: in a network and mount namespace of its
// own (testdata/speak-netns.sh), where the provider's host name leads to the speech fake on
// 127.0.0.1:443, with a real gnome-keyring in a private D-Bus session holding the key (stored by
// secret-tool), the real signing key, policy and pack store; and a copy onto a full disk.

#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/digest.h"
#include "base/process.h"
#include "builtinpack/minimax.h"
#include "capabilitypack/store.h"
#include "json/reader.h"
#include "provider/credential.h"
#include "testsupport/fake_speech.h"
#include "testsupport/peers.h"
#include "testsupport/reexec.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

struct inSpeakNamespace {
  inSpeakNamespace() {
    ::setenv("TARVINEX_SPEECH_HOST", testsupport::kSpeechHost, 1);
    testsupport::ReexecUnder("TARVINEX_SPEAK_NETNS",
                             {"/usr/bin/unshare", "-n", "-m", "--", "/bin/sh",
                              std::string(TARVINEX_SOURCE_DIR) + "/src/cli/testdata/speak-netns.sh"});
  }
} const reexec;

const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";
const std::string kAudio = "ID3" + std::string(5000, '\x5a') + "end";
constexpr const char* kStoredKey = "k-keyring-speak-7";
constexpr const char* kEnvKey = "k-env-speak-9";

base::ProcessResult run(const std::string& path, std::vector<std::string> args, std::vector<std::string> env,
                        std::optional<std::string> input = std::nullopt) {
  base::ProcessOptions spec;
  spec.path = path;
  spec.argv = {path};
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.env = std::move(env);
  spec.stdinData = std::move(input);
  spec.timeout = std::chrono::seconds(60);
  auto r = base::RunProcess(base::Context::Background(), spec);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : base::ProcessResult{};
}

class SpeakBinary : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path d = dir_.Path();
    cert_ = testsupport::MakeCert(d, "speech", testsupport::kSpeechHost,
                                  std::string("DNS:") + testsupport::kSpeechHost);
    fake_.emplace(cert_.cert, cert_.key, 443);
    ASSERT_EQ(fake_->Port(), 443);
    fake_->Set(testsupport::SynthesisReply(kAudio));
    fs::create_directories(d / "home");
    fs::create_directories(d / "project");
    // The user's directories; the pack store under the configuration directory holds the
    // built-in pack, and grant keygen makes the key and the policy beside it.
    auto store = capabilitypack::NewManager((d / "config/tarvinex/capability-packs").string());
    ASSERT_TRUE(store);
    ASSERT_TRUE(builtinpack::InstallMiniMax(&*store));
    auto keygen = program({"grant", "keygen", "--read-root", d.string()});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.stderrData;
  }

  // The program with the user's environment: home, configuration and cache directories, the
  // fake's certificate, the secret-store session (or `bus`), and the connection's variable.
  base::ProcessResult program(std::vector<std::string> args, std::optional<std::string> bus = std::nullopt) {
    const fs::path d = dir_.Path();
    const char* session = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    std::vector<std::string> env = {
        "PATH=/usr/bin:/bin",
        "HOME=" + (d / "home").string(),
        "XDG_CONFIG_HOME=" + (d / "config").string(),
        "XDG_CACHE_HOME=" + (d / "cache").string(),
        "SSL_CERT_FILE=" + cert_.cert,
        "DBUS_SESSION_BUS_ADDRESS=" + (bus ? *bus : session != nullptr ? session : ""),
        provider::CredentialEnvironmentVariable("main") + "=" + kEnvKey,
    };
    return run(kProgram, std::move(args), std::move(env));
  }
  base::ProcessResult speak(const fs::path& out, std::optional<std::string> bus = std::nullopt) {
    return program({"media", "speak", "--text", "你好，世界", "--using", "main", "--out", out.string(), "--read-root",
                    (dir_.Path() / "project").string()},
                   std::move(bus));
  }

  testsupport::TempDir dir_;
  testsupport::Cert cert_;
  std::optional<testsupport::FakeSpeech> fake_;
};

TEST_F(SpeakBinary, StoredKeyReachesTheProvider) {
  const std::string account = "connection-" + base::HexEncode(base::Sha256("main"));
  auto stored = run("/usr/bin/secret-tool",
                    {"store", "--label=speak test", "service", "tarvinex-cli-provider", "username", account},
                    {"PATH=/usr/bin:/bin", std::string("DBUS_SESSION_BUS_ADDRESS=") +
                                               std::getenv("DBUS_SESSION_BUS_ADDRESS")},
                    kStoredKey);
  ASSERT_EQ(stored.exitCode, 0) << stored.stderrData;

  const fs::path out = dir_.Path() / "speech" / "hello.mp3";
  auto r = speak(out);
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  const auto seen = fake_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, testsupport::kSpeechPath);
  EXPECT_TRUE(seen[0].Header("authorization") == std::string("Bearer ") + kStoredKey) << "not the stored key";
  EXPECT_EQ(ReadFile(out), kAudio);
  auto doc = json::Parse(r.stdoutData);
  ASSERT_TRUE(doc) << r.stdoutData;
  EXPECT_EQ(doc->Find("outcome")->text, "passed");
  EXPECT_EQ(doc->Find("sha256")->text, base::DigestBytes(kAudio));
  EXPECT_EQ(r.stdoutData.find(kStoredKey), std::string::npos);
  EXPECT_EQ(r.stderrData, "正在生成，费用记在你自己的账号上……\n已生成：" + out.string() + "（" +
                              std::to_string(kAudio.size()) + " 字节）\n这次用掉 12 characters。\n");
}

// No secret store at all: the connection's environment variable is the key that is sent.
TEST_F(SpeakBinary, NoStoreSendsTheEnvironmentKey) {
  const fs::path out = dir_.Path() / "env.mp3";
  auto r = speak(out, "unix:path=/nonexistent");
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  const auto seen = fake_->Seen();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Header("authorization") == std::string("Bearer ") + kEnvKey) << "not the environment key";
  EXPECT_EQ(ReadFile(out), kAudio);
}

// A full disk at --out: the previous file stays whole and no temporary file is left.
TEST_F(SpeakBinary, FailedCopyKeepsThePreviousFile) {
  const fs::path disk = dir_.Path() / "small-disk";
  fs::create_directories(disk);
  ASSERT_EQ(::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=64k"), 0) << std::strerror(errno);
  const fs::path out = disk / "speech.mp3";
  std::ofstream(out) << "previous audio";
  // Fill what is left.
  {
    std::ofstream fill(disk / "fill", std::ios::binary);
    const std::string page(4096, '\0');
    for (int i = 0; i < 64 && fill; ++i) fill.write(page.data(), page.size());
  }
  auto r = speak(out, "unix:path=/nonexistent");
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutData, "");
  EXPECT_TRUE(r.stderrData.ends_with("写不了 " + out.string() + "\n")) << r.stderrData;
  EXPECT_EQ(fake_->Seen().size(), 1u);
  EXPECT_EQ(ReadFile(out), "previous audio");
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(disk)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"fill", "speech.mp3"}));
  ::umount2(disk.c_str(), MNT_DETACH);
}

}  // namespace
}  // namespace tarvinex::cli
