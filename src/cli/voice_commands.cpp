// The voice group: `voice capture` walks a person through consent, reading a script aloud while an
// outside recorder writes a WAV file (or takes a WAV they bring), checks the sample on this machine,
// offers to record again, and uploads an accepted sample for enrolment; `voice devices` lists the
// recorders. Each writes one platform result document; every prompt and hint goes to standard
// error.

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <istream>

#include "audiocapture/error.h"
#include "audiocapture/recorder.h"
#include "audiocapture/session.h"
#include "base/digest.h"
#include "base/file.h"
#include "base/path.h"
#include "base/text.h"
#include "cli/commands.h"
#include "cli/platform_result.h"
#include "platform/error.h"
#include "platform/media_client.h"
#include "voicesample/check.h"

namespace tarvinex::cli {
namespace {

using namespace std::chrono_literals;

// Scopes the media client is requested with in Run; the same client then serves both the tier
// catalogue and the upload.
const std::vector<std::string> kVoiceScopes = {"media.generate", "media.voice.clone"};
// An enrolment sample lasts well under a minute; the largest a tier asks for stays far below this.
// A bigger file is not read at all, so a device or an endless file cannot exhaust memory.
constexpr int64_t kMaxSampleBytes = 64 << 20;
// How long Stop may wait for the recorder to finish the file after Enter; when Stop fails,
// obtainSample aborts the session instead.
constexpr auto kStopWait = 20s;

// Filled by the flag parser in newVoiceCaptureCommand and only read afterwards, through a
// reference that voiceCapture keeps. A blank samplePath means a live recording, and a blank
// idempotencyKey means a key derived from the sample's bytes.
struct voiceCaptureFlags {
  std::string tierID;
  std::string displayName;
  std::string device;
  std::string recorderID;
  std::string samplePath;
  bool acceptConsent = false;
  bool keepSample = false;
  std::string fundingMode;
  std::string idempotencyKey;
  // Counts takes, not retries: with 3, the third rejected take ends the run without asking again.
  int64_t maxAttempts = 3;
};

// One answer line. `complete` when a line feed ended it; otherwise the input ended (or failed)
// after `text`.
struct answerLine {
  std::string text;
  bool complete = false;
};

// Reports incomplete for a line cut off by end of input. Callers can then tell Enter (complete,
// empty) from Ctrl-D or a closed pipe (incomplete, empty).
answerLine readAnswer(std::istream& in) {
  // A stream that met its end once may have more now (a terminal after Ctrl-D): ask it again.
  in.clear();
  answerLine a;
  std::getline(in, a.text);
  // getline sets eofbit when it reaches the end of input before a newline, which makes good()
  // false. A line ended by a newline leaves the stream good.
  a.complete = in.good();
  return a;
}

bool answerIs(const answerLine& a, std::string_view word) {
  // Compares after trimming spaces and ignoring ASCII case, so " YES " matches "yes".
  return base::EqualFoldASCII(base::TrimSpace(a.text), word);
}

// The caller's file as typed (a link is followed: the file is theirs). Only a regular file of at
// most kMaxSampleBytes is read, and never a byte past that, so a FIFO or a device fails at once.
base::Expected<std::string> readCallerSample(const std::string& path) {
  // A path that base::CallablePath refuses is reported as EINVAL without being opened.
  if (!base::CallablePath(path)) return base::Fail(base::PathError("open", path, EINVAL));
  // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO, so CheckFile below
  // can refuse it. O_NOCTTY keeps a terminal device from becoming the controlling terminal.
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd.Valid()) return base::Fail(base::PathError("open", path, errno));
  // Fstat on the open descriptor describes the very file that will be read, not whatever the path
  // names by then.
  TX_TRY(struct stat st, base::Fstat(fd.Get(), path));
  TX_TRY_STATUS(base::CheckFile(st, {.regular = true, .maxSize = kMaxSampleBytes}, path));
  // ReadLimited stops at kMaxSampleBytes, so a file that grows after the size check still yields
  // at most that much.
  return base::ReadLimited(fd.Get(), kMaxSampleBytes, path);
}

// Half as long again as the longest sample, plus 10 s, in whole seconds (55 s for 30 s). The
// service's figure could be any double: past what a time span holds, the recording has no limit
// worth the name anyway.
std::chrono::nanoseconds maxRecording(double maxDurationSeconds) {
  constexpr double kLongest = 1e9;  // seconds; about 31 years, far inside the nanosecond range
  // 1.5 × 30 + 10 = 55 s. For 2.4 s the figure is 13.6, which the integer cast below truncates to
  // 13 s.
  const double s = 1.5 * maxDurationSeconds + 10;
  // Clamping before the cast keeps a huge or infinite double from overflowing int64_t. A NaN also
  // fails the comparison and becomes kLongest.
  return std::chrono::seconds(static_cast<int64_t>(s < kLongest ? s : kLongest));
}

// One take: path names the file (a recording or the caller's own), bytes holds its content, and
// recorded says whether this program wrote it and so may delete it.
struct obtained {
  std::string path;  // empty: the person cancelled
  std::string bytes;
  bool recorded = false;
};

// An audiocapture kInvalid error becomes an invalid-input result, and any other audiocapture error
// becomes a blocked one; both keep their own code and message. Errors of any other type become
// audio_recorder_unavailable.
base::Error captureError(const base::Error& err) {
  if (const auto* e = err.Find<audiocapture::Error>()) {
    return e->kind == audiocapture::kInvalid ? platform::Invalid(e->code, e->message)
                                             : platform::Blocked(e->code, e->message);
  }
  return platform::Blocked("audio_recorder_unavailable", err.Message());
}

void discardRecording(const std::string& path, bool recorded) {
  // Only files this program recorded are unlinked, so the caller's --sample file is left alone.
  // The unlink result is ignored, so a file that is already gone is not an error.
  if (recorded && !base::IsBlank(path)) (void)::unlink(path.c_str());
}

std::string qualitySummary(const voicesample::Report& report) {
  std::string out;
  for (const auto& f : report.FailedFindings()) {
    // Findings are joined with a full-width semicolon, each written as label（现在 actual，required）.
    if (!out.empty()) out += "；";
    out += f.label + "（现在 " + f.actual + "，" + f.required + "）";
  }
  return out;
}

// The same bytes always give the same key, so a rerun with the same file repeats the same upload.
std::string sampleIdempotencyKey(std::string_view sample) {
  const base::Sha256Digest d = base::Sha256(sample);
  // Only the first 12 of the 32 digest bytes are used, which gives 24 hex digits after the prefix.
  return "voice-capture-" + base::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), 12));
}

