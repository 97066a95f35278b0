// provider login, status and logout: a person's own subscription with the outside speech provider
// connected to this machine (the key typed hidden and kept only in the desktop secret store, the
// reference pack installed, the local authorization prepared), checked, and removed again. Each
// command writes one provider-connection document; prompts and hints go to standard error.

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "base/file_lock.h"
#include "base/path.h"
#include "base/text.h"
#include "builtinpack/minimax.h"
#include "cli/commands.h"
#include "cli/platform_result.h"
#include "cli/provider_descriptor.h"
#include "cli/terminal.h"
#include "grant/key.h"
#include "grant/policy.h"
#include "json/time.h"
#include "workspace/guard.h"

namespace tarvinex::cli {
namespace {

constexpr std::string_view kConnectionAPIVersion = "tarvinex.provider-connection/v1";
constexpr std::string_view kCredentialStoreKind = "os-secure-store";
// Limit on a provider-selection answer read by readOneLine; the 129th byte is refused.
constexpr size_t kMaxSelectionBytes = 128;
// Upper bound checked by validateConnectionName, matching the 1–64 in its message.
constexpr size_t kMaxConnectionNameBytes = 64;

// In this file passed pairs with exit code 0, blocked with 2 and invalid with 3, the same mapping
// WritePlatformResult uses.
constexpr std::string_view kPassed = "passed";
constexpr std::string_view kInvalid = "invalid";
constexpr std::string_view kBlocked = "blocked";

// Error text from providerFromArgs when the argument names any other provider.
const std::string kOnlyMiniMax = "目前只登记了 minimax（MiniMax 国内站个人订阅）";

struct providerConnectionDiagnostic {
  std::string code;
  std::string message;
  static constexpr auto JsonFields() {
    return std::make_tuple(json::Field("code", &providerConnectionDiagnostic::code),
                           json::Field("message", &providerConnectionDiagnostic::message));
  }
};

// apiVersion and credentialStore default from the constants above, so newView never has to set
// them. connected and localAuthorization are always written, while changed and pack go through
// OptField.
struct providerConnectionView {
  std::string apiVersion{kConnectionAPIVersion};
  std::string action;
  std::string outcome;
  std::string provider;
  std::string site;
  std::string funding;
  std::string connection;
  std::string credentialStore{kCredentialStoreKind};
  bool connected = false;
  bool changed = false;
  std::optional<capabilitypack::Ref> pack;
  bool localAuthorization = false;
  std::vector<providerConnectionDiagnostic> diagnostics;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = providerConnectionView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::Field("provider", &V::provider),
                           json::Field("site", &V::site), json::Field("funding", &V::funding),
                           json::Field("connection", &V::connection),
                           json::Field("credentialStore", &V::credentialStore),
                           json::Field("connected", &V::connected), json::OptField("changed", &V::changed),
                           json::OptField("pack", &V::pack),
                           json::Field("localAuthorization", &V::localAuthorization),
                           json::Field("diagnostics", &V::diagnostics), json::Field("recordedAt", &V::recordedAt));
  }
};

// Leaves connected, changed and localAuthorization false, pack empty and diagnostics empty;
// recordedAt is filled in by writeView.
providerConnectionView newView(std::string_view action, std::string_view outcome, const ProviderDescriptor& d,
                               std::string_view connection) {
  return {.action = std::string(action),
          .outcome = std::string(outcome),
          .provider = std::string(d.id),
          .site = std::string(d.site),
          .funding = std::string(d.funding),
          .connection = std::string(connection)};
}

// recordedAt is stamped at write time, and the given exit code is returned only if encoding
// succeeded.
base::Expected<int> writeView(const base::Context& ctx, CommandRuntime& rt, providerConnectionView doc, int code) {
  doc.recordedAt = base::Time::Now();
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  return code;
}

