// grant keygen, issue, revoke and status: the machine's own signing key, its trust in the local
// execution policy, and grants it issues to itself; with the routines the speech and provider
// commands share.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ostream>

#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/commands.h"
#include "grant/issue.h"
#include "grant/key.h"
#include "grant/policy.h"
#include "json/time.h"
#include "workspace/guard.h"

namespace tarvinex::cli {
namespace {

constexpr std::string_view kResultAPIVersion = "tarvinex.grant-result/v1";
constexpr std::string_view kPassed = "passed";
// Longest machine id SanitizeMachineID returns after trimming; anything longer falls back to
// local-machine.
constexpr size_t kMaxMachineIDBytes = 200;

// keygen's result document; trusted keeps its default of true, since keygen never sets it.
struct grantKeyView {
  std::string apiVersion{kResultAPIVersion};
  std::string action = "grant.keygen";
  std::string outcome{kPassed};
  grant::PublicSummary key;
  std::string keyFile;
  std::string policyFile;
  std::string machineId;
  bool trusted = true;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = grantKeyView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::Field("key", &V::key),
                           json::Field("keyFile", &V::keyFile), json::Field("policyFile", &V::policyFile),
                           json::Field("machineId", &V::machineId), json::Field("trusted", &V::trusted),
                           json::Field("recordedAt", &V::recordedAt));
  }
};

// Plain copy of the signed grant's main terms, so a reader can see them without opening the
// envelope; authorities comes from the grant's network connect list.
struct grantIssuedSummary {
  std::string grantId;
  std::string revocationId;
  std::string issuer;
  std::string actorId;
  std::string projectId;
  std::string machineId;
  std::vector<std::string> tools;
  std::vector<std::string> scopes;
  std::vector<std::string> authorities;
  base::Time notBefore;
  base::Time expiresAt;
  static constexpr auto JsonFields() {
    using S = grantIssuedSummary;
    return std::make_tuple(json::Field("grantId", &S::grantId), json::Field("revocationId", &S::revocationId),
                           json::Field("issuer", &S::issuer), json::Field("actorId", &S::actorId),
                           json::Field("projectId", &S::projectId), json::Field("machineId", &S::machineId),
                           json::Field("tools", &S::tools), json::Field("scopes", &S::scopes),
                           json::OptField("authorities", &S::authorities), json::Field("notBefore", &S::notBefore),
                           json::Field("expiresAt", &S::expiresAt));
  }
};

struct grantIssueView {
  std::string apiVersion{kResultAPIVersion};
  std::string action = "grant.issue";
  std::string outcome{kPassed};
  workspace::SignedExecutionGrant grant;
  grantIssuedSummary summary;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = grantIssueView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::Field("grant", &V::grant),
                           json::Field("summary", &V::summary), json::Field("recordedAt", &V::recordedAt));
  }
};

// grantId and revocationId echo the flags as typed, not the trimmed values passed to Revoke.
struct grantRevokeView {
  std::string apiVersion{kResultAPIVersion};
  std::string action = "grant.revoke";
  std::string outcome{kPassed};
  std::string grantId;
  std::string revocationId;
  bool changed = false;
  std::string policyFile;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = grantRevokeView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::OptField("grantId", &V::grantId),
                           json::OptField("revocationId", &V::revocationId), json::Field("changed", &V::changed),
                           json::Field("policyFile", &V::policyFile), json::Field("recordedAt", &V::recordedAt));
  }
};

// key and the policy fields are filled only when the key file and the policy load; trusted stays
// false unless one anchor matches the key.
struct grantShowView {
  std::string apiVersion{kResultAPIVersion};
  std::string action = "grant.status";
  std::string outcome{kPassed};
  std::optional<grant::PublicSummary> key;
  std::string keyFile;
  std::string policyFile;
  std::string machineId;
  bool trusted = false;
  std::vector<std::string> readRoots;
  int64_t revokedCount = 0;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = grantShowView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::OptField("key", &V::key),
                           json::Field("keyFile", &V::keyFile), json::Field("policyFile", &V::policyFile),
                           json::OptField("machineId", &V::machineId), json::Field("trusted", &V::trusted),
                           json::OptField("readRoots", &V::readRoots), json::Field("revokedCount", &V::revokedCount),
                           json::Field("recordedAt", &V::recordedAt));
  }
};