voicesample::Requirements thresholds(const platform::SampleRequirements& r) {
  // A field-for-field copy of the tier's requirements into the local checker's thresholds.
  return {.container = r.container,
          .sampleRateHz = r.sampleRateHz,
          .channels = r.channels,
          .minDurationSeconds = r.minDurationSeconds,
          .maxDurationSeconds = r.maxDurationSeconds,
          .maxSilenceRatio = r.maxSilenceRatio,
          .maxClippingRatio = r.maxClippingRatio,
          .minSignalToNoiseDb = r.minSignalToNoiseDb,
          .minPeakDbfs = r.minPeakDbfs,
          .maxBytes = r.maxBytes};
}

// The container handed to the check is the tier's own: the local check only reads WAV.
base::Expected<voicesample::Report> inspectSample(std::string_view bytes, const platform::SampleRequirements& r) {
  auto pcm = voicesample::DecodeWAV(bytes);
  if (!pcm) {
    // A file that is not WAV at all counts as invalid input, since no other container can be
    // checked here. A WAV that fails to decode is blocked and carries the decoder's message.
    if (voicesample::IsNotWAV(pcm.error())) {
      return base::Fail(
          platform::Invalid("voice_sample_format_unsupported", "这个文件不是录音需要的格式，本机检查只支持 WAV"));
    }
    return base::Fail(platform::Blocked("voice_sample_undecodable", "这段录音读不出来：" + pcm.error().Message()));
  }
  // The measurement gets the whole file's byte count beside the decoded samples.
  const voicesample::Measurement m = voicesample::Measure(*pcm, static_cast<int64_t>(bytes.size()));
  return voicesample::Check(m, r.container, thresholds(r));
}

// Every voice.capture document starts here, so each one carries the tier, the consent digest and
// the requirements. confirmedAt is empty when consent was never confirmed.
PlatformResult newVoiceResult(std::string action, std::optional<base::Time> confirmedAt,
                              const platform::SampleRequirements& r) {
  PlatformResult doc = NewPlatformResult(std::move(action));
  doc.voice = VoiceResultView{
      .tier = r.tier, .consentDigest = r.ConsentDigest(), .consentConfirmedAt = confirmedAt, .requirements = r};
  return doc;
}

