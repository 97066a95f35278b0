// The media group: the catalog with the local media capabilities, and the job commands (create,
// status, cancel, artifact, receipt, reconciling). Every command writes one platform result
// document; people-facing lines go to standard error.

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <map>

#include "base/text.h"
#include "cli/commands.h"
#include "cli/platform_result.h"
#include "json/reader.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "platform/media_tolerant.h"

namespace tarvinex::cli {
namespace {

using namespace std::chrono_literals;

// The one scope that every media command asks of `MediaClient`.
const std::vector<std::string> kMediaScopes = {"media.generate"};

// --- shared ---

std::string joinWith(const std::vector<std::string>& items, std::string_view sep) {
  // A separator goes only between items. For example, {"a","b"} with "、" gives a、b, and an empty
  // list gives empty text.
  std::string out;
  for (const auto& i : items) out += (out.empty() ? "" : std::string(sep)) + i;
  return out;
}

// Left-aligned in `width` characters counted in code points; a longer text is not cut.
std::string padRight(std::string_view text, size_t width) {
  // Counts code points by decoding one rune per step. For example, "ab" at width 24 gets 22
  // spaces.
  size_t n = 0;
  for (size_t pos = 0; pos < text.size(); ++n) (void)base::DecodeRune(text, pos);
  std::string out(text);
  if (n < width) out.append(width - n, ' ');
  return out;
}

std::string jobStateLabel(std::string_view state) {
  // Several states share one label (accepted, reserved and submitted share the first). A state not
  // in the map is shown as received.
  static const std::map<std::string, std::string, std::less<>> labels = {
      {"accepted", "已排队"},   {"reserved", "已排队"},   {"submitted", "已排队"}, {"processing", "生成中"},
      {"succeeded", "已完成"}, {"failed", "未能完成"}, {"cancelled", "已取消"}, {"reconciling", "结果待确定"}};
  auto it = labels.find(state);
  return it == labels.end() ? std::string(state) : it->second;
}

std::string disabledDetail(const platform::Tier& t) {
  // Empty when the tier gives no code; otherwise the code in full-width parentheses, ready to
  // append to a message.
  return base::IsBlank(t.disabledCode) ? "" : "（" + t.disabledCode + "）";
}

}  // namespace

// Lists the enabled tier ids, sorted so the message is stable. With none enabled only the first
// part of the message is shown. The error is of kind invalid with code `media_tier_unknown`.
base::Error UnknownTierError(std::string_view tier, const platform::Catalog& catalog) {
  std::vector<std::string> ids;
  for (const auto& t : catalog.EnabledTiers()) ids.push_back(t.id);
  std::sort(ids.begin(), ids.end());
  std::string message = "没有 " + std::string(tier) + " 这一档";
  if (!ids.empty()) message += "；当前可用：" + joinWith(ids, "、");
  return platform::Invalid("media_tier_unknown", message);
}

namespace {

// The failed job's diagnostic: its own error code, or media_job_failed, and its message.
PlatformDiagnostic failedJobDiagnostic(const platform::Job& job) {
  // The error code is trimmed and a blank one falls back to `media_job_failed`. The message is
  // kept as the job gave it.
  std::string code(base::TrimSpace(job.errorCode));
  return {code.empty() ? "media_job_failed" : code, job.errorMessage};
}

// --- capabilities ---

struct localMedia {
  // The media-domain local capabilities. When they could not be read, the list is empty and the
  // diagnostic is set.
  std::vector<LocalCapabilityView> list;
  std::optional<PlatformDiagnostic> diagnostic;
};

localMedia localMediaCapabilities(const CommandRuntime& rt) {
  localMedia out;
  // A manager failure and a catalog failure are folded into one error path. Either one leaves the
  // list empty and sets the unreadable diagnostic, so callers can still show the platform part.
  auto manager = rt.CapabilityManager();
  auto items = manager ? manager->Catalog() : base::Expected<std::vector<capabilitypack::CatalogItem>>(
                                                  base::Fail(manager.error()));
  if (!items) {
    out.diagnostic = PlatformDiagnostic{"media_local_capabilities_unreadable",
                                        "本机已装的能力这次没能读出来，下面只是平台那部分。"};
    return out;
  }
  for (const auto& item : *items) {
    if (item.domain != "media") continue;
    out.list.push_back({item.id, item.version, item.available, item.reason, item.pack});
  }
  return out;
}

// Each known reason code maps to a short detail. Any other reason gives empty text, and the caller
// shows plain "unavailable".
std::string unavailableDetail(std::string_view reason) {
  if (reason == "pack_revoked") return "已吊销";
  if (reason == "pack_not_enabled") return "还没有启用";
  if (reason == "pack_unavailable") return "内容读不出来";
  if (reason == "pack_dependency_missing") return "缺少它需要的程序";
  if (reason == "pack_platform_unsupported") return "不支持这台机器的系统";
  return {};
}

// One standard-error line per tier: the id padded to 24, availability, then the title, or the id
// when the title is empty.
void describeCatalog(CommandRuntime& rt, const std::vector<platform::Tier>& tiers) {
  for (const auto& t : tiers) {
    PrintLine(*rt.stderrStream, "{} {}  {}", padRight(t.id, 24), t.enabled ? "可用" : "暂不可用",
              t.title.empty() ? t.id : t.title);
  }
}

void describeLocalCapabilities(CommandRuntime& rt, const std::vector<LocalCapabilityView>& list) {
  // With no local capabilities nothing is printed, not even the heading.
  if (list.empty()) return;
  PrintLine(*rt.stderrStream, "本机已装（用你自己的账号或套餐）：");
  for (const auto& c : list) {
    std::string status = "可用";
    if (!c.available) {
      status = "暂不可用";
      if (std::string d = unavailableDetail(c.reason); !d.empty()) status += "（" + d + "）";
    }
    PrintLine(*rt.stderrStream, "  {} {}", padRight(c.id, 24), status);
  }
}

// Both "not signed in" and "expired session" count as signed out.
bool signedOut(std::string_view code) { return code == "platform_not_signed_in" || code == "platform_session_expired"; }

// The sign-in diagnostic goes first, then any local-read diagnostic. The outcome is blocked when a
// tier was asked for or no local capabilities exist. With local capabilities and no tier, the
// outcome stays `NewPlatformResult`'s default and they are listed.
base::Expected<int> writeSignedOutCatalog(const base::Context& ctx, CommandRuntime& rt, const std::string& action,
                                          const std::string& tier, const localMedia& local,
                                          const platform::Error& signin) {
  PlatformResult doc = NewPlatformResult(action);
  doc.catalog = CatalogView{.localCapabilities = local.list};
  doc.diagnostics.push_back({signin.code, signin.message});
  if (local.diagnostic) doc.diagnostics.push_back(*local.diagnostic);
  std::ostream& err = *rt.stderrStream;
  if (!base::IsBlank(tier)) {
    doc.outcome = "blocked";
    PrintLine(err, "要看某一档的参数，先运行 tarvinex auth login。");
  } else if (!local.list.empty()) {
    PrintLine(err, "还没有登录，下面只有本机已装的能力；要看平台提供的档位，先运行 tarvinex auth login。");
    describeLocalCapabilities(rt, local.list);
  } else {
    doc.outcome = "blocked";
    PrintLine(err, "还没有登录，平台提供的档位看不到；本机也还没有装可用的媒体能力。");
    PrintLine(err, "要用平台提供的能力，先运行 tarvinex auth login；要用自己的账号或套餐，先装上对应的能力包。");
  }
  return WritePlatformResult(ctx, rt, doc);
}

std::unique_ptr<cliparse::Command> newMediaCapabilitiesCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("capabilities", "列出当前可用的档位与它们各自接受的参数");
  cmd->SetLong(
      "参数表来自平台当前的能力目录，每次运行都重新读取。\n各档接受的参数并不相同：某一档只输出一种格式时，这一档就没有这个参数可选。\n"
      "本机已装的能力不需要登录就能看到；平台能力的档位要登录后才会出现。");
  cmd->SetArgs(cliparse::NoArgs());
  auto tier = std::make_shared<std::string>();
  auto schema = std::make_shared<bool>();
  cmd->Flags().StringFlag("tier", tier.get(), "", "只看某一档");
  cmd->Flags().BoolFlag("schema", schema.get(), false, "同时输出由能力目录生成的参数结构");
  // Local capabilities are read before the platform is contacted, so they can still be shown when
  // sign-in fails.
  cmd->SetHandler([&rt, tier, schema](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    const std::string action = "media.capabilities";
    const localMedia local = localMediaCapabilities(rt);
    auto media = rt.MediaClient(kMediaScopes);
    // A client that cannot be built is a plain failure; only a signed-out catalog call takes the
    // signed-out path.
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    auto catalog = media->client.Capabilities(ctx);
    if (!catalog) {
      const platform::Error e = platform::Classify(catalog.error());
      if (signedOut(e.code)) return writeSignedOutCatalog(ctx, rt, action, *tier, local, e);
      return WritePlatformFailure(ctx, rt, action, catalog.error());
    }
    std::vector<platform::Tier> listed = catalog->tiers;
    // A blank `--tier` lists every tier. A named tier absent from the catalog fails with the
    // enabled ids.
    if (!base::IsBlank(*tier)) {
      auto found = catalog->Tier(*tier);
      if (!found) return WritePlatformFailure(ctx, rt, action, UnknownTierError(*tier, *catalog));
      listed = {*found};
    }
    CatalogView view{.version = catalog->version, .localCapabilities = local.list};
    for (const auto& t : listed) {
      // Schemas are added only with `--schema`, each built from its tier by `InputSchema`.
      view.tiers.push_back({t.id, t.product, t.feature, t.title, t.enabled, t.disabledCode, t.fundingModes, t.options});
      if (*schema) view.schemas.push_back({t.id, t.InputSchema()});
    }
    // Human-readable lines go to standard error first; then the document is written.
    describeCatalog(rt, listed);
    describeLocalCapabilities(rt, local.list);
    PlatformResult doc = NewPlatformResult(action);
    doc.catalog = std::move(view);
    if (local.diagnostic) doc.diagnostics.push_back(*local.diagnostic);
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

// --- create ---

base::Error syntaxError(std::string message) {
  return platform::Invalid("media_argument_syntax_invalid", std::move(message));
}
base::Error typeError(const std::string& name, std::string_view what) {
  return platform::Invalid("media_argument_type_invalid", name + " 需要" + std::string(what));
}

// JSON text as one value, numbers as finite doubles; nullopt when it is not.
std::optional<json::Value> parseJSONValue(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return std::nullopt;
  return platform::tolerant::Normalize(*v);
}

// Accepts one optional sign, then decimal or 0x hex. `from_chars` accepts no '+' and no sign in
// hex form, so the sign is removed first and a second sign is refused. For example, "-0x1p4" gives
// -16 and "+-1" gives nullopt.
std::optional<double> parseFloat(std::string_view t) {
  bool negative = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    negative = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty() || t[0] == '+' || t[0] == '-') return std::nullopt;
  double d = 0;
  std::from_chars_result r{};
  // The size check needs at least one character after "0x"; a bare "0x" goes the decimal way and
  // fails because text is left over.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    r = std::from_chars(t.data(), t.data() + t.size(), d, std::chars_format::hex);
  } else {
    r = std::from_chars(t.data(), t.data() + t.size(), d);
  }
  // Out of range, and the words for infinity and not-a-number, are no number here: NaN would pass
  // every bound and then could not be sent.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || !std::isfinite(d)) return std::nullopt;
  return negative ? -d : d;
}

// Converts by the type of the tier option. A name the tier lacks, or any other type, keeps the
// text as a string with its spaces. Booleans and numbers are trimmed first.
base::Expected<json::Value> coerceArgument(const std::string& text, const std::optional<platform::Option>& option,
                                           const std::string& name) {
  const std::string type = option ? option->type : "";
  const std::string optionName = option ? option->name : name;
  const std::string_view trimmed = base::TrimSpace(text);
  if (type == "boolean") {
    // Only these six spellings each way are accepted; anything else is refused.
    for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
      if (trimmed == t) return json::Value::Bool(true);
    }
    for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
      if (trimmed == f) return json::Value::Bool(false);
    }
    return base::Fail(typeError(optionName, " true 或 false"));
  }
  // One leading '+' is allowed, and a '-' only when no '+' came before it. For example, "-3" gives
  // -3, while "+-3" and a value that overflows int64 are refused. The value is stored as a double.
  if (type == "integer") {
    int64_t n = 0;
    std::string_view digits = trimmed;
    if (digits.starts_with('+')) digits.remove_prefix(1);
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), n);
    if (digits.empty() || (digits.size() < trimmed.size() && digits[0] == '-') || r.ec != std::errc() ||
        r.ptr != digits.data() + digits.size()) {
      return base::Fail(typeError(optionName, "一个整数"));
    }
    return platform::NumberValue(static_cast<double>(n));
  }
  if (type == "number") {
    auto d = parseFloat(trimmed);
    if (!d) return base::Fail(typeError(optionName, "一个数字"));
    return platform::NumberValue(*d);
  }
  // Array and object types expect `--arg-json`, but `--arg` text is still parsed as JSON and
  // refused only when that fails.
  if (type == "array" || type == "object") {
    auto v = parseJSONValue(text);
    if (!v) return base::Fail(platform::Invalid("media_argument_json_invalid", optionName + " 需要用 --arg-json 传"));
    return *v;
  }
  return json::Value::String(text);
}