// Human-readable lines go to standard error and are flushed at once, keeping standard output for
// the single JSON document.
void say(const CommandRuntime& rt, std::string_view line) {
  *rt.stderrStream << line << '\n';
  rt.stderrStream->flush();
}

// ASCII only, so any non-ASCII code point is replaced even when it is a letter or digit.
bool isMachineIDChar(char32_t r) {
  return (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') || r == '.' || r == '_' ||
         r == '-';
}

// RFC 3339 in the machine's time zone, whole seconds.
std::string localTime(base::Time t) {
  // Shifts the Unix seconds by the zone offset, formats the result as if it were UTC, then swaps
  // the trailing Z for the offset. Example: offset 19800 s is 330 minutes, giving +05:30; offset
  // -12600 s is 210 minutes, giving -03:30.
  const int offset = base::LocalZone(t).offsetSeconds;
  std::string text = base::FormatRFC3339Nano(base::Time::FromUnix(t.Unix() + offset, 0));
  // A zero offset keeps the Z form unchanged.
  if (offset == 0) return text;
  text.pop_back();  // the "Z"
  const int minutes = (offset < 0 ? -offset : offset) / 60;
  return text + fmt::format("{}{:02d}:{:02d}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
}

// Paths and ceilings are resolved before the policy lock is taken; the lock is then held from
// loading the policy until after it is written, and released before the messages and the document
// are written.
base::Expected<int> keygen(const base::Context& ctx, CommandRuntime& rt, const std::string& machineFlag,
                           const std::string& readRootFlag) {
  TX_TRY(std::string keyPath, rt.SigningKeyPath());
  TX_TRY(std::string policyPath, rt.ResolvedPolicyPath());
  // A blank --machine-id falls back to the sanitized host name.
  std::string machineId(base::TrimSpace(machineFlag));
  if (machineId.empty()) machineId = DefaultMachineID();
  TX_TRY(std::vector<std::string> ceilings, GrantReadRootCeilings(readRootFlag));
  TX_TRY(base::FileLock lock, grant::LockPolicy(ctx, policyPath, /*makeDirectory=*/true));
  // The document reports ensured.policy.machineId rather than the flag, so an existing policy's
  // own id is what the caller sees.
  TX_TRY(grant::EnsuredPolicy ensured, grant::EnsurePolicy(policyPath, machineId, ceilings));
  TX_TRY(EnsuredKey key, EnsureSigningKey(keyPath));
  TX_TRY(bool added, grant::AddTrustAnchor(ensured.policy, key.key.Anchor()));
  // An existing key that the policy already trusts is refused, so the command never ends having
  // changed nothing; a freshly generated key or a newly added anchor both go on to the write.
  if (!key.generated && !added) {
    return base::Fail(fmt::format(
        "这台机器已经有可用的签名密钥了：{}。换一把会让已经签出去的授权全部失效；确实要换就先自行移走这个文件", keyPath));
  }
  TX_TRY_STATUS(grant::WritePolicy(policyPath, ensured.policy));
  lock.Release();
  if (ensured.created) say(rt, fmt::format("已为这台机器建立本机策略：{}", policyPath));
  if (key.generated) {
    say(rt, fmt::format("签名密钥已生成：{}（仅本人可读）", keyPath));
  } else {
    say(rt, fmt::format("沿用已有的签名密钥：{}，并把它补登记到本机策略。", keyPath));
  }
  say(rt, "这台机器现在会接受你签发的授权。私钥不会出现在任何输出里。");
  grantKeyView doc{.key = key.key.Summary(),
                   .keyFile = keyPath,
                   .policyFile = policyPath,
                   .machineId = ensured.policy.machineId,
                   .recordedAt = base::Time::Now()};
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  return 0;
}

// Reads the request from a file or "-", decodes it, loads the key, fills defaults with
// CompleteGrantRequest, then signs at the current time. The key is loaded before defaults, so a
// missing key fails before any identifier is generated or the policy is read.
base::Expected<int> issue(const base::Context& ctx, CommandRuntime& rt, const std::string& file) {
  TX_TRY(std::string bytes, rt.ReadRequest(ctx, file));
  TX_TRY(grant::Request request, grant::DecodeRequest(bytes));
  TX_TRY(grant::SigningKey key, rt.SigningKey());
  TX_TRY_STATUS(rt.CompleteGrantRequest(request));
  TX_TRY(grant::Issued issued, grant::Issue(request, key, base::Time::Now()));
  const workspace::ExecutionGrant& g = issued.grant;
  // The expiry shown to the person is in local time; the document keeps the base::Time values.
  say(rt, fmt::format("已签出授权 {}，{} 前有效；撤销标识 {}", g.grantId, localTime(g.expiresAt), g.revocationId));
  // Only the envelope is moved out of issued; g refers to issued.grant, a separate member, so the
  // summary below still reads its fields.
  grantIssueView doc{.grant = std::move(issued.envelope),
                     .summary = {.grantId = g.grantId,
                                 .revocationId = g.revocationId,
                                 .issuer = g.issuer,
                                 .actorId = g.actorId,
                                 .projectId = g.projectId,
                                 .machineId = g.machineId,
                                 .tools = g.tools,
                                 .scopes = g.scopes,
                                 .authorities = g.network.Connect(),
                                 .notBefore = g.notBefore,
                                 .expiresAt = g.expiresAt},
                     .recordedAt = base::Time::Now()};
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  return 0;
}

base::Expected<int> revoke(const base::Context& ctx, CommandRuntime& rt, const std::string& grantFlag,
                           const std::string& revocationFlag) {
  TX_TRY(std::string policyPath, rt.ResolvedPolicyPath());
  // No directory, no policy: the load below says so.
  auto lock = grant::LockPolicy(ctx, policyPath, /*makeDirectory=*/false);
  // Only a not-exist lock error is tolerated, leaving LoadPolicy to report the missing policy; any
  // other lock error stops the revoke.
  if (!lock && !base::IsNotExist(lock.error())) return base::Fail(lock.error());
  TX_TRY(workspace::ExecutionPolicy policy, workspace::LoadPolicy(policyPath));
  const std::string grantId(base::TrimSpace(grantFlag));
  const std::string revocationId(base::TrimSpace(revocationFlag));
  // An already revoked grant gives changed = false, and the policy file is then not rewritten.
  TX_TRY(bool changed, grant::Revoke(policy, grantId, revocationId));
  if (changed) {
    TX_TRY_STATUS(grant::WritePolicy(policyPath, policy));
    say(rt, "已作废，立即生效。");
  } else {
    say(rt, "它此前已经作废过了。");
  }
  // Released only if the lock was taken, and only after the write.
  if (lock) lock->Release();
  grantRevokeView doc{.grantId = grantFlag,
                      .revocationId = revocationFlag,
                      .changed = changed,
                      .policyFile = policyPath,
                      .recordedAt = base::Time::Now()};
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  return 0;
}

// Load failures are not errors here: a missing or unreadable key or policy only leaves fields
// empty and picks the message, so a document is written unless path resolution or encoding fails.
base::Expected<int> status(const base::Context& ctx, CommandRuntime& rt) {
  TX_TRY(std::string keyPath, rt.SigningKeyPath());
  TX_TRY(std::string policyPath, rt.ResolvedPolicyPath());
  auto key = grant::LoadKey(keyPath);
  auto policy = workspace::LoadPolicy(policyPath);
  grantShowView doc{.keyFile = keyPath, .policyFile = policyPath};
  if (key) doc.key = key->Summary();
  if (policy) {
    doc.machineId = policy->machineId;
    doc.readRoots = policy->readRootCeilings;
    // Sum of the sizes of both revoked lists.
    doc.revokedCount = static_cast<int64_t>(policy->revokedGrantIds.size() + policy->revokedRevocationIds.size());
    if (key) {
      for (const auto& a : policy->trustAnchors) {
        // Trust needs a single anchor matching both the key id and the public key.
        if (a.keyId == key->keyId && a.publicKey == key->publicKey) doc.trusted = true;
      }
    }
  }
  if (!key) {
    say(rt, "还没有本机签名密钥。运行 tarvinex grant keygen 建立一个。");
  } else if (doc.trusted) {
    say(rt, "这台机器已经可以给自己签发授权。");
  } else {
    say(rt, fmt::format("本机策略还没认这把密钥。重新运行 tarvinex grant keygen 或检查 {}。", policyPath));
  }
  doc.recordedAt = base::Time::Now();
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  return 0;
}

}  // namespace

// Each decoded code point yields one byte, so a multi-byte character becomes a single '-'.
// Example: "My Host!" becomes "My-Host-", then trimming gives "My-Host"; "..--" trims to nothing
// and gives local-machine.
std::string SanitizeMachineID(std::string_view text) {
  std::string out;
  for (size_t pos = 0; pos < text.size();) {
    const char32_t r = base::DecodeRune(text, pos);
    out.push_back(isMachineIDChar(r) ? static_cast<char>(r) : '-');
  }
  const size_t first = out.find_first_not_of("-.");
  // Empty input, or input made only of '-' and '.', lands here.
  if (first == std::string::npos) return "local-machine";
  out = out.substr(first, out.find_last_not_of("-.") - first + 1);
  // The length check comes after trimming, so only the trimmed length counts toward the 200-byte
  // limit.
  if (out.size() > kMaxMachineIDBytes) return "local-machine";
  return out;
}

std::string DefaultMachineID() {
  char name[HOST_NAME_MAX + 1] = {};
  // Passing sizeof name - 1 leaves the last byte zero, so the name stays terminated even if
  // gethostname truncates it.
  if (::gethostname(name, sizeof name - 1) != 0) return "local-machine";
  return SanitizeMachineID(name);
}

// A blank value falls back to HOME; the result is made absolute and must name an existing
// directory, returned as a one-element list.
base::Expected<std::vector<std::string>> GrantReadRootCeilings(std::string_view value) {
  std::string root(base::TrimSpace(value));
  if (root.empty()) {
    const char* home = std::getenv("HOME");
    if (home != nullptr) root = base::TrimSpace(home);
  }
  if (root.empty()) return base::Fail("无法确定可读目录上限，请用 --read-root 指定一个");
  TX_TRY(std::string abs, base::Abs(root));
  struct stat st {};
  // A path with an embedded NUL cannot reach stat intact, so it is refused before the call.
  if (base::HasNul(abs) || ::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("可读目录上限必须是一个已存在的目录：{}", abs));
  }
  return std::vector<std::string>{abs};
}

