// The grant commands through the installed program: the flows a user meets, refusals, the host
// name, concurrent writers, a crash inside the key write, another user's files, and that the
// private key never shows up outside its file.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <sstream>

#include "base/digest.h"
#include "base/process.h"
#include "cli/commands.h"
#include "json/reader.h"
#include "testsupport/peers.h"

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using testsupport::ReadFile;

// Absolute path of the built program; every test starts it as a separate process, except the
// host-name cases, which call SanitizeMachineID directly.
const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// The request sets no ttlSeconds and no limits, so issue must fill every default; the '&' in the
// read root lets Flow check how the signed payload escapes it.
const std::string kRequest =
    R"({"apiVersion":"tarvinex.grant-request/v1","kind":"ExecutionGrantRequest","actorId":"agent","projectId":"proj",)"
    R"("tools":["workspace.process.run"],"scopes":["files.read","files.output.create"],"readRoots":["/tmp/a&b"]})";

// One machine: its own HOME, and everything the program printed there.
class Machine {
 public:
  // Each Machine owns a fresh temporary directory with HOME as a subdirectory, so the private-key
  // scan also covers files written outside HOME.
  Machine() : home_(tmp_.Path() / "home") { fs::create_directories(home_); }

  const fs::path& Home() const { return home_; }
  // These paths are where the program is expected to put its files under HOME; the tests compare
  // them with what it prints and check their modes.
  fs::path Dir() const { return home_ / ".config" / "tarvinex"; }
  fs::path Key() const { return Dir() / "signing-key.json"; }
  fs::path Policy() const { return Dir() / "execution-policy.json"; }
  const fs::path& Root() const { return tmp_.Path(); }

  // The program with `args`, started through the `prefix` command (prlimit, setpriv) when given;
  // with `raw`, argv is `prefix` alone.
  base::ProcessOptions Options(std::vector<std::string> args, std::vector<std::string> prefix = {},
                               bool raw = false) const {
    base::ProcessOptions o;
    o.argv = prefix;
    // Without raw, the program path goes after the prefix, so a prefix such as prlimit or setpriv
    // starts the program as the command it wraps.
    if (!raw) o.argv.push_back(kProgram);
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    // argv[0] is also the executable, so with a prefix the prefix tool is what gets started.
    o.path = o.argv[0];
    // The environment is replaced, not extended: only HOME, PATH and TZ reach the program, so the
    // caller's own HOME and files never leak into a test.
    o.env = std::vector<std::string>{"HOME=" + home_.string(), "PATH=/usr/bin:/bin", "TZ=UTC"};
    o.timeout = std::chrono::seconds(60);
    return o;
  }

  base::ProcessResult Run(std::vector<std::string> args, std::vector<std::string> prefix = {},
                          std::optional<std::string> input = std::nullopt, bool raw = false) {
    base::ProcessOptions o = Options(std::move(args), std::move(prefix), raw);
    o.stdinData = std::move(input);
    auto r = base::RunProcess(base::Context::Background(), o);
    // A failure to start or wait counts as a test failure; the default result returned then has no
    // exit code, so later checks on it fail too.
    EXPECT_TRUE(r) << r.error().Message();
    if (!r) return {};
    // Output of every Run call builds up here for the private-key check; processes started
    // straight through RunProcess or StartProcess are not added.
    seen_ += r->stdoutData + r->stderrData;
    return *r;
  }

  // Nothing the program printed, and no file but the key file, holds the private key's text.
  void ExpectPrivateKeyOnlyInItsFile() const {
    std::string key = ReadFile(Key());
    auto doc = json::Parse(key);
    ASSERT_TRUE(doc);
    const json::Value* priv = doc->Find("privateKey");
    ASSERT_NE(priv, nullptr);
    // An empty private key would make every find below match at position 0, so the length check
    // keeps the scan meaningful.
    ASSERT_EQ(priv->text.size(), 43u);
    EXPECT_EQ(seen_.find(priv->text), std::string::npos);
    // Walks the whole temporary root, including the policy, the lock and any leftover temporary
    // file, skipping only the key file itself.
    for (const auto& e : fs::recursive_directory_iterator(tmp_.Path())) {
      if (!e.is_regular_file() || e.path() == Key()) continue;
      EXPECT_EQ(ReadFile(e.path()).find(priv->text), std::string::npos) << e.path();
    }
  }