base::Expected<std::map<std::string, json::Value>> collectArguments(const std::vector<std::string>& args,
                                                                    const std::vector<std::string>& argsJSON,
                                                                    const platform::Tier& tier) {
  // Maps dotted names to values. A name may appear once across both flag lists; `--arg` entries
  // are read first.
  std::map<std::string, json::Value> flat;
  auto conflict = [](const std::string& name) {
    return platform::Invalid("media_argument_conflict", "参数 " + name + " 给了不止一次");
  };
  for (const auto& a : args) {
    const size_t eq = a.find('=');
    // Splits at the first '=', so the value may itself contain '='. A blank name is a syntax
    // error. The name is trimmed and the value is passed on untrimmed.
    if (eq == std::string::npos || base::IsBlank(a.substr(0, eq))) {
      return base::Fail(syntaxError("--arg 需要写成 name=value，收到的是 " + a));
    }
    const std::string name(base::TrimSpace(a.substr(0, eq)));
    if (flat.count(name)) return base::Fail(conflict(name));
    TX_TRY(json::Value v, coerceArgument(a.substr(eq + 1), tier.Option(name), name));
    flat[name] = std::move(v);
  }
  for (const auto& a : argsJSON) {
    const size_t eq = a.find('=');
    if (eq == std::string::npos || base::IsBlank(a.substr(0, eq))) {
      return base::Fail(syntaxError("--arg-json 需要写成 name=<JSON>，收到的是 " + a));
    }
    const std::string name(base::TrimSpace(a.substr(0, eq)));
    if (flat.count(name)) return base::Fail(conflict(name));
    // A number beyond a double (1e400) is refused here as malformed, never kept as infinity.
    auto v = parseJSONValue(std::string_view(a).substr(eq + 1));
    if (!v) return base::Fail(platform::Invalid("media_argument_json_invalid", "参数 " + name + " 的值不是合法 JSON"));
    flat[name] = std::move(*v);
  }
  return flat;
}