class voiceCapture {
 public:
  // in_ and err_ bind to the runtime's streams, so answers and prompts go through whatever streams
  // the runtime holds. ctx_, rt_ and f_ are references and must outlive Run.
  voiceCapture(const base::Context& ctx, CommandRuntime& rt, const voiceCaptureFlags& f)
      : ctx_(ctx), rt_(rt), f_(f), in_(*rt.stdinStream), err_(*rt.stderrStream) {}

  base::Expected<int> Run();

 private:
  // Writes the result for a failure once the requirements are known. The error is classified into
  // code, message and outcome, and the message is also printed. retained names a file left on
  // disk; empty means none, which is reported as sampleRemoved.
  base::Expected<int> failAttempts(const base::Error& err, const voicesample::Report* report,
                                   const std::string& retained, int64_t attempts,
                                   std::optional<base::Time> confirmedAt) {
    const platform::Error e = platform::Classify(err);
    PlatformResult doc = newVoiceResult(kAction, confirmedAt, req_);
    doc.outcome = e.Outcome();
    if (report != nullptr) doc.voice->quality = *report;
    doc.voice->attempts = attempts;
    doc.voice->retainedSamplePath = retained;
    doc.voice->sampleRemoved = retained.empty();
    doc.diagnostics.push_back({e.code, e.message});
    PrintLine(err_, "{}", e.message);
    return WritePlatformResult(ctx_, rt_, doc);
  }
  // For failures with no take behind them: no quality report, zero attempts and no consent time.
  base::Expected<int> fail(const base::Error& err) { return failAttempts(err, nullptr, "", 0, std::nullopt); }

  base::Expected<base::Time> confirmConsent();
  base::Expected<obtained> obtainSample(const std::string& dir, int64_t attempt);
  bool askRetry();
  base::Expected<int> upload(const obtained& sample, const voicesample::Report& report, int64_t attempts,
                             base::Time confirmedAt);

  static constexpr const char* kAction = "voice.capture";
  const base::Context& ctx_;
  CommandRuntime& rt_;
  const voiceCaptureFlags& f_;
  std::istream& in_;
  std::ostream& err_;
  // client_ and req_ stay empty until Run fills them, so the other methods may only run after
  // that.
  std::optional<platform::Client> client_;
  platform::SampleRequirements req_;
};

// Returns the moment of confirmation; it is sent with the upload and written into the result.
base::Expected<base::Time> voiceCapture::confirmConsent() {
  PrintLine(err_, "录制声音样本前，请先阅读并确认下面这段说明：\n");
  PrintLine(err_, "{}", req_.consentText);
  if (!req_.consentPurpose.empty()) PrintLine(err_, "用途：{}", req_.consentPurpose);
  if (!req_.consentRetention.empty()) PrintLine(err_, "保留期：{}", req_.consentRetention);
  // The consent text is printed even with --accept-consent, so the error stream shows what was
  // accepted.
  if (f_.acceptConsent) {
    PrintLine(err_, "已通过 --accept-consent 确认。");
    return base::Time::Now();
  }
  PrintLine(err_, "\n确认请输入 yes，输入其它内容或直接回车将退出：");
  const answerLine a = readAnswer(in_);
  // An empty answer cut off by end of input gets its own message pointing to --accept-consent. An
  // empty line from Enter falls through to the refusal below.
  if (!a.complete && base::IsBlank(a.text)) {
    return base::Fail(platform::Invalid("voice_consent_not_confirmed",
                                        "没有读到确认。在非交互环境下请加 --accept-consent 明确确认。"));
  }
  if (!answerIs(a, "yes")) {
    return base::Fail(platform::Invalid("voice_consent_not_confirmed", "没有确认授权说明，不会开始录音。"));
  }
  return base::Time::Now();
}

