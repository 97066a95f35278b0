// provider login, status and logout in process, over a real pack store, signing key and policy,
// with a store in memory and the injected secret reader; the pipe cases and a concurrent
// `grant revoke` through the built program.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>

#include "base/process.h"
#include "cli/provider_testing.h"
#include "grant/key.h"
#include "grant/policy.h"

namespace tarvinex::cli {
namespace {

using namespace provider_testing;

// A policy that lists the local key's id with another public key.
void plantForeignAnchor(const World& w) {
  // The local key is written to the path login signs with, so the planted anchor carries that
  // key's id; only the public key is swapped below.
  auto key = grant::GenerateKey(base::Time::Now());
  ASSERT_TRUE(key);
  ASSERT_TRUE(grant::WriteKey(w.Key().string(), *key));
  auto other = grant::GenerateKey(base::Time::Now());
  ASSERT_TRUE(other);
  // Creates the policy with the project as its one read-root ceiling, so the anchor added next is
  // the only thing out of place.
  auto ensured = grant::EnsurePolicy(w.Policy().string(), "m1", {w.Project().string()});
  ASSERT_TRUE(ensured);
  // The anchor is copied from the local key and then given the other key's public key. The policy
  // names the local key's id but cannot verify its signatures, which the tests below expect to
  // show as local_authorization_unavailable.
  workspace::TrustAnchor anchor = key->Anchor();
  anchor.publicKey = other->publicKey;
  ensured->policy.trustAnchors.push_back(anchor);
  ASSERT_TRUE(grant::WritePolicy(w.Policy().string(), ensured->policy));
}

// Expected diagnostic messages, compared exactly. The key refusal is built from kMiniMaxKeyPrefix,
// so it follows that constant.
const std::string kLengthRule = "连接名必须是 1–64 个字符，只用于命名，不能填 key";
const std::string kCharacterRule = "连接名只能包含字母、数字、点、下划线和连字符";
const std::string kOnlyMiniMax = "目前只登记了 minimax（MiniMax 国内站个人订阅）";
const std::string kKeyRefused = "MiniMax 个人订阅 key 应以 " + std::string(kMiniMaxKeyPrefix) + " 开头；输入内容未保存";

// Casting to unsigned char keeps std::toupper defined for bytes above 0x7f. The result is used to
// show that the key marker is refused as a connection name in any letter case.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// What a failed login leaves, by the step it failed in.
enum class Left { nothing, packOnly, packAndAuthorization };

// Each case runs in a fresh World and checks both the document a failed login prints and what it
// left on disk and in the in-memory store.
TEST(ProviderLogin, Failures) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string input;
    // The injected secret reader. In this table, none produces interactive_terminal_unavailable
    // before any prompt, line reads from the case's input, and fails reaches the key prompt and
    // then reads nothing.
    Reader reader;
    // Runs before the snapshot, so anything it plants counts as the starting state for
    // Left::nothing.
    std::function<void(World&)> setup;
    // In this table, "blocked" always pairs with exit code 2 and "invalid" with 3.
    std::string outcome;
    int code;
    std::string provider;
    // Empty when the name itself was refused or the provider is unknown; otherwise the default
    // "minimax-plan".
    std::string connection;
    std::string diagnostic;
    std::string message;
    Left left;
  };
  const std::string prefix(kMiniMaxKeyPrefix);
  auto none = [](World&) {};
  const std::vector<Case> cases = {
      {"no terminal, no argument", {}, "", Reader::none, none, "blocked", 2, "minimax", "minimax-plan",
       "interactive_terminal_unavailable", "选择 provider 需要交互终端；也可以直接运行 tarvinex provider login minimax",
       Left::nothing},
      {"no terminal, minimax", {"minimax"}, "", Reader::none, none, "blocked", 2, "minimax", "minimax-plan",
       "interactive_terminal_unavailable", "需要可隐藏输入的交互终端；未修改本机连接", Left::nothing},
      {"other provider", {"other"}, "", Reader::line, none, "invalid", 3, "unknown", "", "provider_selection_invalid",
       kOnlyMiniMax, Left::nothing},
      {"other provider, no terminal", {"other"}, "", Reader::none, none, "invalid", 3, "unknown", "",
       "provider_selection_invalid", kOnlyMiniMax, Left::nothing},
      {"65-byte name", {"minimax", "--using", std::string(65, 'a')}, "", Reader::line, none, "invalid", 3, "minimax",
       "", "provider_connection_invalid", kLengthRule, Left::nothing},
      {"trailing blank", {"minimax", "--using", "plan "}, "", Reader::line, none, "invalid", 3, "minimax", "",
       "provider_connection_invalid", kLengthRule, Left::nothing},
      {"empty name", {"minimax", "--using="}, "", Reader::line, none, "invalid", 3, "minimax", "",
       "provider_connection_invalid", kLengthRule, Left::nothing},
      {"key marker in capitals", {"minimax", "--using", upper(prefix.substr(0, 3)) + "plan"}, "", Reader::line, none,
       "invalid", 3, "minimax", "", "provider_connection_invalid", kLengthRule, Left::nothing},
      {"slash", {"minimax", "--using", "a/b"}, "", Reader::line, none, "invalid", 3, "minimax", "",
       "provider_connection_invalid", kCharacterRule, Left::nothing},
      {"non-ASCII letter", {"minimax", "--using", "plän"}, "", Reader::line, none, "invalid", 3, "minimax", "",
       "provider_connection_invalid", kCharacterRule, Left::nothing},
      {"answer 2", {}, "2\n", Reader::line, none, "invalid", 3, "unknown", "", "provider_selection_invalid",
       "provider 选择无效", Left::nothing},
      {"answer of 128 bytes", {}, std::string(128, 'm') + "\n", Reader::line, none, "invalid", 3, "unknown", "",
       "provider_selection_invalid", "provider 选择无效", Left::nothing},
      {"answer of 129 bytes", {}, std::string(129, 'm') + "\n", Reader::line, none, "invalid", 3, "unknown", "",
       "provider_selection_invalid", "没有读到 provider 选择", Left::nothing},
      {"no answer", {}, "", Reader::line, none, "invalid", 3, "unknown", "", "provider_selection_invalid",
       "没有读到 provider 选择", Left::nothing},
      {"store does not answer", {"minimax"}, "", Reader::line, [](World& w) { w.store->failAll = true; }, "blocked", 2,
       "minimax", "minimax-plan", "system_credential_store_unavailable",
       "操作系统安全存储不可用，未读取 key，也没有降级写明文文件", Left::nothing},
      {"pack store root not absolute", {"minimax"}, "", Reader::line, [](World& w) { w.packsDir = "packs"; },
       "blocked", 2, "minimax", "minimax-plan", "capability_store_unavailable", "无法准备 MiniMax 能力包",
       Left::nothing},
      {"pack store root is a file", {"minimax"}, "", Reader::line,
       [](World& w) {
         // The parent is made first so that a regular file, not a directory, sits at the pack
         // store root.
         fs::create_directories(w.Packs().parent_path());
         std::ofstream(w.Packs()) << "x";
       },
       "blocked", 2, "minimax", "minimax-plan", "builtin_capability_install_blocked",
       "内置 MiniMax 能力包未能通过安装校验", Left::nothing},
      {"anchor with another public key", {"minimax"}, kKey + "\n", Reader::line, plantForeignAnchor, "blocked", 2,
       "minimax", "minimax-plan", "local_authorization_unavailable", "无法为当前项目准备本机授权", Left::packOnly},
      {"working directory missing", {"minimax"}, kKey + "\n", Reader::line,
       [](World& w) { w.workingDir = (w.Root() / "gone").string(); }, "blocked", 2, "minimax", "minimax-plan",
       "local_authorization_unavailable", "无法为当前项目准备本机授权", Left::packOnly},
      {"no key read", {"minimax"}, "", Reader::fails, none, "blocked", 2, "minimax", "minimax-plan",
       "interactive_terminal_unavailable", "需要可隐藏输入的交互终端；未保存任何 key", Left::packAndAuthorization},
      {"bare prefix", {"minimax"}, prefix + "\n", Reader::line, none, "invalid", 3, "minimax", "minimax-plan",
       "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"bare prefix with blanks", {"minimax"}, "  " + prefix + " \t\n", Reader::line, none, "invalid", 3, "minimax",
       "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"another prefix", {"minimax"}, "sk-xx-0123456789\n", Reader::line, none, "invalid", 3, "minimax",
       "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"key over 4096 bytes", {"minimax"}, prefix + std::string(4091, 'k') + "\n", Reader::line, none, "invalid", 3,
       "minimax", "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"key with NUL", {"minimax"}, prefix + "ab" + std::string(1, '\0') + "cd\n", Reader::line, none, "invalid", 3,
       "minimax", "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"key with CR", {"minimax"}, prefix + "ab\rcd\n", Reader::line, none, "invalid", 3, "minimax", "minimax-plan",
       "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"key with a control byte", {"minimax"}, prefix + "ab\x1b" "cd\n", Reader::line, none, "invalid", 3, "minimax",
       "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"key with DEL", {"minimax"}, prefix + "ab\x7f" "cd\n", Reader::line, none, "invalid", 3, "minimax",
       "minimax-plan", "minimax_subscription_key_invalid", kKeyRefused, Left::packAndAuthorization},
      {"store refuses the write", {"minimax"}, kKey + "\n", Reader::line, [](World& w) { w.store->failSet = true; },
       "blocked", 2, "minimax", "minimax-plan", "system_credential_store_unavailable",
       "操作系统安全存储未能保存 key；没有降级写明文文件", Left::packAndAuthorization},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // Setup runs before the snapshot, so Left::nothing compares against the planted state, not an
    // empty machine.
    c.setup(w);
    const auto before = w.Snapshot();
    std::vector<std::string> args = {"provider", "login"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // The choice and the key both come from c.input, one line each, through the reader the case
    // selects.
    CommandRun r = w.Exec(args, c.input, c.reader);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(Text(r.doc, "apiVersion"), "tarvinex.provider-connection/v1");
    EXPECT_EQ(Text(r.doc, "action"), "provider.login");
    EXPECT_EQ(Text(r.doc, "outcome"), c.outcome);
    EXPECT_EQ(Text(r.doc, "provider"), c.provider);
    // site and funding are filled only for minimax; an unknown provider reports both empty.
    EXPECT_EQ(Text(r.doc, "site"), c.provider == "minimax" ? "cn" : "");
    EXPECT_EQ(Text(r.doc, "funding"), c.provider == "minimax" ? "personal_subscription" : "");
    EXPECT_EQ(Text(r.doc, "connection"), c.connection);
    EXPECT_EQ(Text(r.doc, "credentialStore"), "os-secure-store");
    EXPECT_EQ(Text(r.doc, "connected"), "false");
    // Text yields "(absent)" for a missing member, so a failed login omits changed and pack
    // entirely, while connected and localAuthorization are present and false.
    EXPECT_EQ(Text(r.doc, "changed"), "(absent)");
    EXPECT_EQ(Text(r.doc, "pack"), "(absent)");
    EXPECT_EQ(Text(r.doc, "localAuthorization"), "false");
    EXPECT_EQ(Diagnostic(r.doc, "code"), c.diagnostic);
    EXPECT_EQ(Diagnostic(r.doc, "message"), c.message);
    // No failure leaves an item in the store, including the case where the store refuses the
    // write.
    EXPECT_TRUE(w.store->items.empty());
    // The key must never be echoed on either stream. Cases whose input holds no kKey pass this
    // trivially.
    EXPECT_EQ(r.out.find(kKey), std::string::npos);
    EXPECT_EQ(r.err.find(kKey), std::string::npos);
    switch (c.left) {
      case Left::nothing:
        EXPECT_EQ(w.Snapshot(), before);
        EXPECT_FALSE(r.askedForKey);
        break;
      case Left::packOnly:
        // Refused at the authorization step: the pack stays installed and enabled, but nothing is
        // trusted, and no key prompt text reached stderr.
        EXPECT_TRUE(w.EnabledPack());
        EXPECT_FALSE(w.Trusted());
        EXPECT_FALSE(r.askedForKey);  // refused before the key prompt
        EXPECT_EQ(r.err.find("请输入"), std::string::npos);
        break;
      // These failures come after authorization was prepared, so the pack and trust remain and the
      // key was asked for.
      case Left::packAndAuthorization:
        EXPECT_TRUE(w.EnabledPack());
        EXPECT_TRUE(w.Trusted());
        EXPECT_TRUE(r.askedForKey);
        break;
    }
  }
}

TEST(ProviderLogin, ConnectsAndConnectsAgain) {
  World w;
  // The name uses each allowed character class. The key line has blanks around it that are trimmed
  // before storing, as the store check below shows.
  CommandRun r = w.Exec({"provider", "login", "--using", "my.plan_2-a"}, "1\n  " + kKey + "  \n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  auto pack = w.EnabledPack();
  ASSERT_TRUE(pack);
  EXPECT_EQ(pack->version, "1.0.0");
  // The whole document but its time, members in order.
  const std::string head =
      R"({"apiVersion":"tarvinex.provider-connection/v1","action":"provider.login","outcome":"passed",)"
      R"("provider":"minimax","site":"cn","funding":"personal_subscription","connection":"my.plan_2-a",)"
      R"("credentialStore":"os-secure-store","connected":true,"changed":true,"pack":{"id":"reference.minimax-audio",)"
      R"("version":"1.0.0","digest":")" +
      pack->digest + R"("},"localAuthorization":true,"diagnostics":[],"recordedAt":")";
  // Only the prefix is compared, because recordedAt changes on every run.
  EXPECT_EQ(r.out.substr(0, head.size()), head);
  EXPECT_EQ(r.err,
            "选择 provider：\n  1. MiniMax 国内站 · 个人订阅（Token Plan）\n输入 1 或 minimax：\n"
            "MiniMax 国内站 · 个人订阅；连接名 my.plan_2-a\n请输入 MiniMax Token Plan key（输入不回显）：\n"
            "已连接。登录没有发起付费调用；生成时仍需用 --using my.plan_2-a 明确选择这份订阅。\n");
  // The choice was read without taking the key line that follows it.
  EXPECT_EQ(w.store->items, (std::map<std::string, std::string>{{"my.plan_2-a", kKey}}));
  EXPECT_EQ(r.out.find(kKey), std::string::npos);
  EXPECT_EQ(r.err.find(kKey), std::string::npos);
  // Only the permission bits are checked: the signing key must be readable and writable by its
  // owner alone.
  struct stat st {};
  ASSERT_EQ(::stat(w.Key().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(w.Trusted());
  // The first login adds the project directory as the one read-root ceiling.
  EXPECT_EQ(w.Ceilings(), std::vector<std::string>{w.Project().string()});

  // Again, with another key: replaced, the pack reused, the policy not written again.
  const std::string policy = ReadFile(w.Policy());
  // The modification time is kept to prove the second login does not rewrite the policy, not
  // merely that it writes the same bytes.
  ASSERT_EQ(::stat(w.Policy().c_str(), &st), 0);
  const auto mtime = st.st_mtim;
  // One byte past the prefix is accepted, while the bare prefix is refused in the failure table.
  const std::string second = std::string(kMiniMaxKeyPrefix) + "x";
  // The answer " MINIMAX " is taken as the minimax choice, so answers are trimmed and matched
  // without regard to case.
  r = w.Exec({"provider", "login", "--using", "my.plan_2-a"}, " MINIMAX \n" + second + "\n");
  ASSERT_EQ(r.code, 0) << r.out << r.err;
  // Replacing an existing key still reports changed as true.
  EXPECT_EQ(Text(r.doc, "changed"), "true");
  EXPECT_EQ(w.store->items.at("my.plan_2-a"), second);
  // The pack reference, digest included, is the one from the first login.
  EXPECT_EQ(w.EnabledPack(), pack);
  EXPECT_EQ(ReadFile(w.Policy()), policy);
  ASSERT_EQ(::stat(w.Policy().c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, mtime.tv_sec);
  EXPECT_EQ(st.st_mtim.tv_nsec, mtime.tv_nsec);

  // A directory inside the ceiling adds nothing; one outside it becomes a second ceiling.
  fs::create_directories(w.Project() / "sub");
  // The subdirectory lies inside the existing ceiling, so this login leaves the policy byte for
  // byte as it was.
  w.workingDir = (w.Project() / "sub").string();
  ASSERT_EQ(w.Exec({"provider", "login", "minimax"}, kKey + "\n").code, 0);
  EXPECT_EQ(ReadFile(w.Policy()), policy);
  fs::create_directories(w.Root() / "elsewhere");
  // Blanks around the working directory are trimmed; the new ceiling is recorded without them and
  // appended after the first.
  w.workingDir = " " + (w.Root() / "elsewhere").string() + " ";
  ASSERT_EQ(w.Exec({"provider", "login", "minimax"}, kKey + "\n").code, 0);
  EXPECT_EQ(w.Ceilings(), (std::vector<std::string>{w.Project().string(), (w.Root() / "elsewhere").string()}));
}

TEST(ProviderStatusAndLogout, EdgeCases) {
  World w;
  // Checks a passed document; pack is asserted only as present or absent, and diagnostics must be
  // an empty array.
  auto expectPassed = [](const CommandRun& r, std::string_view action, std::string_view connected, std::string_view changed,
                         bool pack, std::string_view authorization) {
    EXPECT_EQ(r.code, 0) << r.out << r.err;
    EXPECT_EQ(Text(r.doc, "action"), action);
    EXPECT_EQ(Text(r.doc, "outcome"), "passed");
    EXPECT_EQ(Text(r.doc, "provider"), "minimax");
    EXPECT_EQ(Text(r.doc, "connection"), "minimax-plan");
    EXPECT_EQ(Text(r.doc, "connected"), connected);
    EXPECT_EQ(Text(r.doc, "changed"), changed);
    EXPECT_EQ(r.doc.Find("pack") != nullptr, pack);
    EXPECT_EQ(Text(r.doc, "localAuthorization"), authorization);
    ASSERT_NE(r.doc.Find("diagnostics"), nullptr);
    EXPECT_TRUE(r.doc.Find("diagnostics")->IsArray() && r.doc.Find("diagnostics")->items.empty());
  };
  // Logout prints this on every successful run, even when there was nothing to delete.
  const std::string gone = "已删除这台机器上的连接；这不代表 MiniMax 厂商侧 key 已撤销。\n";

  // On an untouched machine, status and logout both pass, reporting nothing connected, no pack and
  // no authorization.
  CommandRun r = w.Exec({"provider", "status"});
  expectPassed(r, "provider.status", "false", "(absent)", false, "false");
  EXPECT_EQ(r.err, "");
  r = w.Exec({"provider", "logout"});
  expectPassed(r, "provider.logout", "false", "(absent)", false, "false");
  EXPECT_EQ(r.err, gone);

  ASSERT_EQ(w.Exec({"provider", "login", "minimax"}, kKey + "\n").code, 0);
  // The positional provider is trimmed and matched without regard to case, as in the login choice.
  r = w.Exec({"provider", "status", " MiniMax "});
  // Status never reports changed.
  expectPassed(r, "provider.status", "true", "(absent)", true, "true");
  EXPECT_EQ(r.err, "");
  r = w.Exec({"provider", "logout"});
  // Logout deletes only the stored key: changed is true, and the pack and local authorization stay
  // reported.
  expectPassed(r, "provider.logout", "false", "true", true, "true");
  EXPECT_EQ(r.err, gone);
  EXPECT_TRUE(w.store->items.empty());
  // A second logout finds nothing, so changed is absent, but it still passes and prints the same
  // line.
  r = w.Exec({"provider", "logout"});
  expectPassed(r, "provider.logout", "false", "(absent)", true, "true");
  EXPECT_EQ(r.err, gone);
  // After logout, status still reports the pack and the authorization left by the earlier login.
  r = w.Exec({"provider", "status"});
  expectPassed(r, "provider.status", "false", "(absent)", true, "true");
  EXPECT_EQ(r.err, "");

  struct Refusal {
    std::vector<std::string> args;
    std::function<void(World&)> setup;
    std::string outcome;
    int code;
    std::string provider;
    std::string connection;
    std::string diagnostic;
    std::string message;
  };
  auto none = [](World&) {};
  auto storeDown = [](World& x) { x.store->failAll = true; };
  // Unlike login, an unknown provider here still reports the connection name, and the code is
  // provider_invalid. "sk-x" begins with the key marker, so it gets the length rule message.
  const std::vector<Refusal> refusals = {
      {{"status", "other"}, none, "invalid", 3, "unknown", "minimax-plan", "provider_invalid", kOnlyMiniMax},
      {{"logout", "other", "--using", "p"}, none, "invalid", 3, "unknown", "p", "provider_invalid", kOnlyMiniMax},
      {{"status", "--using", "a/b"}, none, "invalid", 3, "minimax", "", "provider_connection_invalid", kCharacterRule},
      {{"logout", "--using", "sk-x"}, none, "invalid", 3, "minimax", "", "provider_connection_invalid", kLengthRule},
      {{"status"}, storeDown, "blocked", 2, "minimax", "minimax-plan", "system_credential_store_unavailable",
       "操作系统安全存储不可用"},
      {{"logout"}, storeDown, "blocked", 2, "minimax", "minimax-plan", "system_credential_store_unavailable",
       "操作系统安全存储不可用，连接状态没有被伪造为已删除"},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.args[0] + " " + c.diagnostic);
    // Each refusal runs in its own World, so storeDown and earlier logins do not leak into other
    // cases.
    World x;
    c.setup(x);
    std::vector<std::string> args = {"provider"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    CommandRun f = x.Exec(args);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(Text(f.doc, "action"), "provider." + c.args[0]);
    EXPECT_EQ(Text(f.doc, "outcome"), c.outcome);
    EXPECT_EQ(Text(f.doc, "provider"), c.provider);
    EXPECT_EQ(Text(f.doc, "connection"), c.connection);
    EXPECT_EQ(Text(f.doc, "localAuthorization"), "false");
    EXPECT_EQ(Diagnostic(f.doc, "code"), c.diagnostic);
    EXPECT_EQ(Diagnostic(f.doc, "message"), c.message);
    // Refusals print only the document; even logout writes nothing to stderr.
    EXPECT_EQ(f.err, "");
  }

  // Another public key under the local key's id: not ready.
  World foreign;
  // This World never logged in, so the absent pack comes from that; the foreign anchor makes
  // status report no authorization while still passing.
  plantForeignAnchor(foreign);
  r = foreign.Exec({"provider", "status"});
  expectPassed(r, "provider.status", "false", "(absent)", false, "false");

  // The longest name.
  r = w.Exec({"provider", "status", "--using", std::string(64, 'n')});
  EXPECT_EQ(r.code, 0) << r.out;
  EXPECT_EQ(Text(r.doc, "connection"), std::string(64, 'n'));

  // A second positional argument is the parser's refusal.
  r = w.Exec({"provider", "status", "minimax", "minimax"});
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err, "");
}

// Runs the built program with the World's pack store and signing key ahead of the subcommand, so
// it shares state with the in-process runs.
base::ProcessResult program(const World& w, std::vector<std::string> args, std::optional<std::string> input) {
  base::ProcessOptions o;
  o.path = kProgram;
  o.argv = {kProgram, "--capability-store-dir", w.Packs().string(), "--signing-key", w.Key().string()};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  // The bus address names a path that does not exist, so the program cannot reach a session bus
  // from this environment.
  o.env = std::vector<std::string>{"HOME=" + w.Root().string(), "PATH=/usr/bin:/bin",
                                   "DBUS_SESSION_BUS_ADDRESS=unix:path=/nonexistent"};
  o.dir = w.Project().string();
  // Standard input is a pipe fed with this data; std::nullopt is passed for runs that read
  // nothing.
  o.stdinData = std::move(input);
  o.timeout = std::chrono::seconds(60);
  auto r = base::RunProcess(base::Context::Background(), o);
  EXPECT_TRUE(r) << r.error().Message();
  // A failed launch returns an empty result, so the caller's checks fail instead of dereferencing
  // an error.
  return r ? *r : base::ProcessResult{};
}

// Standard input from a pipe is no terminal: refused before anything is touched.
TEST(ProviderLogin, PipeIsNoTerminal) {
  World w;
  const auto before = w.Snapshot();
  for (const auto& args : std::vector<std::vector<std::string>>{{"provider", "login"}, {"provider", "login", "minimax"}}) {
    // The input holds a valid choice and key, yet both forms are refused because a pipe is not a
    // terminal.
    auto r = program(w, args, "1\n" + kKey + "\n");
    EXPECT_EQ(r.exitCode, 2) << r.stderrData;
    EXPECT_EQ(r.stderrData, "");
    auto doc = json::Parse(r.stdoutData);
    ASSERT_TRUE(doc) << r.stdoutData;
    EXPECT_EQ(Diagnostic(*doc, "code"), "interactive_terminal_unavailable");
    // The bare form refuses at the provider choice; the form naming minimax refuses at the key
    // prompt. Both report the default connection name.
    EXPECT_EQ(Diagnostic(*doc, "message"), args.size() == 2
                                               ? "选择 provider 需要交互终端；也可以直接运行 tarvinex provider login minimax"
                                               : "需要可隐藏输入的交互终端；未修改本机连接");
    EXPECT_EQ(Text(*doc, "connection"), "minimax-plan");
  }
  EXPECT_EQ(w.Snapshot(), before);
}

// Logins that write the policy beside `grant revoke` in other processes: every revocation and
// every ceiling is kept, since both hold the policy lock from load to write.
TEST(ProviderLogin, PolicyWritesBesideRevocations) {
  World w;
  // The first login creates the policy before any revoke process starts loading it.
  ASSERT_EQ(w.Exec({"provider", "login", "minimax"}, kKey + "\n").code, 0);
  constexpr int kRounds = 6;
  std::vector<std::thread> revokes;
  // Each thread writes only its own slot; -1 stays if a thread never records a code.
  std::vector<int> codes(kRounds, -1);
  for (int i = 0; i < kRounds; ++i) {
    // i is captured by value because the loop variable changes while the threads run.
    revokes.emplace_back([&, i] {
      auto r = program(w, {"--execution-policy", w.Policy().string(), "grant", "revoke", "--grant-id",
                           "grant-" + std::to_string(i)},
                       std::nullopt);
      // A run with no exit code counts as -1, which fails the check after the join.
      codes[i] = r.exitCode.value_or(-1);
    });
  }
  // Logins run one after another on this thread, so the expected ceilings are the project followed
  // by each directory in order.
  std::vector<std::string> ceilings = {w.Project().string()};
  for (int i = 0; i < kRounds; ++i) {
    // Each directory sits under the root, outside the project, so every login appends a new
    // ceiling while revokes write the same policy.
    const fs::path dir = w.Root() / ("dir" + std::to_string(i));
    fs::create_directories(dir);
    w.workingDir = dir.string();
    EXPECT_EQ(w.Exec({"provider", "login", "minimax"}, kKey + "\n").code, 0);
    ceilings.push_back(dir.string());
  }
  // All revoke processes must finish before their codes and the final policy are read.
  for (auto& t : revokes) t.join();
  for (int c : codes) EXPECT_EQ(c, 0);
  auto policy = workspace::LoadPolicy(w.Policy().string());
  ASSERT_TRUE(policy);
  EXPECT_EQ(policy->readRootCeilings, ceilings);
  std::vector<std::string> revoked = policy->revokedGrantIds;
  // Revocations finish in no fixed order, so they are sorted before comparison.
  std::sort(revoked.begin(), revoked.end());
  // Exactly kRounds ids: none was lost to an interleaved write, and none was recorded twice.
  ASSERT_EQ(revoked.size(), static_cast<size_t>(kRounds));
  for (int i = 0; i < kRounds; ++i) EXPECT_EQ(revoked[i], "grant-" + std::to_string(i));
}

}  // namespace
}  // namespace tarvinex::cli