 private:
  testsupport::TempDir tmp_;
  fs::path home_;
  std::string seen_;
};

// Splits on '\n' and drops the newlines; a trailing newline gives no empty last element, so
// "a\nb\n" becomes {"a","b"}.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

json::Value document(const base::ProcessResult& r) {
  // The first newline must be the last byte, so standard output holds exactly one line of JSON.
  EXPECT_EQ(r.stdoutData.find('\n'), r.stdoutData.size() - 1) << r.stdoutData;
  auto v = json::Parse(r.stdoutData);
  EXPECT_TRUE(v) << r.stdoutData;
  return v ? *v : json::Value{};
}

// A refusal: one line on standard error, exit 3, nothing on standard output.
void expectRefusal(const base::ProcessResult& r, std::string_view message) {
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.stdoutData, "");
  EXPECT_EQ(r.stderrData, std::string(message) + "\n");
}

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // Keeps the permission, setuid, setgid and sticky bits and drops the file-type bits, so a
  // directory created 0700 compares equal to 0700u.
  return st.st_mode & 07777;
}

// The flow a user meets on one machine, in order: status and issue before any key, keygen, a
// refused second keygen, issue with every default, revoke twice, keygen again after the policy is
// removed, status against a policy naming another key id, and last the private-key scan.
TEST(GrantCommands, Flow) {
  Machine m;
  // Before keygen.
  auto status = m.Run({"grant", "status"});
  EXPECT_EQ(status.exitCode, 0);
  EXPECT_EQ(status.stderrData, "还没有本机签名密钥。运行 tarvinex grant keygen 建立一个。\n");
  json::Value s = document(status);
  EXPECT_EQ(s.Find("key"), nullptr);
  EXPECT_EQ(s.Find("machineId"), nullptr);
  // With no key, status still exits 0 and reports untrusted with zero revocations; key and
  // machineId are left out, not null.
  EXPECT_FALSE(s.Find("trusted")->boolean);
  EXPECT_EQ(s.Find("revokedCount")->text, "0");
  auto early = m.Run({"grant", "issue", "-"}, {}, kRequest);
  expectRefusal(early, "signing key is unavailable（先运行 tarvinex grant keygen）");

  auto first = m.Run({"grant", "keygen", "--machine-id", "dev-box"});
  ASSERT_EQ(first.exitCode, 0) << first.stderrData;
  EXPECT_EQ(lines(first.stderrData),
            (std::vector<std::string>{"已为这台机器建立本机策略：" + m.Policy().string(),
                                      "签名密钥已生成：" + m.Key().string() + "（仅本人可读）",
                                      "这台机器现在会接受你签发的授权。私钥不会出现在任何输出里。"}));
  json::Value k = document(first);
  EXPECT_EQ(k.Find("apiVersion")->text, "tarvinex.grant-result/v1");
  EXPECT_EQ(k.Find("action")->text, "grant.keygen");
  EXPECT_EQ(k.Find("outcome")->text, "passed");
  EXPECT_TRUE(k.Find("trusted")->boolean);
  EXPECT_EQ(k.Find("machineId")->text, "dev-box");
  EXPECT_EQ(k.Find("keyFile")->text, m.Key().string());
  // The result carries the public key part but no privateKey field.
  EXPECT_EQ(k.Find("key")->Find("privateKey"), nullptr);
  // Key 0600 and directory 0700: only the owner can read the key or list the directory.
  EXPECT_EQ(modeOf(m.Key()), 0600u);
  EXPECT_EQ(modeOf(m.Dir()), 0700u);
  const std::string policy = ReadFile(m.Policy());
  const std::string key = ReadFile(m.Key());
  // The policy is written with two-space indentation and a trailing newline, holds no null, an
  // empty backend list, and HOME as the only read-root ceiling when --read-root is not given.
  EXPECT_TRUE(policy.starts_with("{\n  \"apiVersion\": \"tarvinex.execution-policy/v1\",\n"));
  EXPECT_TRUE(policy.ends_with("]\n}\n"));
  EXPECT_EQ(policy.find("null"), std::string::npos);
  EXPECT_NE(policy.find("\"sandboxBackends\": []"), std::string::npos);
  EXPECT_NE(policy.find("\"readRootCeilings\": [\n    \"" + m.Home().string() + "\"\n  ]"), std::string::npos);

  // The second keygen is refused and leaves both files byte for byte as they were.
  auto second = m.Run({"grant", "keygen"});
  expectRefusal(second, "这台机器已经有可用的签名密钥了：" + m.Key().string() +
                            "。换一把会让已经签出去的授权全部失效；确实要换就先自行移走这个文件");
  EXPECT_EQ(ReadFile(m.Policy()), policy);
  EXPECT_EQ(ReadFile(m.Key()), key);

  status = m.Run({"grant", "status"});
  EXPECT_EQ(status.stderrData, "这台机器已经可以给自己签发授权。\n");
  s = document(status);
  EXPECT_TRUE(s.Find("trusted")->boolean);
  EXPECT_EQ(s.Find("machineId")->text, "dev-box");
  EXPECT_EQ(s.Find("readRoots")->items.size(), 1u);

  // Every default filled.
  auto issued = m.Run({"grant", "issue", "-"}, {}, kRequest);
  ASSERT_EQ(issued.exitCode, 0) << issued.stderrData;
  json::Value i = document(issued);
  const json::Value* sum = i.Find("summary");
  ASSERT_NE(sum, nullptr);
  const std::string grantId = sum->Find("grantId")->text;
  const std::string revocationId = sum->Find("revocationId")->text;
  // "grant-" is 6 characters and "revoke-" is 7, so at 38 and 39 characters both identifiers carry
  // a 32-character suffix.
  EXPECT_TRUE(grantId.starts_with("grant-") && grantId.size() == 38) << grantId;
  EXPECT_TRUE(revocationId.starts_with("revoke-") && revocationId.size() == 39) << revocationId;
  EXPECT_EQ(sum->Find("machineId")->text, "dev-box");
  EXPECT_EQ(sum->Find("authorities"), nullptr);
  auto notBefore = base::ParseRFC3339(sum->Find("notBefore")->text);
  auto expiresAt = base::ParseRFC3339(sum->Find("expiresAt")->text);
  ASSERT_TRUE(notBefore && expiresAt);
  // With no ttlSeconds in the request, the window from notBefore to expiresAt comes out at 330
  // seconds.
  EXPECT_EQ(expiresAt->Sub(*notBefore), std::chrono::seconds(330));
  // The standard-error line shows the expiry truncated to whole seconds, since FromUnix is given
  // zero nanoseconds.
  EXPECT_EQ(lines(issued.stderrData),
            std::vector<std::string>{"已签出授权 " + grantId + "，" +
                                     base::FormatRFC3339Nano(base::Time::FromUnix(expiresAt->Unix(), 0)) +
                                     " 前有效；撤销标识 " + revocationId});
  // The payload is base64url-encoded JSON; decoding it lets the test see the filled limits and the
  // escaped read root.
  const std::string payload = *base::Base64URLDecode(i.Find("grant")->Find("payload")->text);
  EXPECT_NE(payload.find(R"("limits":{"maxTimeoutMillis":120000,"maxOutputBytes":67108864})"), std::string::npos);
  EXPECT_NE(payload.find(R"("readRoots":["/tmp/a\u0026b"])"), std::string::npos);

  expectRefusal(m.Run({"grant", "revoke"}), "revoking requires a grant identifier or a revocation identifier");
  auto revoked = m.Run({"grant", "revoke", "--grant-id", grantId});
  EXPECT_EQ(revoked.exitCode, 0);
  EXPECT_EQ(revoked.stderrData, "已作废，立即生效。\n");
  EXPECT_TRUE(document(revoked).Find("changed")->boolean);
  // Snapshot after the first revoke, used to show that revoking the same grant again writes
  // nothing.
  const std::string afterRevoke = ReadFile(m.Policy());
  auto again = m.Run({"grant", "revoke", "--grant-id", grantId});
  EXPECT_EQ(again.stderrData, "它此前已经作废过了。\n");
  json::Value a = document(again);
  EXPECT_FALSE(a.Find("changed")->boolean);
  EXPECT_EQ(a.Find("revocationId"), nullptr);
  EXPECT_EQ(ReadFile(m.Policy()), afterRevoke);
  // An identifier with a space in it is refused as invalid.
  expectRefusal(m.Run({"grant", "revoke", "--revocation-id", "bad id"}), "revocation identifier is invalid");

  // Only the policy gone: a new one, the existing key registered again.
  fs::remove(m.Policy());
  auto reg = m.Run({"grant", "keygen", "--machine-id", "dev-box"});
  ASSERT_EQ(reg.exitCode, 0) << reg.stderrData;
  EXPECT_EQ(lines(reg.stderrData),
            (std::vector<std::string>{"已为这台机器建立本机策略：" + m.Policy().string(),
                                      "沿用已有的签名密钥：" + m.Key().string() + "，并把它补登记到本机策略。",
                                      "这台机器现在会接受你签发的授权。私钥不会出现在任何输出里。"}));
  // The key file is reused unchanged; only the policy is made anew, with the existing key
  // registered in it.
  EXPECT_EQ(ReadFile(m.Key()), key);

  // A policy trusting some other key: the third state of status.
  std::string other = ReadFile(m.Policy());
  const std::string keyId = document(reg).Find("key")->Find("keyId")->text;
  // Replaces the first occurrence of the key id in the policy text, so the policy names a key id
  // that differs from the key file's while everything else stays the same.
  other.replace(other.find(keyId), keyId.size(), "lk-00000000000000000000000000000000");
  // The temporary stream truncates and rewrites the policy, and it is flushed and closed at the
  // end of the statement, before status runs.
  std::ofstream(m.Policy(), std::ios::trunc) << other;
  status = m.Run({"grant", "status"});
  EXPECT_EQ(status.stderrData, "本机策略还没认这把密钥。重新运行 tarvinex grant keygen 或检查 " + m.Policy().string() + "。\n");
  EXPECT_FALSE(document(status).Find("trusted")->boolean);

  // Run last so that every output above, refusals included, is covered.
  m.ExpectPrivateKeyOnlyInItsFile();
}