base::Expected<obtained> voiceCapture::obtainSample(const std::string& dir, int64_t attempt) {
  // The caller's file stands in only for the first take. If it is rejected and the person retries,
  // later takes are recorded live.
  if (!base::IsBlank(f_.samplePath) && attempt == 1) {
    auto bytes = readCallerSample(f_.samplePath);
    if (!bytes) return base::Fail(platform::Invalid("voice_sample_unreadable", "读不到这个音频文件：" + f_.samplePath));
    return obtained{f_.samplePath, std::move(*bytes), false};
  }
  PrintLine(err_, "\n请朗读下面这段文字（{:.0f}–{:.0f} 秒）：\n", req_.minDurationSeconds, req_.maxDurationSeconds);
  for (const auto& p : req_.script) PrintLine(err_, "  {}", p);
  PrintLine(err_, "\n准备好后按回车开始录音，输入 q 后回车退出：");
  // Anything but q starts the recording, including an empty Enter or end of input. A cancel comes
  // back as an obtained with an empty path, which Run reports without an error.
  if (answerIs(readAnswer(in_), "q")) return obtained{};

  // Each take gets its own name in the capture directory, for a WAV tier sample-1.wav,
  // sample-2.wav and so on.
  const std::string path = base::Join({dir, fmt::format("sample-{}.{}", attempt, req_.container)});
  auto session = audiocapture::Start(ctx_, {.outputPath = path,
                                            .sampleRateHz = req_.sampleRateHz,
                                            .channels = req_.channels,
                                            .device = f_.device,
                                            .recorderID = f_.recorderID,
                                            .maxDuration = maxRecording(req_.maxDurationSeconds)});
  if (!session) return base::Fail(captureError(session.error()));
  PrintLine(err_, "正在录音…（{}）读完后按回车结束。", session->Recorder().Description());
  // End of input while recording does not cancel: the take is stopped and checked like one ended
  // by Enter.
  if (!readAnswer(in_).complete) PrintLine(err_, "输入已结束，正在收尾。");
  auto stopped = session->Stop(kStopWait);
  if (!stopped) {
    // A failed Stop is followed by Abort before the mapped error is returned.
    session->Abort();
    return base::Fail(captureError(stopped.error()));
  }
  // The recording is read back under the same size cap as a caller's file.
  auto bytes = base::ReadFileLimited(path, kMaxSampleBytes);
  if (!bytes) {
    // A recording that cannot be read back is deleted, since it can be neither checked nor
    // uploaded.
    discardRecording(path, true);
    return base::Fail(platform::Blocked("voice_sample_unreadable", "刚录好的文件读不出来"));
  }
  return obtained{path, std::move(*bytes), true};
}

bool voiceCapture::askRetry() {
  // With both --accept-consent and --sample nothing is asked, so a rejected sample ends the run.
  if (f_.acceptConsent && !base::IsBlank(f_.samplePath)) return false;
  PrintLine(err_, "\n再录一次？按回车重录，输入 n 后回车结束：");
  const answerLine a = readAnswer(in_);
  // End of input without an answer means no retry. An empty Enter means retry, and only n, in any
  // case, stops.
  if (!a.complete && base::IsBlank(a.text)) return false;
  return !answerIs(a, "n");
}

base::Expected<int> voiceCapture::upload(const obtained& sample, const voicesample::Report& report, int64_t attempts,
                                         base::Time confirmedAt) {
  PrintLine(err_, "\n录音合格，正在存入你的声音资产…");
  // A blank --idempotency-key such as "   " counts as not given. A non-blank key is sent
  // untrimmed.
  const std::string key = base::IsBlank(f_.idempotencyKey) ? sampleIdempotencyKey(sample.bytes) : f_.idempotencyKey;
  // rightsConfirmed is always true because upload is reached only after confirmConsent succeeded.
  auto up = client_->UploadVoiceSample(ctx_, {.requirements = req_,
                                              .rightsConfirmed = true,
                                              .consentDigest = req_.ConsentDigest(),
                                              .consentVersion = req_.consentVersion,
                                              .purpose = req_.consentPurpose,
                                              .consentRetention = req_.consentRetention,
                                              .confirmedAt = confirmedAt,
                                              .name = f_.displayName,
                                              .fundingMode = f_.fundingMode,
                                              .idempotencyKey = key,
                                              .fileName = base::Base(sample.path),
                                              .sample = sample.bytes});
  // On failure the sample is kept, whether recorded or the caller's. Its path is printed with a
  // --sample rerun hint and returned as retainedSamplePath.
  if (!up) {
    PrintLine(err_, "上传没有成功，录音留在本机：{}", sample.path);
    PrintLine(err_, "网络恢复后可以再运行一次，加上 --sample {} 直接重试。", base::Quote(sample.path));
    return failAttempts(up.error(), &report, sample.path, attempts, confirmedAt);
  }
  PlatformResult doc = newVoiceResult(kAction, confirmedAt, req_);
  VoiceResultView& v = *doc.voice;
  v.quality = report;
  v.attempts = attempts;
  v.voiceId = up->voiceId;
  v.name = up->name;
  v.status = up->status;
  v.jobId = up->jobId;
  // A caller's file is reported as retained without a message and never deleted. A recording is
  // deleted unless --keep-sample is given.
  if (f_.keepSample || !sample.recorded) {
    v.retainedSamplePath = sample.path;
    if (sample.recorded) PrintLine(err_, "录音留在本机：{}", sample.path);
  } else {
    discardRecording(sample.path, true);
    v.sampleRemoved = true;
  }
  // An empty voiceId takes the still-processing branch, which points to the job when there is one.
  if (!up->voiceId.empty()) {
    PrintLine(err_, "已存入声音资产：{}", up->voiceId);
    PrintLine(err_, "之后生成语音时可以直接用它，不必再录一次。");
  } else {
    PrintLine(err_, "样本已收到，正在处理；完成后可以在你的声音资产里看到它。");
    if (!up->jobId.empty()) PrintLine(err_, "想看进度：tarvinex media status {}", up->jobId);
  }
  return WritePlatformResult(ctx_, rt_, doc);
}