// Fills a protocol field from its flag only when three things hold: the tier declares that option,
// the user did not set it by name, and the flag is not blank. The value is trimmed. So `--arg
// fundingMode=...` wins over `--funding-mode`.
void applyProtocolArguments(std::map<std::string, json::Value>& flat, const platform::Tier& tier,
                            std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  for (const auto& [name, value] : pairs) {
    if (!tier.Option(name) || flat.count(std::string(name)) || base::IsBlank(value)) continue;
    flat[std::string(name)] = json::Value::String(std::string(base::TrimSpace(value)));
  }
}

// Paying with the user's own connection never contacts the platform. The result is blocked, with a
// handoff that names the workspace provider route and the fields an invocation needs.
base::Expected<int> writeUserConnectionHandoff(const base::Context& ctx, CommandRuntime& rt, const std::string& action,
                                               const std::string& tier) {
  PlatformResult doc = NewPlatformResult(action);
  doc.outcome = "blocked";
  doc.userConnectionHandoff = UserConnectionHandoff{
      .fundingMode = "user_connection",
      .route = "provider-runtime",
      .command = "tarvinex workspace provider <request-file>",
      .requiredInvocationFields = {"grant", "input.capability", "input.request.tool", "input.request.operation",
                                   "input.request.credentialHandles", "input.request.confirmationId",
                                   "input.request.idempotencyKey"},
      .reason = "用自己的账号或套餐付费时，调用要带上这台机器的授权凭证，走 workspace provider 通道。"};
  doc.diagnostics.push_back({"media_funding_mode_not_served_by_platform_plane",
                             "这次选择的是用自己的账号付费；平台内置能力只承接曜禾点付费，两者不会互相顶替。"});
  PrintLine(*rt.stderrStream, "选择了用自己的账号付费。这条路要用 tarvinex workspace provider 提交，并带上本机授权凭证。");
  if (!base::IsBlank(tier)) PrintLine(*rt.stderrStream, "档位 {} 的具体参数以你所连接的服务为准。", tier);
  return WritePlatformResult(ctx, rt, doc);
}