TEST(GrantCommands, Refusals) {
  Machine m;
  expectRefusal(m.Run({"grant", "keygen", "--read-root", (m.Root() / "missing").string()}),
                "可读目录上限必须是一个已存在的目录：" + (m.Root() / "missing").string());
  // An explicit --machine-id with a leading underscore is refused, although SanitizeMachineID
  // keeps "_build" when it comes from a host name.
  expectRefusal(m.Run({"grant", "keygen", "--machine-id", "_box"}),
                "a machine identifier is required to create an execution policy");
  // Revoking before any keygen is refused, since there is no policy to record it in.
  expectRefusal(m.Run({"grant", "revoke", "--grant-id", "g1"}), "execution policy is unavailable");
  ASSERT_EQ(m.Run({"grant", "keygen", "--machine-id", "box"}).exitCode, 0);
  expectRefusal(m.Run({"grant", "issue", "-"}, {}, R"({"apiVersion":"tarvinex.grant-request/v1","kind":"X"})"),
                "unsupported grant request envelope");
  std::string shortTTL = kRequest;
  // Inserts before the closing brace; 43201 seconds is one second over the 12h0m0s (43200 s) bound
  // named in the message.
  shortTTL.insert(shortTTL.size() - 1, R"(,"ttlSeconds":43201)");
  expectRefusal(m.Run({"grant", "issue", "-"}, {}, shortTTL),
                "grant request requires a validity window between 1 second and 12h0m0s");

  // An existing policy but no HOME and no --read-root.
  base::ProcessOptions o = m.Options({"grant", "keygen", "--signing-key", m.Key().string()});
  // HOME and TZ are both removed; only PATH remains.
  o.env = std::vector<std::string>{"PATH=/usr/bin:/bin"};
  auto noHome = base::RunProcess(base::Context::Background(), o);
  ASSERT_TRUE(noHome);
  expectRefusal(*noHome, "无法确定可读目录上限，请用 --read-root 指定一个");
}