base::Expected<int> voiceCapture::Run() {
  // Failures before the requirements are known use the generic failure document, which has no
  // voice section.
  auto early = [&](const base::Error& e) { return WritePlatformFailure(ctx_, rt_, kAction, e); };
  // user_connection is refused with its own code before the general check, so it is told apart
  // from an unknown mode.
  if (f_.fundingMode == "user_connection") {
    return early(platform::Invalid("media_funding_mode_not_served_by_platform_plane",
                                   "声音资产由平台保管，这条链只走曜禾点付费"));
  }
  if (f_.fundingMode != "platform_points") {
    return early(
        platform::Invalid("media_funding_mode_invalid", "--funding-mode 只接受 platform_points 或 user_connection"));
  }
  auto media = rt_.MediaClient(kVoiceScopes);
  if (!media) return early(media.error());
  client_.emplace(std::move(media->client));
  auto catalog = client_->Capabilities(ctx_);
  if (!catalog) return early(catalog.error());
  auto tier = catalog->Tier(f_.tierID);
  if (!tier) return early(UnknownTierError(f_.tierID, *catalog));
  auto req = platform::VoiceSampleRequirements(*tier);
  if (!req) return early(req.error());
  req_ = std::move(*req);

  // Consent is asked before the capture directory is made, so a refusal creates nothing on disk.
  auto confirmed = confirmConsent();
  if (!confirmed) return fail(confirmed.error());
  const base::Time confirmedAt = *confirmed;

  const std::string dir = base::Join({rt_.artifactDir, "voice-capture"});
  // The directory is requested with mode 0700. If it cannot be made, the run stops before any take
  // is prompted.
  if (!base::MakeDirs(dir, 0700)) {
    return fail(platform::Blocked("voice_capture_directory_unavailable", "录音目录无法创建：" + dir));
  }

  // n counts finished takes, and take n + 1 is the one in progress. That is the attempts figure on
  // every ending except a cancel.
  for (int64_t n = 0;; ++n) {
    auto sample = obtainSample(dir, n + 1);
    if (!sample) return failAttempts(sample.error(), nullptr, "", n + 1, confirmedAt);
    if (sample->path.empty()) {
      PrintLine(err_, "已取消，没有保存任何录音。");
      PlatformResult doc = newVoiceResult(kAction, confirmedAt, req_);
      // A cancel at the start of take n + 1 reports n attempts, the takes actually made.
      doc.voice->attempts = n;
      doc.voice->sampleRemoved = true;
      return WritePlatformResult(ctx_, rt_, doc);
    }
    auto report = inspectSample(sample->bytes, req_);
    if (!report) {
      // A sample that cannot be checked is discarded (only if recorded) and ends the run without
      // offering a retry.
      discardRecording(sample->path, sample->recorded);
      return failAttempts(report.error(), nullptr, "", n + 1, confirmedAt);
    }
    if (report->passed) return upload(*sample, *report, n + 1, confirmedAt);

    PrintLine(err_, "\n这段录音还不能用：");
    for (const auto& finding : report->FailedFindings()) {
      PrintLine(err_, "  · {}：现在是 {}，{}。{}", finding.label, finding.actual, finding.required, finding.advice);
    }
    // A rejected recording is deleted before the retry question, so rejected takes never pile up
    // in the directory.
    discardRecording(sample->path, sample->recorded);
    // With the default of 3, a retry is offered after takes 1 and 2 only. A --max-attempts of 1 or
    // less never asks.
    if (n + 1 < f_.maxAttempts && askRetry()) continue;
    PlatformResult doc = newVoiceResult(kAction, confirmedAt, req_);
    doc.outcome = "failed";
    doc.voice->quality = std::move(*report);
    doc.voice->attempts = n + 1;
    doc.voice->sampleRemoved = true;
    // The diagnostic puts every failed finding on one line; the prompt above also gave each
    // finding's advice.
    doc.diagnostics.push_back({"voice_sample_quality_rejected", qualitySummary(*doc.voice->quality)});
    PrintLine(err_, "这次先到这里，随时可以重新运行再录。");
    return WritePlatformResult(ctx_, rt_, doc);
  }
}