// A failure document: nothing connected, no pack, no authorization, the one diagnostic.
base::Expected<int> writeProviderConnectionError(const base::Context& ctx, CommandRuntime& rt, std::string_view action,
                                                 std::string_view connection, std::string_view outcome, int exitCode,
                                                 const ProviderDescriptor& descriptor, std::string_view code,
                                                 std::string_view message) {
  // A descriptor with an empty id falls back to kMiniMaxProvider, so the provider, site and
  // funding fields are still filled.
  const ProviderDescriptor& d = descriptor.id.empty() ? kMiniMaxProvider : descriptor;
  providerConnectionView doc = newView(action, outcome, d, connection);
  doc.diagnostics.push_back({std::string(code), std::string(message)});
  return writeView(ctx, rt, std::move(doc), exitCode);
}

// With no argument the default provider is chosen. Otherwise only the first argument is examined,
// trimmed and ASCII-lowercased before being compared with kMiniMaxProvider.id; RangeArgs(0, 1)
// allows at most one.
base::Expected<ProviderDescriptor> providerFromArgs(const std::vector<std::string>& args) {
  if (args.empty()) return kMiniMaxProvider;
  if (base::ToLowerASCII(base::TrimSpace(args[0])) == kMiniMaxProvider.id) return kMiniMaxProvider;
  return base::Fail(kOnlyMiniMax);
}

// One answer line, read a byte at a time so the key line after it stays unread.
base::Expected<std::string> readOneLine(const base::Context& ctx, std::istream& in) {
  // CR bytes are dropped so a CRLF line reads the same as LF. At end of input a non-empty partial
  // line is returned, and an empty one fails with "EOF".
  std::string line;
  char c = 0;
  while (true) {
    TX_TRY(bool got, ReadInputByte(ctx, in, &c));
    if (!got) {
      if (line.empty()) return base::Fail("EOF");
      return line;
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    line.push_back(c);
    // The size is checked after the push, so 128 bytes pass and the 129th fails.
    if (line.size() > kMaxSelectionBytes) return base::Fail("provider selection is too long");
  }
}

// An injected secret reader counts as interactive even when standard input is not a terminal.
bool interactive(CommandRuntime& rt) { return rt.secretReader || IsTerminalReader(*rt.stdinStream); }

base::Expected<ProviderDescriptor> selectProvider(const base::Context& ctx, CommandRuntime& rt,
                                                  const std::vector<std::string>& args) {
  // A positional provider argument skips the prompt entirely, even on a terminal.
  if (!args.empty()) return providerFromArgs(args);
  if (!interactive(rt)) return base::Fail("选择 provider 需要交互终端；也可以直接运行 tarvinex provider login minimax");
  PrintLine(*rt.stderrStream, "选择 provider：");
  PrintLine(*rt.stderrStream, "  1. MiniMax 国内站 · 个人订阅（Token Plan）");
  PrintLine(*rt.stderrStream, "输入 1 或 minimax：");
  auto line = readOneLine(ctx, *rt.stdinStream);
  if (!line) return base::Fail("没有读到 provider 选择");
  const std::string answer = base::ToLowerASCII(base::TrimSpace(*line));
  // The answer "1" and the provider id, in any ASCII case, both select kMiniMaxProvider.
  if (answer == "1" || answer == kMiniMaxProvider.id) return kMiniMaxProvider;
  return base::Fail("provider 选择无效");
}

// ASCII letters, digits, dot, underscore and hyphen only; any byte outside ASCII is refused.
bool nameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '-';
}

base::Status validateConnectionName(std::string_view name) {
  // A name that starts with kMiniMaxKeyMarker, compared case-insensitively, is refused so a pasted
  // key cannot become a stored connection name.
  const bool keyLike = name.size() >= kMiniMaxKeyMarker.size() &&
                       base::EqualFoldASCII(name.substr(0, kMiniMaxKeyMarker.size()), kMiniMaxKeyMarker);
  // Leading or trailing whitespace makes the trimmed size differ from the full size, and such a
  // name is refused with the length message.
  if (name.empty() || name.size() > kMaxConnectionNameBytes || base::TrimSpace(name).size() != name.size() ||
      base::HasNul(name) || keyLike) {
    return base::Fail("连接名必须是 1–64 个字符，只用于命名，不能填 key");
  }
  for (char c : name) {
    if (!nameChar(c)) return base::Fail("连接名只能包含字母、数字、点、下划线和连字符");
  }
  return {};
}