TEST(GrantCommands, MachineIDFromHostName) {
  struct Case {
    std::string host, id;
  };
  const std::vector<Case> cases = {
      {"dev box.", "dev-box"},
      {"--..$$..--", "local-machine"},
      {"_build", "_build"},
      {"héllo", "h-llo"},
      {std::string(201, 'a'), "local-machine"},
      {"." + std::string(200, 'a') + ".", std::string(200, 'a')},
      {std::string("a\xff", 2), "a"},
  };
  // The cases pin the mapping: a space becomes a dash and outer dots are trimmed; a name left
  // empty falls back to local-machine; a leading underscore stays; the two bytes of é give one
  // dash; 201 characters fall back while 200 left after trimming stay; a trailing 0xff byte is
  // dropped.
  for (const auto& c : cases) EXPECT_EQ(SanitizeMachineID(c.host), c.id) << c.host;

  if (::geteuid() != 0) GTEST_SKIP() << "a host name of its own needs root";
  Machine m;
  // unshare --uts gives the shell a host name of its own; sh -c takes kProgram as $0, so the
  // program is exec'd after the name is set and runs keygen with no --machine-id.
  auto r = m.Run({"/usr/bin/unshare", "--uts", "/bin/sh", "-c",
                  "printf 'dev box.' > /proc/sys/kernel/hostname && exec \"$0\" grant keygen", kProgram},
                 {}, std::nullopt, /*raw=*/true);
  ASSERT_EQ(r.exitCode, 0) << r.stderrData;
  EXPECT_EQ(document(r).Find("machineId")->text, "dev-box");
}