std::unique_ptr<cliparse::Command> newVoiceCaptureCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("capture", "录一段自己的声音，检查合格后存入你的声音资产");
  cmd->SetLong(
      "先读一遍授权说明并确认，再按提示朗读一段文字。\n"
      "录完会在本机检查录音是否合格；不合格会告诉你是哪一项、差多少，可以当场重录。\n"
      "合格后样本会存入你的声音资产，之后可以直接使用，不必反复录。");
  cmd->SetArgs(cliparse::NoArgs());
  // The flags live in a shared_ptr that the handler captures, so voiceCapture's reference stays
  // valid while the command exists. rt is captured by reference and must outlive the command.
  auto f = std::make_shared<voiceCaptureFlags>();
  auto& fl = cmd->Flags();
  fl.StringFlag("tier", &f->tierID, "voice-clone-default", "使用哪一档声音复刻");
  fl.StringFlag("name", &f->displayName, "", "给这个音色起个名字");
  fl.StringFlag("input-device", &f->device, "", "指定录音设备");
  fl.StringFlag("recorder", &f->recorderID, "", "指定录音后端，取自 tarvinex voice devices");
  fl.StringFlag("sample", &f->samplePath, "", "用已有的音频文件代替现场录音");
  fl.BoolFlag("accept-consent", &f->acceptConsent, false, "在非交互环境下确认授权说明");
  fl.BoolFlag("keep-sample", &f->keepSample, false, "上传成功后仍保留本机录音文件");
  fl.StringFlag("funding-mode", &f->fundingMode, "platform_points", "这次调用由谁付费");
  fl.StringFlag("idempotency-key", &f->idempotencyKey, "", "业务键；不填时按样本内容生成");
  fl.Int64Flag("max-attempts", &f->maxAttempts, 3, "允许重录的次数上限");
  cmd->SetHandler(
      [&rt, f](const base::Context& ctx, const std::vector<std::string>&) { return voiceCapture(ctx, rt, *f).Run(); });
  return cmd;
}

std::unique_ptr<cliparse::Command> newVoiceDevicesCommand(CommandRuntime& rt) {
  auto cmd = std::make_unique<cliparse::Command>("devices", "查看这台机器上可用的录音方式");
  cmd->SetArgs(cliparse::NoArgs());
  cmd->SetHandler([&rt](const base::Context& ctx, const std::vector<std::string>&) -> base::Expected<int> {
    PlatformResult doc = NewPlatformResult("voice.devices");
    bool any = false;
    // Every probed recorder is printed to standard error and also added to the result, whether
    // available or not.
    for (auto& row : audiocapture::Probe()) {
      PrintLine(*rt.stderrStream, "{:<22} {}  {}{}", row.id, row.available ? "可用" : "不可用", row.description,
                row.detail.empty() ? "" : "  " + row.detail);
      any = any || row.available;
      doc.recorders.push_back(std::move(row));
    }
    // When no recorder is available the result is blocked with a diagnostic, even though the
    // listing itself worked.
    if (!any) {
      doc.outcome = "blocked";
      doc.diagnostics.push_back({"audio_recorder_unavailable", "这台机器上还没有可用的录音程序"});
    }
    return WritePlatformResult(ctx, rt, doc);
  });
  return cmd;
}

}  // namespace

std::unique_ptr<cliparse::Command> NewVoiceCommand(CommandRuntime& rt) {
  auto group = std::make_unique<cliparse::Command>("voice", "录制并上传你自己的声音样本");
  group->AddCommand(newVoiceCaptureCommand(rt));
  group->AddCommand(newVoiceDevicesCommand(rt));
  return group;
}

}  // namespace tarvinex::cli
