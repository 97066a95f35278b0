/*
 * Judges a Measurement against a tier's Requirements and returns a Report whose findings come in a
 * fixed order. Container, sample rate and channels are checked only when declared. Duration,
 * clipping, silence, signal-to-noise and level are always checked, and size only when declared.
 * Each finding starts from finding with empty status and advice. judge or a bound helper then sets
 * its status and adds advice only on failure. The report passes when no finding is failed;
 * not-declared and undetermined findings do not block it.
 */
#include "voicesample/check.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tarvinex::voicesample {

namespace {

// Put in required when the tier declares no limit, so the finding says why it was not judged.
constexpr std::string_view kNotDeclaredText = "平台未声明这一项，本次不作判定";
// Put in actual when a noise limit exists but the measurement carries no signal-to-noise value.
constexpr std::string_view kNoNoiseText = "这段录音从头到尾都有声音，测不出背景噪声，本次不作判定";
// Bytes per MB (2^20): a limit of 2097152 bytes prints as 2.0 MB.
constexpr double kMegabyte = 1048576;

// Equality checks compare these labels, so both sides go through this function: 1 and 2 get words,
// and 3 gives "3 声道".
std::string channelLabel(int64_t n) {
  if (n == 1) return "单声道";
  if (n == 2) return "双声道";
  return fmt::format("{} 声道", n);
}

// Display only; limits are compared on the raw ratio, so 0.00049 prints as 0.0% while the
// comparison still uses 0.00049.
std::string percentValue(double ratio) { return fmt::format("{:.1f}%", ratio * 100); }
std::string decibelValue(double db) { return fmt::format("{:.1f} dB", db); }

// Status and advice start empty; each caller sets status through judge or directly.
Finding finding(std::string_view check, std::string_view label, std::string actual, std::string required) {
  return Finding{std::string(check), std::string(label), "", std::move(actual), std::move(required), ""};
}

// A passing finding keeps empty advice, which the JSON then leaves out.
void judge(Finding& f, bool failed, std::string_view advice) {
  f.status = failed ? kFailed : kPassed;
  if (failed) f.advice = advice;
}

// The prefix goes only on the shown text; actual is compared with the unprefixed required, so
// "wav" against "wav" passes.
Finding equalityFinding(std::string_view check, std::string_view label, std::string actual, std::string required,
                        std::string_view advice) {
  Finding f = finding(check, label, std::move(actual), "需要" + required);
  judge(f, f.actual != required, advice);
  return f;
}

using Format = std::string (*)(double);

// Without a limit the value is still shown, but status is not-declared and no advice is set. With
// a limit, only a value strictly above it fails: 0.001 against 0.001 passes.
Finding upperBoundFinding(std::string_view check, std::string_view label, double value, std::optional<double> limit,
                          Format format, std::string_view advice) {
  if (!limit) {
    Finding f = finding(check, label, format(value), std::string(kNotDeclaredText));
    f.status = kNotDeclared;
    return f;
  }
  Finding f = finding(check, label, format(value), "不能超过 " + format(*limit));
  judge(f, value > *limit, advice);
  return f;
}

// Mirror of the upper bound: only a value strictly below the limit fails.
Finding lowerBoundFinding(std::string_view check, std::string_view label, double value, std::optional<double> limit,
                          Format format, std::string_view advice) {
  if (!limit) {
    Finding f = finding(check, label, format(value), std::string(kNotDeclaredText));
    f.status = kNotDeclared;
    return f;
  }
  Finding f = finding(check, label, format(value), "不能低于 " + format(*limit));
  judge(f, value < *limit, advice);
  return f;
}

// The missing limit is tested first, so a tier with no limit gives not-declared even when nothing
// was measured, and actual is then empty. A limit with no value gives undetermined, which does not
// fail the report.
Finding optionalLowerBoundFinding(std::string_view check, std::string_view label, std::optional<double> value,
                                  std::optional<double> limit, std::string_view advice) {
  if (!limit) {
    Finding f = finding(check, label, value ? decibelValue(*value) : "", std::string(kNotDeclaredText));
    f.status = kNotDeclared;
    return f;
  }
  if (!value) {
    Finding f = finding(check, label, std::string(kNoNoiseText), "不能低于 " + decibelValue(*limit));
    f.status = kUndetermined;
    return f;
  }
  return lowerBoundFinding(check, label, *value, limit, decibelValue, advice);
}

}  // namespace

