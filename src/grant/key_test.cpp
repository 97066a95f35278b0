// The signing key: the fixed vector, the file written once and private, and the reader's ladder.

#include "grant/key.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "base/digest.h"
#include "testsupport/peers.h"

namespace tarvinex::grant {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

const std::string kSeed7(32, '\7');
const base::Time kCreated = base::Time::FromUnix(1767225600, 5);  // 2026-01-01T00:00:00.000000005Z

void writeFile(const fs::path& p, std::string_view bytes, mode_t mode = 0600) {
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
  ASSERT_EQ(::chmod(p.c_str(), mode), 0);
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(SigningKey, FixedVector) {
  auto key = KeyFromSeed(kSeed7, kCreated);
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->publicKey, "6kpsY-KcUgq-9VB7Ey7F-ZVHdq6-vnuSQh7qaRRG0iw");
  EXPECT_EQ(key->keyId, "lk-80acbb1ba9c2ac2ce08434943a7e1a3a");
  EXPECT_EQ(KeyIDFor(key->publicKey), key->keyId);
  EXPECT_EQ(key->privateKey, base::Base64URLEncode(kSeed7));
  auto priv = key->Private();
  ASSERT_TRUE(priv) << priv.error().Message();
  EXPECT_EQ(base::Base64URLEncode(priv->Sign(R"({"apiVersion":"tarvinex.execution-grant/v1"})")),
            "kwL22Rii9rY0NzBXZJWciDvhmBwBto1Wn13tO9WBCql_VuOBmShK2mvKPVqh5NohlYu_ckJXi6_OEI535XbGDw");
  const PublicSummary s = key->Summary();
  EXPECT_EQ(json::Marshal(s).value(),
            R"({"keyId":"lk-80acbb1ba9c2ac2ce08434943a7e1a3a","algorithm":"Ed25519",)"
            R"("publicKey":"6kpsY-KcUgq-9VB7Ey7F-ZVHdq6-vnuSQh7qaRRG0iw","createdAt":"2026-01-01T00:00:00.000000005Z"})");
  EXPECT_EQ(key->Anchor(), (workspace::TrustAnchor{key->keyId, "Ed25519", key->publicKey}));
}

TEST(SigningKey, WrittenOncePrivately) {
  testsupport::TempDir tmp;
  const fs::path path = tmp.Path() / "cfg" / "tarvinex" / "signing-key.json";
  auto key = GenerateKey(kCreated);
  ASSERT_TRUE(key);
  auto other = GenerateKey(kCreated);
  ASSERT_TRUE(other);
  EXPECT_NE(key->publicKey, other->publicKey);
  ASSERT_TRUE(WriteKey(path.string(), *key));
  EXPECT_EQ(modeOf(path), 0600u);
  EXPECT_EQ(modeOf(path.parent_path()), 0700u);
  const std::string bytes = ReadFile(path);
  EXPECT_EQ(bytes, json::Marshal(*key, json::WriteOptions{.indent = true}).value() + "\n");
  EXPECT_TRUE(bytes.starts_with("{\n  \"apiVersion\": \"tarvinex.signing-key/v1\",\n  \"kind\": \"LocalSigningKey\",\n"));

  auto again = WriteKey(path.string(), *other);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "a signing key already exists at " + path.string());
  EXPECT_EQ(ReadFile(path), bytes);
  // Nothing but the key is left in the directory.
  EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()), 1);

  auto loaded = LoadKey(path.string());
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->keyId, key->keyId);
  EXPECT_EQ(loaded->createdAt, kCreated);

  auto relative = WriteKey("signing-key.json", *key);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().Message(), "signing key path must be absolute");
}

TEST(LoadKey, Ladder) {
  testsupport::TempDir tmp;
  const fs::path dir = tmp.Path();
  auto key = KeyFromSeed(kSeed7, kCreated);
  ASSERT_TRUE(key);
  const std::string good = json::Marshal(*key, json::WriteOptions{.indent = true}).value() + "\n";
  auto changed = [&](auto edit) {
    SigningKey k = *key;
    edit(k);
    return json::Marshal(k).value();
  };
  auto otherKey = KeyFromSeed(std::string(32, '\x09'), kCreated);
  ASSERT_TRUE(otherKey);
  const std::string padded = good.substr(0, good.size() - 2) + "\n}" + std::string(kMaxKeyBytes - good.size(), ' ');
  ASSERT_EQ(padded.size(), static_cast<size_t>(kMaxKeyBytes));

  struct Case {
    std::string name;
    std::string bytes;  // written at dir/name unless empty
    mode_t mode;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"k0600", good, 0600, ""},
      {"k0400", good, 0400, ""},
      {"k0640", good, 0640, "signing key must not be readable or writable by group or world"},
      {"k0601", good, 0601, "signing key must not be readable or writable by group or world"},
      {"k0700", good, 0700, ""},
      {"exact", padded, 0600, ""},
      {"over", padded + " ", 0600, "signing key cannot be read"},
      {"notjson", "{", 0600, "signing key is not valid JSON"},
      {"trailing", good + "x", 0600, "signing key is not valid JSON"},
      {"unknown key", changed([](SigningKey&) {}).insert(1, "\"comment\":\"mine\","), 0600, ""},
      {"version", changed([](SigningKey& k) { k.apiVersion = "tarvinex.signing-key/v2"; }), 0600, "unsupported signing key envelope"},
      {"algorithm", changed([](SigningKey& k) { k.algorithm = "ed25519"; }), 0600, "unsupported signing key envelope"},
      {"other public key", changed([&](SigningKey& k) { k.publicKey = otherKey->publicKey; }), 0600,
       "signing key material does not match its recorded identity"},
      {"key id", changed([&](SigningKey& k) { k.keyId = otherKey->keyId; }), 0600,
       "signing key material does not match its recorded identity"},
      {"seed of 31 bytes", changed([](SigningKey& k) { k.privateKey = base::Base64URLEncode(std::string(31, '\7')); }), 0600,
       "signing key material is invalid"},
      {"padded seed", changed([](SigningKey& k) { k.privateKey += "="; }), 0600, "signing key material is invalid"},
  };
  for (const auto& c : cases) {
    writeFile(dir / c.name, c.bytes, c.mode);
    auto k = LoadKey((dir / c.name).string());
    if (c.message.empty()) {
      EXPECT_TRUE(k) << c.name << ": " << k.error().Message();
    } else {
      ASSERT_FALSE(k) << c.name;
      EXPECT_EQ(k.error().Message(), c.message) << c.name;
      EXPECT_EQ(k.error().Message().find(key->privateKey), std::string::npos) << c.name;
    }
  }

  fs::create_symlink(dir / "k0600", dir / "link");
  fs::create_directory(dir / "dir");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  writeFile(dir / "theirs", good, 0600);
  std::vector<std::pair<std::string, std::string>> paths = {
      {" ", "signing key path is required"},
      {(dir / "link").string(), ""},
      {(dir / "missing").string(), "signing key is unavailable"},
      {(dir / "dir").string(), "signing key must be a regular file"},
      {(dir / "fifo").string(), "signing key must be a regular file"},
  };
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown((dir / "theirs").c_str(), 65534, 65534), 0);
    paths.push_back({(dir / "theirs").string(), "signing key must be owned by the current user"});
  }
  for (const auto& [path, message] : paths) {
    auto k = LoadKey(path);
    if (message.empty()) {
      EXPECT_TRUE(k) << path << ": " << k.error().Message();
    } else {
      ASSERT_FALSE(k) << path;
      EXPECT_EQ(k.error().Message(), message) << path;
    }
  }
}

}  // namespace
}  // namespace tarvinex::grant