base::Expected<EnsuredKey> EnsureSigningKey(std::string_view path) {
  const std::string p(path);
  struct stat st {};
  // lstat does not follow links, so anything at the path, even a dangling symlink, counts as
  // present and goes to LoadKey instead of being replaced by a new key.
  if (!base::HasNul(p) && ::lstat(p.c_str(), &st) == 0) {
    TX_TRY(grant::SigningKey key, grant::LoadKey(p));
    return EnsuredKey{.key = std::move(key), .generated = false};
  }
  // errno is read right after the failed lstat; a NUL in the path short-circuits first, because
  // lstat was never called and errno means nothing then. Only ENOENT leads on to generating a key.
  if (base::HasNul(p) || errno != ENOENT) return base::Fail("签名密钥文件读不了");
  TX_TRY(grant::SigningKey key, grant::GenerateKey(base::Time::Now()));
  TX_TRY_STATUS(grant::WriteKey(p, key));
  return EnsuredKey{.key = std::move(key), .generated = true};
}

base::Expected<grant::SigningKey> CommandRuntime::SigningKey() const {
  TX_TRY(std::string path, SigningKeyPath());
  auto key = grant::LoadKey(path);
  // Appends a hint to run keygen to the load error, keeping the original error attached.
  if (!key) return base::Fail(base::Error(key.error().Message() + "（先运行 tarvinex grant keygen）", key.error()));
  return key;
}