TEST(GrantCommands, ConcurrentWriters) {
  Machine m;
  // Eight keygens on a clean machine: one key, one anchor for it.
  std::vector<base::Child> children;
  // All eight are started before any is waited on, so their keygens overlap.
  for (int i = 0; i < 8; ++i) {
    auto c = base::StartProcess(base::Context::Background(), m.Options({"grant", "keygen", "--machine-id", "box"}));
    ASSERT_TRUE(c) << c.error().Message();
    children.push_back(std::move(*c));
  }
  int passed = 0;
  for (auto& c : children) {
    auto r = c.Wait(base::Context::Background());
    // Each loser must refuse with the existing-key message, not fail in some other way.
    ASSERT_TRUE(r.exitCode == 0 || r.exitCode == 3) << r.stderrData;
    if (r.exitCode == 0) {
      ++passed;
    } else {
      EXPECT_TRUE(r.stderrData.starts_with("这台机器已经有可用的签名密钥了：")) << r.stderrData;
    }
  }
  EXPECT_EQ(passed, 1);
  auto policy = json::Parse(ReadFile(m.Policy()));
  ASSERT_TRUE(policy);
  // One trust anchor, and its public key appears in the key file that is on disk, so the anchor
  // belongs to the one key that was kept.
  ASSERT_EQ(policy->Find("trustAnchors")->items.size(), 1u);
  EXPECT_NE(ReadFile(m.Key()).find(policy->Find("trustAnchors")->items[0].Find("publicKey")->text), std::string::npos);

  // Eight revocations at once: none is lost.
  children.clear();
  for (int i = 0; i < 8; ++i) {
    auto c = base::StartProcess(base::Context::Background(),
                                m.Options({"grant", "revoke", "--grant-id", "g-" + std::to_string(i)}));
    ASSERT_TRUE(c);
    children.push_back(std::move(*c));
  }
  for (auto& c : children) EXPECT_EQ(c.Wait(base::Context::Background()).exitCode, 0);
  policy = json::Parse(ReadFile(m.Policy()));
  ASSERT_TRUE(policy);
  std::set<std::string> ids;
  for (const auto& v : policy->Find("revokedGrantIds")->items) ids.insert(v.text);
  // Eight distinct grant ids went in and eight are in the policy, so no concurrent
  // read-modify-write dropped another's entry.
  EXPECT_EQ(ids.size(), 8u);
}