// Prints one standard-error line for each job `WaitForJob` hands it. It holds `rt` by reference.
platform::Client::StateFunc reportJobState(CommandRuntime& rt) {
  return [&rt](const platform::Job& job) { PrintLine(*rt.stderrStream, "{}：{}", job.jobId, jobStateLabel(job.state)); };
}

struct createFlags {
  std::string tier, fundingMode, product, feature, idempotencyKey, outputDir;
  std::vector<std::string> args, argsJSON;
  bool wait = false;
  std::chrono::nanoseconds waitTimeout{0}, pollInterval{0};
};

// Missing or invalid tier and funding flags fail, and user-connection funding is handed off,
// before any client is built. Only after that come the catalog and the tier's own checks.
base::Expected<int> runCreate(const base::Context& ctx, CommandRuntime& rt, const createFlags& f) {
  const std::string action = "media.create";
  auto fail = [&](const base::Error& e) { return WritePlatformFailure(ctx, rt, action, e); };
  if (base::IsBlank(f.tier)) return fail(platform::Invalid("media_tier_required", "需要用 --tier 指定档位"));
  if (base::IsBlank(f.fundingMode)) {
    return fail(platform::Invalid("media_funding_mode_required", "需要用 --funding-mode 明确这次调用由谁付费；不会替你选"));
  }
  if (!platform::ValidFundingMode(f.fundingMode)) {
    return fail(platform::Invalid("media_funding_mode_invalid", "--funding-mode 只接受 platform_points 或 user_connection"));
  }
  if (f.fundingMode == platform::kUserConnection) return writeUserConnectionHandoff(ctx, rt, action, f.tier);
  auto media = rt.MediaClient(kMediaScopes);
  if (!media) return fail(media.error());
  const platform::Client& client = media->client;
  auto catalog = client.Capabilities(ctx);
  if (!catalog) return fail(catalog.error());
  auto tier = catalog->Tier(f.tier);
  if (!tier) return fail(UnknownTierError(f.tier, *catalog));
  // A disabled tier is blocked, not invalid. A tier that lacks the chosen funding mode is invalid,
  // and the message lists the modes it takes.
  if (!tier->enabled) {
    return fail(platform::Blocked("media_tier_disabled", "档位 " + tier->id + " 当前不可用" + disabledDetail(*tier)));
  }
  if (!tier->SupportsFundingMode(f.fundingMode)) {
    return fail(platform::Invalid("media_funding_mode_not_supported_by_tier",
                                  "档位 " + tier->id + " 接受的计费来源是 " + joinWith(tier->fundingModes, "、")));
  }
  auto flat = collectArguments(f.args, f.argsJSON, *tier);
  if (!flat) return fail(flat.error());
  applyProtocolArguments(*flat, *tier,
                         {{"fundingMode", f.fundingMode},
                          {"idempotencyKey", f.idempotencyKey},
                          {"product", f.product},
                          {"feature", f.feature}});
  // Dotted names become nested objects here, as the `--arg` help shows (format.container=mp3).
  // Only the expanded tree is checked for user credential fields and against the tier's rules.
  auto nested = platform::ExpandArguments(*flat);
  if (!nested) return fail(nested.error());
  if (auto name = platform::FindUserCredentialField(*nested)) {
    return fail(platform::Invalid("media_platform_path_rejects_user_credentials",
                                  "用曜禾点付费时不需要、也不接受你自己的服务商密钥；请去掉 " + *name + " 这一项"));
  }
  if (auto valid = tier->ValidateArguments(*nested); !valid) return fail(valid.error());
  // The tier id and endpoint come from the catalog entry, not from the flag text.
  auto created = client.CreateJob(ctx, {.tier = tier->id,
                                        .endpoint = tier->endpoint,
                                        .fundingMode = f.fundingMode,
                                        .idempotencyKey = f.idempotencyKey,
                                        .arguments = std::move(*nested)});
  if (!created) return fail(created.error());
  std::ostream& err = *rt.stderrStream;
  // A replay still returns the existing job; the note says it is not charged again.
  if (created->idempotentReplay) PrintLine(err, "这次用的是同一个业务键，返回的是已有任务，不会重复计费。");
  PlatformResult doc = NewPlatformResult(action);
  doc.job = *created;
  // Without `--wait`, the job as submitted is the result.
  if (!f.wait) {
    PrintLine(err, "已提交：{}（{}）", created->jobId, created->state);
    return WritePlatformResult(ctx, rt, doc);
  }
  auto waited = client.WaitForJob(ctx, created->jobId, f.pollInterval, f.waitTimeout, reportJobState(rt));
  // When the wait fails, the outcome comes from the classified error. The last job seen is kept
  // only when it has an id.
  if (!waited.status) {
    const platform::Error e = platform::Classify(waited.status.error());
    doc.outcome = e.Outcome();
    if (!waited.job.jobId.empty()) doc.job = waited.job;
    doc.diagnostics.push_back({e.code, e.message});
    PrintLine(err, "{}", e.message);
    return WritePlatformResult(ctx, rt, doc);
  }
  const platform::Job& job = waited.job;
  doc.job = job;
  // After a finished wait, failed and cancelled jobs both give outcome failed. A succeeded job is
  // downloaded only with `--output-dir`, and a download failure keeps the job in the failure
  // document.
  if (job.state == "failed") {
    doc.outcome = "failed";
    doc.diagnostics.push_back(failedJobDiagnostic(job));
  } else if (job.state == "cancelled") {
    doc.outcome = "failed";
    doc.diagnostics.push_back({"media_job_cancelled", "任务已取消，没有产出结果"});
  } else if (job.state == "succeeded" && !base::IsBlank(f.outputDir)) {
    auto artifact = client.DownloadArtifact(ctx, job.jobId, f.outputDir);
    if (!artifact) return WritePlatformFailureWithJob(ctx, rt, action, artifact.error(), job);
    PrintLine(err, "已保存到 {}", artifact->path);
    doc.artifact = std::move(*artifact);
  }
  return WritePlatformResult(ctx, rt, doc);
}

