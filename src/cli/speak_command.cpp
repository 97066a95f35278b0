// media speak: speech on the user's own provider account. The command issues itself a
// five-minute grant for one provider call, runs that call through the workspace engine (guard,
// credential chain, provider runtime, audit), copies the audio to --out and writes one speak
// document; a call that does not pass gets one advice line.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "base/file.h"
#include "base/file_write.h"
#include "base/path.h"
#include "base/text.h"
#include "capabilitypack/schema.h"
#include "cli/commands.h"
#include "cli/platform_result.h"
#include "json/time.h"
#include "json/writer.h"
#include "workspace/guard.h"

namespace tarvinex::cli {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kSynthesizeTool = "media.voice.synthesize";
constexpr int64_t kCallTimeoutMillis = 120000;
constexpr int64_t kMaxAudioBytes = 64 << 20;

struct speakFlags {
  std::string text, textFile, voice, model, using_, out, capability;
  int64_t sampleRate = 0, bitrate = 0, channel = 0, pitch = 0;
  double speed = 0, volume = 0;
  std::string language, readRoot, actor, project;
};

struct speakView {
  std::string apiVersion = "tarvinex.speak-result/v1";
  std::string action = "media.speak";
  std::string outcome;
  std::string funding = "user_connection";
  capabilitypack::Ref capability;
  std::optional<localaction::ProviderStatus> provider;
  std::string output;
  std::string sha256;
  int64_t bytes = 0;
  std::string grantId;
  std::vector<localaction::Diagnostic> diagnostics;
  base::Time recordedAt;
  static constexpr auto JsonFields() {
    using V = speakView;
    return std::make_tuple(json::Field("apiVersion", &V::apiVersion), json::Field("action", &V::action),
                           json::Field("outcome", &V::outcome), json::Field("funding", &V::funding),
                           json::Field("capability", &V::capability), json::OptField("provider", &V::provider),
                           json::OptField("output", &V::output), json::OptField("sha256", &V::sha256),
                           json::OptField("bytes", &V::bytes), json::Field("grantId", &V::grantId),
                           json::Field("diagnostics", &V::diagnostics), json::Field("recordedAt", &V::recordedAt));
  }
};

// Maps a diagnostic code to the one advice line shown on stderr. The map is a function-local
// static, so it is built once, on first use. The transparent std::less<> lets find look up a key
// without building a std::string.
const std::map<std::string, std::string, std::less<>>& speakFailureAdvice() {
  static const std::map<std::string, std::string, std::less<>> advice = {
      {"provider_plan_balance_insufficient", "你的账号余额或套餐额度不够了。到服务商那里充值或续费后再试。"},
      {"provider_plan_usage_exhausted", "这个套餐的用量已经用完了。换更高的档，或等下个周期。"},
      {"provider_credential_rejected", "这把 key 没有被接受。确认它没写错、没过期，也确认它能用于语音合成。"},
      {"provider_rate_limited", "请求太密集，被限流了。稍等一会儿再试。"},
      {"provider_upstream_timeout", "服务商那边超时了，这次没有生成。稍后重试。"},
      {"provider_upstream_error", "服务商那边出错了，这次没有生成。稍后重试。"},
      {"provider_request_rejected", "这段文字或参数不被接受。改一下再试。"},
      {"provider_content_rejected", "这段文字没有通过服务商的内容检查。"},
      {"provider_credential_unavailable", "这台机器上还没有这份连接。运行 tarvinex provider login minimax 后再试。"},
      {"provider_credential_unauthorized",
       "这次授权里没有你指定的那把 key。重新执行一次，或确认 --using 的名字没写错。"},
      {"provider_quota_unavailable", "服务商暂时不受理请求。稍等一会儿再试。"},
      {"provider_transport_unavailable", "连不上服务商，这次没有生成。检查网络后重试。"},
      {"workspace_authorization_blocked", "这次授权已经作废或过期了。重新执行一次即可。"},
      {"provider_response_unrecognized",
       "服务商返回了无法确认的内容，这次不算生成成功。到服务商那边核对一下这次调用。"},
      {"provider_response_incomplete",
       "服务商没有回报这次的用量，为稳妥起见按未完成处理。到服务商那边核对一下这次调用。"},
      {"provider_cost_missing", "服务商没有回报这次的用量，为稳妥起见按未完成处理。到服务商那边核对一下这次调用。"},
      {"provider_output_schema_mismatch", "服务商返回的内容和预期对不上，这次不算生成成功。"},
      {"provider_artifact_missing", "这次没有拿到音频。"},
      {"provider_artifact_invalid", "拿回来的音频数据是坏的，没有落盘。"},
      {"provider_artifact_write_failed", "音频写不进本机，检查磁盘空间和目录权限。"},
      {"provider_artifact_domain_invalid", "服务商想把音频放到一个没有被授权的地址上，已经挡下。"},
      {"provider_artifact_download_failed", "音频下载失败，这次没有生成。"},
      {"provider_discovery_unsupported", "这家服务商没有提供可查询的能力清单。"},
  };
  return advice;
}

// Prints advice only for the first diagnostic, in the engine's order, whose code has an entry;
// later matches are ignored. Example: codes [unknown_code, provider_rate_limited] print the
// rate-limit line. An empty list, or one with no known code, gets the generic line.
void describeSpeakFailure(CommandRuntime& rt, const std::vector<localaction::Diagnostic>& diagnostics) {
  const auto& advice = speakFailureAdvice();
  for (const auto& d : diagnostics) {
    if (auto it = advice.find(d.code); it != advice.end()) {
      PrintLine(*rt.stderrStream, "{}", it->second);
      return;
    }
  }
  PrintLine(*rt.stderrStream, "这次没有生成成功。");
}

// Exactly one of --text and --text-file must be non-blank; both or neither fail. Inline text is
// used exactly as given. File content is read through ReadRequest and trimmed, so a file holding
// only whitespace fails.
base::Expected<std::string> resolvedText(const base::Context& ctx, const CommandRuntime& rt, const speakFlags& f) {
  const bool hasText = !base::IsBlank(f.text);
  const bool hasFile = !base::IsBlank(f.textFile);
  if (hasText == hasFile) return base::Fail("要合成的文字用 --text 或 --text-file 给出，二选一");
  if (hasText) return f.text;
  TX_TRY(std::string content, rt.ReadRequest(ctx, f.textFile));
  std::string text(base::TrimSpace(content));
  if (text.empty()) return base::Fail("这个文件里没有文字");
  return text;
}

// Members in byte order at every level, so the bytes sent are the bytes digested.
base::Expected<std::string> arguments(const speakFlags& f, std::string_view text) {
  // Keys are written by hand in the order the JSON should carry them, so a new key must be placed
  // in sequence by hand. Example: "language_boost" sits between "audio_setting" and "model". The
  // audio format is always "mp3".
  json::Writer w(json::WriteOptions{.escapeHTML = true});
  w.BeginObject();
  w.Key("audio_setting");
  w.BeginObject();
  w.Key("bitrate");
  w.Int(f.bitrate);
  w.Key("channel");
  w.Int(f.channel);
  w.Key("format");
  w.String("mp3");
  w.Key("sample_rate");
  w.Int(f.sampleRate);
  w.EndObject();
  // A blank --language leaves the key out entirely rather than sending an empty string.
  if (!base::IsBlank(f.language)) {
    w.Key("language_boost");
    w.String(f.language);
  }
  w.Key("model");
  w.String(f.model);
  w.Key("text");
  w.String(text);
  w.Key("voice_setting");
  w.BeginObject();
  w.Key("pitch");
  w.Int(f.pitch);
  w.Key("speed");
  // Double returns a status; a failure here ends arguments with that error and no JSON is
  // returned.
  TX_TRY_STATUS(w.Double(f.speed));
  w.Key("vol");
  TX_TRY_STATUS(w.Double(f.volume));
  w.Key("voice_id");
  w.String(f.voice);
  w.EndObject();
  w.EndObject();
  return w.Take();
}

// Keeps enabled packs that match --capability as a bare id or as id@version; an empty value
// matches every pack. A pack must also resolve and offer the synthesize tool. Zero kept packs
// fail, with a different message when --capability was given. More than one kept pack fails and
// lists each id@version. Example: x@1 and x@2 both enabled with --capability x gives that
// ambiguity error. The stable sort only orders the names in that message.
base::Expected<capabilitypack::Resolved> resolveSynthesizePack(const capabilitypack::Manager& store,
                                                               const std::string& capability) {
  TX_TRY(std::vector<capabilitypack::Record> records, store.List());
  std::vector<capabilitypack::Resolved> kept;
  for (const auto& r : records) {
    if (r.state != "enabled") continue;
    if (!capability.empty() && capability != r.id && capability != r.id + "@" + r.version) continue;
    auto resolved = store.ResolveEnabled(r.PackRef());
    if (!resolved || !resolved->provider || !resolved->provider->Tool(kSynthesizeTool)) continue;
    kept.push_back(std::move(*resolved));
  }
  std::stable_sort(kept.begin(), kept.end(),
                   [](const auto& a, const auto& b) { return a.record.id < b.record.id; });
  if (kept.empty()) {
    if (!capability.empty()) return base::Fail(fmt::format("没有已启用的 {} 能提供语音合成", capability));
    return base::Fail("这台机器上还没有能生成语音的能力包。先运行 tarvinex provider login minimax");
  }
  if (kept.size() > 1) {
    std::vector<std::string> names;
    for (const auto& p : kept) names.push_back(p.record.id + "@" + p.record.version);
    return base::Fail(
        fmt::format("有多个能生成语音的能力包，用 --capability 指定一个：{}", fmt::join(names, "、")));
  }
  // The provider input binds only credentials[0] to the --using handle, so a pack declaring zero
  // or several credentials is refused here.
  if (kept[0].provider->credentials.size() != 1) {
    return base::Fail("这个能力包需要的不是一把 key，本命令还不支持");
  }
  return std::move(kept[0]);
}

// A blank value means "."; the path is made absolute and must pass CallablePath and be a directory
// per stat. The result becomes the grant's only read root.
base::Expected<std::string> speakReadRoot(const std::string& value) {
  std::string root(base::TrimSpace(value));
  if (root.empty()) root = ".";
  TX_TRY(std::string abs, base::Abs(root));
  struct stat st {};
  if (!base::CallablePath(abs) || ::stat(abs.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::Fail(fmt::format("这个目录不存在：{}", abs));
  }
  return abs;
}

// The audio lands at `destination` whole or not at all: it is written to a private temporary
// file beside it, flushed and renamed over it, so a failed copy (a full disk, a read error)
// leaves the previous file as it was; a symbolic link at `destination` is replaced, not followed.
base::Expected<int64_t> copyArtifact(const std::string& source, const std::string& destination) {
  auto in = base::OpenRead(source);
  if (!in) return base::Fail("产出的音频读不出来");
  TX_TRY_STATUS(base::MakeDirs(base::Dir(destination), 0755));
  const std::string cannotWrite = fmt::format("写不了 {}", destination);
  auto out = base::PendingFile::Create(destination, {.mode = 0600});
  if (!out) return base::Fail(base::Error(cannotWrite, out.error()));
  int64_t copied = 0;
  std::string buf(1 << 20, '\0');
  for (;;) {
    const ssize_t n = ::read(in->Get(), buf.data(), buf.size());
    // A read interrupted by a signal is retried rather than treated as a failure.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Fail(base::Error(cannotWrite, base::PathError("read", source, errno)));
    if (n == 0) break;
    if (auto st = out->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !st) {
      return base::Fail(base::Error(cannotWrite, st.error()));
    }
    // The returned count is the bytes actually copied, and it is what the speak document reports
    // as bytes.
    copied += n;
  }
  // Any earlier return skips Replace, so the destination is touched only here, after the whole
  // copy succeeded.
  if (auto st = out->Replace(); !st) return base::Fail(base::Error(cannotWrite, st.error()));
  return copied;
}

// Returns the first artifact with a non-empty LocalPath, skipping those without one. It returns
// null if none has a path, which speak turns into a failure.
const localaction::Artifact* firstAudioArtifact(const std::vector<localaction::Artifact>& artifacts) {
  for (const auto& a : artifacts) {
    if (!a.LocalPath.empty()) return &a;
  }
  return nullptr;
}

// Runs the cheap local checks first (text, --using, --out, pack, signing key, policy, read root,
// schema) so that a bad flag fails before any grant is issued or any provider call is made.
base::Expected<int> speak(const base::Context& ctx, CommandRuntime& rt, const speakFlags& f) {
  TX_TRY(std::string text, resolvedText(ctx, rt, f));
  if (base::IsBlank(f.using_)) {
    return base::Fail("要用哪一把 key 必须写明：--using <名字>。这一项没有默认值，也不会替你挑");
  }
  if (base::IsBlank(f.out)) return base::Fail("音频要写到哪里必须写明：--out <文件>");
  // --out is made absolute up front, so a relative path resolves against the working directory at
  // start.
  TX_TRY(std::string output, base::Abs(f.out));
  TX_TRY(capabilitypack::Manager store, rt.CapabilityManager());
  TX_TRY(capabilitypack::Resolved pack, resolveSynthesizePack(store, f.capability));
  const capabilitypack::ProviderManifest& manifest = *pack.provider;
  const capabilitypack::ProviderTool tool = *manifest.Tool(kSynthesizeTool);
  TX_TRY(grant::SigningKey key, rt.SigningKey());
  TX_TRY(std::string policyPath, rt.ResolvedPolicyPath());
  auto policy = workspace::LoadPolicy(policyPath);
  if (!policy) {
    // Keeps the policy error as the cause and appends the keygen hint to its message.
    return base::Fail(base::Error(policy.error().Message() + "（先运行 tarvinex grant keygen）", policy.error()));
  }
  TX_TRY(std::string readRoot, speakReadRoot(f.readRoot));
  TX_TRY(std::string args, arguments(f, text));
  // Arguments are checked against the pack's own input schema before the grant, so rejected
  // parameters never reach the engine.
  if (auto st = capabilitypack::ValidateValue(tool.inputSchema.bytes, args); !st) {
    return base::Fail(base::Error(fmt::format("这些参数不被 {} 接受：{}", pack.record.id, st.error().Message()),
                                  st.error()));
  }
  TX_TRY(std::string idempotencyKey, grant::NewIdentifier("speak-"));
  TX_TRY(std::string confirmationId, grant::NewIdentifier("confirm-"));
  // start is both the grant's issue time and the invocation's requestedAt. The confirmation
  // expires at start plus 5 minutes, matching ttlSeconds of 300.
  const base::Time start = base::Time::Now();
  const capabilitypack::Ref ref = pack.record.PackRef();

  // The grant allows only this pack, the provider tool, the single read root, the manifest's
  // target domains and the one --using handle. Its single confirmation pins the tool, operation
  // "start", scope and idempotency key. The provider input below repeats these same values.
  grant::Request request{
      .apiVersion = "tarvinex.grant-request/v1",
      .kind = "ExecutionGrantRequest",
      .actorId = f.actor,
      .projectId = f.project,
      .machineId = policy->machineId,
      .tools = {std::string(workspace::kToolProvider)},
      .capabilities = {ref},
      .scopes = {"files.read", "files.output.create", "media.generate"},
      .readRoots = {readRoot},
      .authorities = manifest.targetDomains,
      .credentialHandles = {f.using_},
      .confirmations = {{.confirmationId = confirmationId,
                         .capability = ref,
                         .tool = std::string(kSynthesizeTool),
                         .operation = "start",
                         .scope = "media.generate",
                         .idempotencyKey = idempotencyKey,
                         .expiresAt = start.Add(5min)}},
      .ttlSeconds = 300,
      .limits = {.maxTimeoutMillis = kCallTimeoutMillis, .maxOutputBytes = kMaxAudioBytes}};
  // Runs before Issue; a failure here stops the command before any grant exists.
  TX_TRY_STATUS(rt.CompleteGrantRequest(request));
  TX_TRY(grant::Issued issued, grant::Issue(request, key, start));

  const workspace::ProviderInput input{
      .capability = ref,
      .operation = "start",
      .tool = std::string(kSynthesizeTool),
      .arguments = {args},
      .credentialHandles = {{manifest.credentials[0].id, f.using_}},
      .confirmationId = confirmationId,
      .idempotencyKey = idempotencyKey,
      .limits = {.timeoutMillis = kCallTimeoutMillis, .maxOutputBytes = kMaxAudioBytes}};
  TX_TRY(std::string inputBytes, json::Marshal(input));
  TX_TRY(std::string runId, grant::NewIdentifier("speak-run-"));
  // Actor, project and machine come from the issued grant rather than the flags, and the signed
  // envelope travels with the invocation.
  const workspace::Invocation invocation{.apiVersion = "tarvinex.workspace/v1",
                                         .kind = "WorkspaceInvocation",
                                         .invocationId = runId,
                                         .requestedAt = start,
                                         .actorId = issued.grant.actorId,
                                         .projectId = issued.grant.projectId,
                                         .machineId = issued.grant.machineId,
                                         .tool = std::string(workspace::kToolProvider),
                                         .grant = issued.envelope,
                                         .input = {std::move(inputBytes)}};
  TX_TRY(std::string invocationBytes, json::Marshal(invocation));
  TX_TRY(workspace::Engine engine, rt.WorkspaceEngine("cli"));

  // Progress text goes to stderr so that stdout holds only the JSON document.
  PrintLine(*rt.stderrStream, "正在生成，费用记在你自己的账号上……");
  // A provider call that does not pass is not an error return. The document is still written, and
  // the exit code comes from the outcome.
  const localaction::ResultView view =
      engine.ExecuteJSON(ctx, invocationBytes, std::string(workspace::kToolProvider)).View();
  speakView doc{.outcome = view.outcome,
                .capability = ref,
                .provider = view.provider,
                .grantId = issued.grant.grantId,
                .diagnostics = view.diagnostics,
                .recordedAt = base::Time::Now()};
  // A failure prints one advice line and still writes the document. On success, a missing audio
  // artifact or a failed copy returns an error instead, and no document is written.
  if (view.outcome != "passed") {
    describeSpeakFailure(rt, view.diagnostics);
  } else {
    const localaction::Artifact* audio = firstAudioArtifact(view.artifacts);
    if (audio == nullptr) return base::Fail("这次调用没有产出音频");
    TX_TRY(int64_t copied, copyArtifact(audio->LocalPath, output));
    doc.output = output;
    doc.sha256 = audio->sha256;
    doc.bytes = copied;
    PrintLine(*rt.stderrStream, "已生成：{}（{} 字节）", output, copied);
    // The cost line is printed only when the provider status carries a cost.
    if (view.provider && view.provider->cost) {
      PrintLine(*rt.stderrStream, "这次用掉 {} {}。", view.provider->cost->quantity, view.provider->cost->units);
    }
  }
  TX_TRY_STATUS(EncodeJSON(ctx, *rt.stdoutStream, doc));
  // The process exit code is derived from the outcome string, so "passed" and a failure exit
  // differently.
  return localaction::ExitCodeForOutcome(doc.outcome);
}

}  // namespace

// Flags are bound into a shared speakFlags that the handler holds, keeping them alive as long as
// the command. rt is captured by reference and must outlive the command. Each run works on a copy
// of the flags.
std::unique_ptr<cliparse::Command> NewMediaSpeakCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("speak", "用你自己的账号或套餐生成语音");
  cmd->SetLong(
      "这条路走的是你自己的账号：费用记在你的账号上，不经枢霁代付。\n\n"
      "第一次使用只需运行 tarvinex provider login minimax，隐藏输入 key；\n"
      "CLI 会自动准备 MiniMax 能力包和本机授权，长期 key 只进操作系统安全存储。\n\n"
      "之后每次生成都要用 --using 指明这次用哪一把 key。\n"
      "这一项没有默认值，也不会在多把 key 之间自动挑选或自动切换——\n"
      "订阅套餐和按量计费往往是两个独立的钱包，选错了花的是另一份钱。");
  cmd->SetArgs(cliparse::NoArgs());
  auto f = std::make_shared<speakFlags>();
  auto& fl = cmd->Flags();
  fl.StringFlag("text", &f->text, "", "要合成的文字");
  fl.StringFlag("text-file", &f->textFile, "", "从文件读要合成的文字");
  fl.StringFlag("voice", &f->voice, "male-qn-qingse", "音色");
  fl.StringFlag("model", &f->model, "speech-2.6-hd", "使用的模型");
  fl.StringFlag("using", &f->using_, "", "这次用哪一把 key（必填，你自己起的名字）");
  fl.StringFlag("out", &f->out, "", "音频写到哪个文件（必填）");
  fl.StringFlag("capability", &f->capability, "", "指定使用哪个已装能力包，形如 id@version");
  // These defaults (32000 sample rate, 128000 bitrate, 1 channel, speed and volume 1.0, pitch 0)
  // are the values written into the request unless a flag changes them.
  fl.Int64Flag("sample-rate", &f->sampleRate, 32000, "采样率");
  fl.Int64Flag("bitrate", &f->bitrate, 128000, "比特率");
  fl.Int64Flag("channel", &f->channel, 1, "声道数");
  fl.Float64Flag("speed", &f->speed, 1.0, "语速");
  fl.Float64Flag("volume", &f->volume, 1.0, "音量");
  fl.Int64Flag("pitch", &f->pitch, 0, "音调");
  fl.StringFlag("language", &f->language, "", "语种增强");
  fl.StringFlag("read-root", &f->readRoot, "", "本次允许读取的目录（默认当前目录）");
  // Actor and project become the grant request's actorId and projectId, and through the issued
  // grant, the invocation's.
  fl.StringFlag("actor", &f->actor, "self", "这次调用记在谁名下");
  fl.StringFlag("project", &f->project, "personal", "这次调用记在哪个项目下");
  cmd->SetHandler([&rt, f](const base::Context& ctx, const std::vector<std::string>&) {
    const speakFlags copy = *f;
    return speak(ctx, rt, copy);
  });
  return cmd;
}

}  // namespace tarvinex::cli