// Fills only blank or zero fields, so values set in the request are kept. Defaults: a 300-second
// lifetime, a 120000 ms timeout cap and 64 << 20 = 67108864 output bytes. The policy is loaded
// only when machineId is blank.
base::Status CommandRuntime::CompleteGrantRequest(grant::Request& request) const {
  if (base::IsBlank(request.grantId)) {
    TX_TRY(request.grantId, grant::NewIdentifier("grant-"));
  }
  if (base::IsBlank(request.revocationId)) {
    TX_TRY(request.revocationId, grant::NewIdentifier("revoke-"));
  }
  if (base::IsBlank(request.machineId)) {
    TX_TRY(std::string policyPath, ResolvedPolicyPath());
    TX_TRY(workspace::ExecutionPolicy policy, workspace::LoadPolicy(policyPath));
    request.machineId = policy.machineId;
  }
  if (request.ttlSeconds == 0) request.ttlSeconds = 300;
  if (request.limits.maxTimeoutMillis == 0) request.limits.maxTimeoutMillis = 120000;
  if (request.limits.maxOutputBytes == 0) request.limits.maxOutputBytes = 64 << 20;
  return {};
}

std::unique_ptr<cliparse::Command> NewGrantCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("grant", "在这台机器上给自己签发一次性的执行授权");
  group->SetLong(
      "没有团队授权服务的时候，这台机器可以给自己签发授权。\n"
      "签名密钥在本机生成、留在本机，不上传、不托管，也不会出现在任何输出里。\n"
      "每张授权都写死了它能做什么、能连哪个地址、什么时候作废，随时可以撤销。");

  auto keygenCmd = std::make_unique<cliparse::Command>("keygen", "生成本机签名密钥，并让这台机器认它");
  keygenCmd->SetLong(
      "只需要做一次。生成的私钥写在你自己的目录下，权限 0600；\n"
      "公钥写进本机策略，之后这台机器才会接受你签的授权。\n"
      "已经有密钥时不会覆盖——覆盖会让已经签出去的授权全部失效。\n"
      "如果密钥已经有了、但这台机器还没认它，这个命令会把它补登记上。");
  keygenCmd->SetArgs(cliparse::NoArgs());
  // Flag values live in shared strings held by both the flag set and the handler, so they outlive
  // this function and hold the parsed values when the handler runs.
  auto machine = std::make_shared<std::string>();
  auto readRoot = std::make_shared<std::string>();
  keygenCmd->Flags().StringFlag("machine-id", machine.get(), "", "本机标识（默认取主机名）");
  keygenCmd->Flags().StringFlag("read-root", readRoot.get(), "", "允许被读取的目录上限（默认当前用户主目录）");
  keygenCmd->SetHandler([&rt, machine, readRoot](const base::Context& ctx, const std::vector<std::string>&) {
    return keygen(ctx, rt, *machine, *readRoot);
  });

  auto issueCmd = std::make_unique<cliparse::Command>("issue <request-file|->", "按请求签出一张受限授权");
  issueCmd->SetLong(
      "请求里必须写清楚：谁、哪个项目、哪台机器、用哪个工具、哪些权限、\n"
      "能连哪个地址、引用哪个能力包、有效多久。缺任何一项都会被拒签，\n"
      "不会签出一张「差不多」的授权。");
  issueCmd->SetArgs(cliparse::ExactArgs(1));
  issueCmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) {
    return issue(ctx, rt, args[0]);
  });

  auto revokeCmd = std::make_unique<cliparse::Command>("revoke", "作废一张已经签出的授权");
  revokeCmd->SetLong(
      "撤销立刻生效，不需要重启任何东西：每次调用都会重新读一遍本机策略。\n"
      "被撤销的授权再发起调用会被挡下，并如实报告是被挡下的，不会算成失败或成功。");
  revokeCmd->SetArgs(cliparse::NoArgs());
  auto grantId = std::make_shared<std::string>();
  auto revocationId = std::make_shared<std::string>();
  revokeCmd->Flags().StringFlag("grant-id", grantId.get(), "", "要作废的授权标识");
  revokeCmd->Flags().StringFlag("revocation-id", revocationId.get(), "", "要作废的撤销标识");
  revokeCmd->SetHandler([&rt, grantId, revocationId](const base::Context& ctx, const std::vector<std::string>&) {
    return revoke(ctx, rt, *grantId, *revocationId);
  });

  auto statusCmd = std::make_unique<cliparse::Command>("status", "查看这台机器的签发准备情况");
  statusCmd->SetArgs(cliparse::NoArgs());
  statusCmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) { return status(ctx, rt); });

  group->AddCommand(std::move(keygenCmd));
  group->AddCommand(std::move(issueCmd));
  group->AddCommand(std::move(revokeCmd));
  group->AddCommand(std::move(statusCmd));
  return group;
}

}  // namespace tarvinex::cli