TX_JSON_DEFINE(Finding);
TX_JSON_DEFINE(Report);

// Returns copies, so the result stays valid after the report changes.
std::vector<Finding> Report::FailedFindings() const {
  std::vector<Finding> out;
  for (const Finding& f : findings) {
    if (f.status == kFailed) out.push_back(f);
  }
  return out;
}

Report Check(const Measurement& m, std::string_view container, const Requirements& req) {
  Report r;
  r.method = m.method;
  r.measurement = m;
  auto& out = r.findings;
  // Blank declares nothing. A padded value such as " WAV" is not blank and is lowered but not
  // trimmed, so it never matches.
  if (!base::IsBlank(req.container)) {
    out.push_back(equalityFinding("container", "文件格式", base::ToLowerASCII(container),
                                  base::ToLowerASCII(req.container), "录音没有保存成需要的格式，请重新录一次。"));
  }
  if (req.sampleRateHz > 0) {
    out.push_back(equalityFinding("sampleRate", "采样率", fmt::format("{} Hz", m.sampleRateHz),
                                  fmt::format("{} Hz", req.sampleRateHz), "录音设备用了别的采样率，请重新录一次。"));
  }
  if (req.channels > 0) {
    out.push_back(equalityFinding("channels", "声道", channelLabel(m.channels), channelLabel(req.channels),
                                  "请用单声道录制，双声道会影响复刻效果。"));
  }

  // Made whatever the tier declares. Both bounds print with no decimals, so a maximum of 0 shows
  // as "5–0" even though it means no upper limit.
  Finding duration = finding("duration", "时长", fmt::format("{:.1f} 秒", m.durationSeconds),
                             fmt::format("需要 {:.0f}–{:.0f} 秒", req.minDurationSeconds, req.maxDurationSeconds));
  // Judged on the raw seconds: 4.96 prints as 5.0 but fails a minimum of 5. A minimum of 0 can
  // never fail.
  if (m.durationSeconds < req.minDurationSeconds) {
    judge(duration, true, "录得太短了，把稿子完整读完再停。");
  } else if (req.maxDurationSeconds > 0 && m.durationSeconds > req.maxDurationSeconds) {
    judge(duration, true, "录得太长了，只读稿子上的内容，读完就停。");
  } else {
    judge(duration, false, "");
  }
  out.push_back(std::move(duration));

  out.push_back(upperBoundFinding("clipping", "过载", m.clippingRatio, req.maxClippingRatio, percentValue,
                                  "声音爆音了，离麦克风远一点，或把输入音量调小一些。"));
  // The advice is picked by value before judging. At 0.98 or more it points at a muted or wrong
  // microphone, and it is kept only if the ratio exceeds the limit.
  out.push_back(upperBoundFinding("silence", "停顿", m.silenceRatio, req.maxSilenceRatio, percentValue,
                                  m.silenceRatio >= 0.98
                                      ? "没有采到声音。检查麦克风是不是被静音了，系统里选的输入设备对不对，然后重录一次。"
                                      : "空白太多了，读得连贯一些，中间少停顿。"));
  out.push_back(optionalLowerBoundFinding("signalToNoise", "环境噪声", m.signalToNoiseDb, req.minSignalToNoiseDb,
                                          "背景太吵了，换个安静的地方，关掉风扇、空调和窗边的声音。"));
  out.push_back(lowerBoundFinding("level", "音量", m.peakDbfs, req.minPeakDbfs, decibelValue,
                                  "声音太小了，离麦克风近一点，或把输入音量调大一些。"));
  // Compared in bytes, so a size equal to the limit passes.
  if (req.maxBytes > 0) {
    Finding size = finding("size", "文件大小", fmt::format("{:.1f} MB", static_cast<double>(m.sizeBytes) / kMegabyte),
                           fmt::format("不能超过 {:.1f} MB", static_cast<double>(req.maxBytes) / kMegabyte));
    judge(size, m.sizeBytes > req.maxBytes, "录音文件超出上限，缩短录音时长后重录。");
    out.push_back(std::move(size));
  }
  r.passed = r.FailedFindings().empty();
  return r;
}

}  // namespace tarvinex::voicesample