TEST(GrantCommands, KilledInsideTheKeyWrite) {
  Machine m;
  // The key file is about 330 bytes: the kernel stops the writer with SIGXFSZ partway.
  auto killed = m.Run({"grant", "keygen", "--machine-id", "box"}, {"/usr/bin/prlimit", "--fsize=100"});
  // No exit code means the process ended by a signal rather than by exiting.
  EXPECT_FALSE(killed.exitCode.has_value()) << killed.stderrData;
  EXPECT_EQ(killed.stdoutData, "");
  EXPECT_FALSE(fs::exists(m.Key()));
  // Only the policy lock is left in the config directory, so no partial key, partial policy or
  // temporary file remains.
  for (const auto& e : fs::directory_iterator(m.Dir())) {
    EXPECT_TRUE(e.path().filename() == "execution-policy.json.lock") << e.path();
  }
  // The leftover lock file does not block the next keygen.
  auto next = m.Run({"grant", "keygen", "--machine-id", "box"});
  EXPECT_EQ(next.exitCode, 0) << next.stderrData;
  EXPECT_TRUE(fs::exists(m.Key()));
}

TEST(GrantCommands, AnotherUsersPolicyIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  Machine m;
  // The temporary root and HOME are handed to uid 65534 so that user can create the config
  // directory under them.
  ASSERT_EQ(::chown(m.Root().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(m.Home().c_str(), 65534, 65534), 0);
  const std::vector<std::string> nobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
  // A build below a private directory cannot be run by another user.
  auto reach = m.Run({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "/usr/bin/test", "-x",
                      kProgram},
                     {}, std::nullopt, /*raw=*/true);
  // The test is skipped, not failed, when the build path cannot be reached by that user.
  if (reach.exitCode != 0) GTEST_SKIP() << "nobody cannot run " << kProgram;
  auto made = m.Run({"grant", "keygen", "--machine-id", "box"}, nobody);
  ASSERT_EQ(made.exitCode, 0) << made.stderrData;
  // Readable by everyone, but owned by a third user who could make this machine trust any key.
  ASSERT_EQ(::chown(m.Policy().c_str(), 65533, 65533), 0);
  ASSERT_EQ(::chmod(m.Policy().c_str(), 0644), 0);
  // The refusal comes from ownership alone, since mode 0644 leaves the file readable to the user
  // running the program.
  expectRefusal(m.Run({"grant", "issue", "-"}, nobody, kRequest), "execution policy must be owned by the current user");
  // Root's files count as the user's own.
  ASSERT_EQ(::chown(m.Policy().c_str(), 0, 0), 0);
  EXPECT_EQ(m.Run({"grant", "issue", "-"}, nobody, kRequest).exitCode, 0);
}

}  // namespace
}  // namespace tarvinex::cli