std::unique_ptr<cliparse::Command> newMediaCreateCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("create", "提交一次媒体生成");
  cmd->SetArgs(cliparse::NoArgs());
  auto f = std::make_shared<createFlags>();
  auto& fl = cmd->Flags();
  fl.StringFlag("tier", &f->tier, "", "要使用的档位，取自 tarvinex media capabilities");
  fl.StringFlag("funding-mode", &f->fundingMode, "", "这次调用由谁付费：platform_points 或 user_connection；必填");
  // `product` defaults to tarvinex-cli, but it is sent only when the tier declares a product
  // option.
  fl.StringFlag("product", &f->product, "tarvinex-cli", "发起这次调用的产品标识，用于对账");
  fl.StringFlag("feature", &f->feature, "", "这次调用属于哪项业务，用于对账；可留空");
  fl.StringFlag("idempotency-key", &f->idempotencyKey, "", "业务键；同键重复提交返回同一个任务");
  fl.StringArrayFlag("arg", &f->args, {}, "档位参数，形如 name=value，可重复；嵌套用点号，如 format.container=mp3");
  fl.StringArrayFlag("arg-json", &f->argsJSON, {}, "档位参数，值按 JSON 解析，形如 name=[1,2]，可重复");
  fl.BoolFlag("wait", &f->wait, false, "等待这次生成结束");
  // By default the wait lasts up to 10 minutes, polling every 3 seconds.
  fl.DurationFlag("wait-timeout", &f->waitTimeout, 10min, "等待的最长时间");
  fl.DurationFlag("poll-interval", &f->pollInterval, 3s, "查询间隔");
  fl.StringFlag("output-dir", &f->outputDir, "", "生成成功后把结果保存到这个目录");
  cmd->SetHandler([&rt, f](const base::Context& ctx, const std::vector<std::string>&) { return runCreate(ctx, rt, *f); });
  return cmd;
}