// The key bytes: the injected reader's, else a hidden line from the terminal. Over
// kMaxSecretBytes is refused with kSecretTooLongCode whichever way it came.
base::Expected<provider::SecretBytes> readSecret(const base::Context& ctx, CommandRuntime& rt) {
  if (rt.secretReader) {
    TX_TRY(provider::SecretBytes secret, rt.secretReader(*rt.stdinStream, *rt.stderrStream));
    if (secret.Size() > kMaxSecretBytes) {
      return base::Fail(base::Error("secret is too long").WithCode(std::string(kSecretTooLongCode)));
    }
    return secret;
  }
  if (!IsTerminalReader(*rt.stdinStream)) return base::Fail("interactive terminal is unavailable");
  // The empty line is printed whether or not the hidden read succeeded.
  auto secret = ReadHiddenLine(ctx, *rt.stdinStream);
  // The typed newline was not echoed.
  PrintLine(*rt.stderrStream, "");
  return secret;
}

// A key of the subscription's form. Control bytes cannot be part of one: the secret store keeps
// text (a NUL would cut it) and the speech call could not put CR or LF into its header.
bool subscriptionKey(std::string_view key) {
  // The key must be strictly longer than kMiniMaxKeyPrefix, so the prefix alone is refused. Bytes
  // 0x80 and above pass, while bytes below 0x20 and DEL are refused.
  if (key.size() <= kMiniMaxKeyPrefix.size() || !key.starts_with(kMiniMaxKeyPrefix)) return false;
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// Whether a ceiling holds dir (dir itself included). Both are cleaned; a relative ceiling cannot
// be related to the absolute directory and holds nothing.
bool coveredByReadCeiling(std::string_view dir, const std::vector<std::string>& ceilings) {
  const std::string d = base::Clean(dir);
  for (const auto& ceiling : ceilings) {
    const std::string c = base::Clean(ceiling);
    if (!base::IsAbs(c) || !base::IsAbs(d)) continue;
    // For example, the ceiling "/home/u" covers "/home/u" and "/home/u/p" but not "/home/user",
    // and "/" covers every absolute directory.
    if (d == c || c == "/" || (d.size() > c.size() && d.starts_with(c) && d[c.size()] == '/')) return true;
  }
  return false;
}

// The signing key and a policy that trusts it, with a read ceiling over the project directory.
// The policy lock is held from the load to the write, so a `grant revoke` beside it keeps its id.
base::Status ensureProviderAuthorization(const base::Context& ctx, CommandRuntime& rt) {
  // A blank working directory falls back to the absolute path of ".".
  std::string dir(base::TrimSpace(rt.workingDir));
  if (dir.empty()) {
    TX_TRY(dir, base::Abs("."));
  }
  TX_TRY(std::vector<std::string> roots, GrantReadRootCeilings(dir));
  // Only the first ceiling root is used for both the new policy and the coverage check.
  const std::string readRoot = roots.front();
  TX_TRY(std::string keyPath, rt.SigningKeyPath());
  TX_TRY(std::string policyPath, rt.ResolvedPolicyPath());
  const std::string machineId = DefaultMachineID();
  // The lock is taken before EnsurePolicy reads the file, so the read and the later write see the
  // same policy.
  TX_TRY(base::FileLock lock, grant::LockPolicy(ctx, policyPath, /*makeDirectory=*/true));
  TX_TRY(grant::EnsuredPolicy ensured, grant::EnsurePolicy(policyPath, machineId, {readRoot}));
  TX_TRY(EnsuredKey key, EnsureSigningKey(keyPath));
  TX_TRY(bool anchored, grant::AddTrustAnchor(ensured.policy, key.key.Anchor()));
  bool widened = false;
  // A ceiling is appended only when no existing one covers readRoot, so repeated logins in the
  // same project add nothing.
  if (!coveredByReadCeiling(readRoot, ensured.policy.readRootCeilings)) {
    ensured.policy.readRootCeilings.push_back(readRoot);
    widened = true;
  }
  // The file is written only when something changed: a new policy, a new key, a new anchor or a
  // wider ceiling. A repeat login with the same key leaves it untouched.
  if (ensured.created || key.generated || anchored || widened) {
    TX_TRY_STATUS(grant::WritePolicy(policyPath, ensured.policy));
  }
  lock.Release();
  return {};
}

// The key loads and the policy trusts its id and public key; the ceilings are not looked at.
bool localAuthorizationReady(const CommandRuntime& rt) {
  // Every failure along the way yields false instead of an error, so status and logout can still
  // report the rest.
  auto keyPath = rt.SigningKeyPath();
  if (!keyPath) return false;
  auto key = grant::LoadKey(*keyPath);
  if (!key) return false;
  auto policyPath = rt.ResolvedPolicyPath();
  if (!policyPath) return false;
  auto policy = workspace::LoadPolicy(*policyPath);
  if (!policy) return false;
  for (const auto& a : policy->trustAnchors) {
    if (a.keyId == key->keyId && a.publicKey == key->publicKey) return true;
  }
  return false;
}

struct setupStatus {
  std::optional<capabilitypack::Ref> pack;
  bool localAuthorization = false;
};

// A pack is reported only for an exact id and version match in state "enabled". A missing manager
// or a failed listing leaves pack empty, but localAuthorization is still reported.
setupStatus providerSetupStatus(const CommandRuntime& rt) {
  setupStatus out{.localAuthorization = localAuthorizationReady(rt)};
  auto manager = rt.CapabilityManager();
  if (!manager) return out;
  auto records = manager->List();
  if (!records) return out;
  for (const auto& r : *records) {
    if (r.id == kMiniMaxPackID && r.version == kMiniMaxPackVersion && r.state == "enabled") {
      out.pack = r.PackRef();
      break;
    }
  }
  return out;
}

// Steps run in this order: select provider, validate the name, require a terminal, probe the
// store, install the pack, prepare authorization, and only then read the key. The pack and policy
// may therefore already be changed when a key is refused.
base::Expected<int> login(const base::Context& ctx, CommandRuntime& rt, const std::vector<std::string>& args,
                          const std::string& name) {
  constexpr std::string_view action = "provider.login";
  auto fail = [&](std::string_view outcome, int code, const ProviderDescriptor& d, std::string_view connection,
                  std::string_view diagnostic, std::string_view message) {
    return writeProviderConnectionError(ctx, rt, action, connection, outcome, code, d, diagnostic, message);
  };
  auto selected = selectProvider(ctx, rt, args);
  if (!selected) {
    // When an argument was given or a prompt was possible, the selection itself was wrong
    // (invalid, 3). Otherwise the only problem is that no terminal was available to ask (blocked,
    // 2).
    if (!args.empty() || interactive(rt)) {
      return fail(kInvalid, 3, kUnknownProvider, "", "provider_selection_invalid", selected.error().Message());
    }
    return fail(kBlocked, 2, kMiniMaxProvider, name, "interactive_terminal_unavailable", selected.error().Message());
  }
  const ProviderDescriptor d = *selected;
  if (auto valid = validateConnectionName(name); !valid) {
    // The document's connection is left empty because the refused name is not echoed back.
    return fail(kInvalid, 3, d, "", "provider_connection_invalid", valid.error().Message());
  }
  if (!interactive(rt)) {
    return fail(kBlocked, 2, d, name, "interactive_terminal_unavailable", "需要可隐藏输入的交互终端；未修改本机连接");
  }
  // Asked only to prove the store answers: an existing connection of the name is replaced below.
  auto store = rt.SecureCredentialStore();
  // Only an error from Exists stops the login; whether the name already exists is ignored.
  if (auto exists = store->Exists(ctx, name); !exists) {
    return fail(kBlocked, 2, d, name, "system_credential_store_unavailable",
                "操作系统安全存储不可用，未读取 key，也没有降级写明文文件");
  }
  auto manager = rt.CapabilityManager();
  if (!manager) return fail(kBlocked, 2, d, name, "capability_store_unavailable", "无法准备 MiniMax 能力包");
  auto record = builtinpack::InstallMiniMax(&*manager);
  if (!record) {
    return fail(kBlocked, 2, d, name, "builtin_capability_install_blocked", "内置 MiniMax 能力包未能通过安装校验");
  }
  if (auto ready = ensureProviderAuthorization(ctx, rt); !ready) {
    return fail(kBlocked, 2, d, name, "local_authorization_unavailable", "无法为当前项目准备本机授权");
  }
  PrintLine(*rt.stderrStream, "MiniMax 国内站 · 个人订阅；连接名 {}", name);
  PrintLine(*rt.stderrStream, "请输入 MiniMax Token Plan key（输入不回显）：");
  // Wiped when it goes out of scope, whichever way the command ends.
  auto secret = readSecret(ctx, rt);
  if (!secret) {
    // A too-long secret falls through with an empty key and is reported as an invalid key; any
    // other read error is reported as blocked.
    if (!secret.error().HasCode(kSecretTooLongCode)) {
      return fail(kBlocked, 2, d, name, "interactive_terminal_unavailable", "需要可隐藏输入的交互终端；未保存任何 key");
    }
  }
  // The trimmed view points into the secret's own bytes, and it is the trimmed key that gets
  // stored.
  const std::string_view key = secret ? base::TrimSpace(secret->View()) : std::string_view();
  if (!subscriptionKey(key)) {
    return fail(kInvalid, 3, d, name, "minimax_subscription_key_invalid",
                fmt::format("MiniMax 个人订阅 key 应以 {} 开头；输入内容未保存", kMiniMaxKeyPrefix));
  }
  if (auto stored = store->Set(ctx, name, key); !stored) {
    return fail(kBlocked, 2, d, name, "system_credential_store_unavailable",
                "操作系统安全存储未能保存 key；没有降级写明文文件");
  }
  // Reached only when the secret was read, since an empty key has already been refused above.
  secret->Wipe();
  PrintLine(*rt.stderrStream, "已连接。登录没有发起付费调用；生成时仍需用 --using {} 明确选择这份订阅。", name);
  providerConnectionView doc = newView(action, kPassed, d, name);
  doc.connected = true;
  doc.changed = true;
  doc.pack = record->PackRef();
  doc.localAuthorization = true;
  return writeView(ctx, rt, std::move(doc), 0);
}

// The opening of status and logout: the provider and the name; a document when either is refused.
base::Expected<std::optional<int>> refusedTarget(const base::Context& ctx, CommandRuntime& rt, std::string_view action,
                                                 const std::vector<std::string>& args, const std::string& name) {
  // Unlike login, status and logout never prompt. An empty optional means proceed; an error while
  // writing the refusal document propagates.
  if (auto d = providerFromArgs(args); !d) {
    TX_TRY(int code, writeProviderConnectionError(ctx, rt, action, name, kInvalid, 3, kUnknownProvider,
                                                  "provider_invalid", d.error().Message()));
    return code;
  }
  if (auto valid = validateConnectionName(name); !valid) {
    TX_TRY(int code, writeProviderConnectionError(ctx, rt, action, "", kInvalid, 3, kMiniMaxProvider,
                                                  "provider_connection_invalid", valid.error().Message()));
    return code;
  }
  return std::optional<int>();
}

base::Expected<int> status(const base::Context& ctx, CommandRuntime& rt, const std::vector<std::string>& args,
                           const std::string& name) {
  constexpr std::string_view action = "provider.status";
  TX_TRY(std::optional<int> refused, refusedTarget(ctx, rt, action, args, name));
  if (refused) return *refused;
  // When the store answers, status is passed with exit code 0 even if no connection of that name
  // exists; connected carries Exists' answer.
  auto exists = rt.SecureCredentialStore()->Exists(ctx, name);
  if (!exists) {
    return writeProviderConnectionError(ctx, rt, action, name, kBlocked, 2, kMiniMaxProvider,
                                        "system_credential_store_unavailable", "操作系统安全存储不可用");
  }
  setupStatus setup = providerSetupStatus(rt);
  providerConnectionView doc = newView(action, kPassed, kMiniMaxProvider, name);
  doc.connected = *exists;
  doc.pack = std::move(setup.pack);
  doc.localAuthorization = setup.localAuthorization;
  return writeView(ctx, rt, std::move(doc), 0);
}

base::Expected<int> logout(const base::Context& ctx, CommandRuntime& rt, const std::vector<std::string>& args,
                           const std::string& name) {
  constexpr std::string_view action = "provider.logout";
  TX_TRY(std::optional<int> refused, refusedTarget(ctx, rt, action, args, name));
  if (refused) return *refused;
  // Logout is passed even when nothing was deleted, with changed set from Delete's value. The pack
  // and local authorization are left in place and are reported as they stand afterwards.
  auto deleted = rt.SecureCredentialStore()->Delete(ctx, name);
  if (!deleted) {
    return writeProviderConnectionError(ctx, rt, action, name, kBlocked, 2, kMiniMaxProvider,
                                        "system_credential_store_unavailable",
                                        "操作系统安全存储不可用，连接状态没有被伪造为已删除");
  }
  PrintLine(*rt.stderrStream, "已删除这台机器上的连接；这不代表 MiniMax 厂商侧 key 已撤销。");
  setupStatus setup = providerSetupStatus(rt);
  providerConnectionView doc = newView(action, kPassed, kMiniMaxProvider, name);
  doc.changed = *deleted;
  doc.pack = std::move(setup.pack);
  doc.localAuthorization = setup.localAuthorization;
  return writeView(ctx, rt, std::move(doc), 0);
}

using providerHandler = base::Expected<int> (*)(const base::Context&, CommandRuntime&, const std::vector<std::string>&,
                                                const std::string&);

// The flag target lives in a shared_ptr so the handler lambda can keep it after this function
// returns. rt is captured by reference, so the runtime must outlive the command. The connection
// name defaults to kDefaultConnectionName.
std::unique_ptr<cliparse::Command> newProviderSubcommand(CommandRuntime& rt, std::string use, std::string shortText,
                                                         std::string usingHelp, providerHandler run) {
  auto cmd = std::make_unique<cliparse::Command>(std::move(use), std::move(shortText));
  cmd->SetArgs(cliparse::RangeArgs(0, 1));
  auto name = std::make_shared<std::string>();
  cmd->Flags().StringFlag("using", name.get(), std::string(kDefaultConnectionName), std::move(usingHelp));
  cmd->SetHandler([&rt, name, run](const base::Context& ctx, const std::vector<std::string>& args) {
    return run(ctx, rt, args, *name);
  });
  return cmd;
}

}  // namespace

// The three subcommands share newProviderSubcommand, so each takes at most one provider argument
// and a --using connection name.
std::unique_ptr<cliparse::Command> NewProviderCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("provider", "连接你自己的第三方账号或订阅");
  group->SetLong(
      "选择服务商后隐藏输入 key；长期 key 只进入操作系统安全存储。\n"
      "CLI 会准备精确能力包和本机授权，但登录本身不会发起付费调用。");
  auto loginCmd = newProviderSubcommand(rt, "login [provider]", "选择 provider，并把 key 安全地连接到这台机器",
                                        "给这份 MiniMax 个人订阅起的连接名", login);
  loginCmd->SetLong(
      "不写 provider 时会显示可选项。key 只从交互终端隐藏读取；\n"
      "不接受 --token、--api-key、位置参数 key 或明文文件回退。");
  group->AddCommand(std::move(loginCmd));
  group->AddCommand(newProviderSubcommand(rt, "status [provider]", "只报告连接是否存在，不展示 key", "要查看的连接名", status));
  group->AddCommand(
      newProviderSubcommand(rt, "logout [provider]", "只删除这台机器上的精确连接", "要删除的精确连接名", logout));
  return group;
}

}  // namespace tarvinex::cli