// --- the job commands ---

struct waitFlags {
  bool wait = false;
  std::chrono::nanoseconds waitTimeout{0}, pollInterval{0};
};

std::unique_ptr<cliparse::Command> newMediaStatusCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("status <job-id>", "查看一次生成的进度");
  cmd->SetArgs(cliparse::ExactArgs(1));
  auto f = std::make_shared<waitFlags>();
  cmd->Flags().BoolFlag("wait", &f->wait, false, "等到这次生成结束再返回");
  cmd->Flags().DurationFlag("wait-timeout", &f->waitTimeout, 10min, "等待的最长时间");
  cmd->Flags().DurationFlag("poll-interval", &f->pollInterval, 3s, "查询间隔");
  cmd->SetHandler([&rt, f](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    const std::string action = "media.status";
    auto media = rt.MediaClient(kMediaScopes);
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    // Both branches fill one `Waited`, so a single failure path handles them. That failure
    // includes the job only when it has an id.
    platform::Client::Waited got;
    if (f->wait) {
      got = media->client.WaitForJob(ctx, args[0], f->pollInterval, f->waitTimeout, reportJobState(rt));
    } else if (auto job = media->client.Job(ctx, args[0])) {
      got.job = std::move(*job);
    } else {
      got.status = base::Fail(job.error());
    }
    if (!got.status) {
      if (got.job.jobId.empty()) return WritePlatformFailure(ctx, rt, action, got.status.error());
      return WritePlatformFailureWithJob(ctx, rt, action, got.status.error(), got.job);
    }
    PlatformResult doc = NewPlatformResult(action);
    doc.job = got.job;
    PrintLine(*rt.stderrStream, "{}：{}", got.job.jobId, jobStateLabel(got.job.state));
    // Only a failed job changes the outcome here; a cancelled job is shown with its label and
    // keeps the default outcome.
    if (got.job.state == "failed") {
      doc.outcome = "failed";
      doc.diagnostics.push_back(failedJobDiagnostic(got.job));
    }
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newMediaCancelCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("cancel <job-id>", "取消一次尚未结束的生成");
  cmd->SetArgs(cliparse::ExactArgs(1));
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    const std::string action = "media.cancel";
    auto media = rt.MediaClient(kMediaScopes);
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    auto job = media->client.CancelJob(ctx, args[0]);
    if (!job) return WritePlatformFailure(ctx, rt, action, job.error());
    PrintLine(*rt.stderrStream, "{}：{}", job->jobId, jobStateLabel(job->state));
    PlatformResult doc = NewPlatformResult(action);
    doc.job = std::move(*job);
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newMediaArtifactCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("artifact <job-id>", "把生成结果保存到本机");
  cmd->SetArgs(cliparse::ExactArgs(1));
  auto outputDir = std::make_shared<std::string>();
  cmd->Flags().StringFlag("output-dir", outputDir.get(), "", "保存目录，默认为本机工件暂存目录");
  cmd->SetHandler([&rt, outputDir](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    const std::string action = "media.artifact";
    // A blank `--output-dir` falls back to the runtime's artifact directory.
    const std::string dir = base::IsBlank(*outputDir) ? rt.artifactDir : *outputDir;
    auto media = rt.MediaClient(kMediaScopes);
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    auto artifact = media->client.DownloadArtifact(ctx, args[0], dir);
    if (!artifact) return WritePlatformFailure(ctx, rt, action, artifact.error());
    PrintLine(*rt.stderrStream, "已保存到 {}", artifact->path);
    PlatformResult doc = NewPlatformResult(action);
    doc.artifact = std::move(*artifact);
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newMediaReceiptCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("receipt <job-id>", "查看一次生成的费用回执");
  cmd->SetArgs(cliparse::ExactArgs(1));
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>& args) -> base::Expected<int> {
    const std::string action = "media.receipt";
    auto media = rt.MediaClient(kMediaScopes);
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    auto receipt = media->client.Receipt(ctx, args[0]);
    if (!receipt) return WritePlatformFailure(ctx, rt, action, receipt.error());
    // A receipt that is not final is still written as the result; only a standard-error note says
    // it may change.
    if (!receipt->final) PrintLine(*rt.stderrStream, "这次生成还没结束，回执里是目前已经确定的部分。");
    PlatformResult doc = NewPlatformResult(action);
    doc.receipt = std::move(*receipt);
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

std::unique_ptr<cliparse::Command> newMediaReconcilingCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("reconciling", "列出结果尚未确定的生成");
  cmd->SetLong("这些生成既没有扣费也没有退款，结果确定后才会落定。\n不要因此重新提交同一件事：那会变成两次。");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    const std::string action = "media.reconciling";
    auto media = rt.MediaClient(kMediaScopes);
    if (!media) return WritePlatformFailure(ctx, rt, action, media.error());
    auto jobs = media->client.Reconciling(ctx);
    if (!jobs) return WritePlatformFailure(ctx, rt, action, jobs.error());
    std::ostream& err = *rt.stderrStream;
    // The summary goes to standard error; the document always carries the list, even when it is
    // empty.
    if (jobs->empty()) {
      PrintLine(err, "没有结果待确定的生成。");
    } else {
      PrintLine(err, "有 {} 项结果待确定，稍后再查看：", jobs->size());
      for (const auto& j : *jobs) PrintLine(err, "  {}", j.jobId);
    }
    PlatformResult doc = NewPlatformResult(action);
    doc.jobs = std::move(*jobs);
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

}  // namespace

// Every subcommand holds `rt` by reference, so the runtime must outlive this tree.
std::unique_ptr<cliparse::Command> NewMediaCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("media", "生成语音、音乐与图像");
  group->AddCommand(newMediaCapabilitiesCommand(rt));
  group->AddCommand(newMediaCreateCommand(rt));
  group->AddCommand(newMediaStatusCommand(rt));
  group->AddCommand(newMediaCancelCommand(rt));
  group->AddCommand(newMediaArtifactCommand(rt));
  group->AddCommand(newMediaReceiptCommand(rt));
  group->AddCommand(newMediaReconcilingCommand(rt));
  group->AddCommand(NewMediaSpeakCommand(rt));
  return group;
}

}  // namespace tarvinex::cli
