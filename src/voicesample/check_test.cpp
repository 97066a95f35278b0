// The findings of a check: their order, texts, statuses and advice.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "json/bind.h"
#include "voicesample/check.h"

namespace tarvinex::voicesample {
namespace {

// A measurement that passes every strict requirement; each case below changes one field of it. Its
// numbers print as 12.3 seconds, 0.0% clipping, 31.2 dB and 0.4 MB (394924 / 1048576 ≈ 0.377).
Measurement sample() {
  Measurement m;
  m.method = "tarvinex.voicesample/v1";
  m.durationSeconds = 12.34;
  m.sampleRateHz = 16000;
  m.channels = 1;
  m.bitDepth = 16;
  m.sizeBytes = 394924;
  m.peakDbfs = -3.04;
  m.rmsDbfs = -20;
  m.clippingRatio = 0.00049;
  m.silenceRatio = 0.25;
  m.signalToNoiseDb = 31.25;
  return m;
}

// Declares every requirement, so Check makes all nine findings; 2097152 bytes is exactly 2.0 MB.
Requirements strict() {
  return Requirements{.container = "wav",
                      .sampleRateHz = 16000,
                      .channels = 1,
                      .minDurationSeconds = 5,
                      .maxDurationSeconds = 30,
                      .maxSilenceRatio = 0.4,
                      .maxClippingRatio = 0.001,
                      .minSignalToNoiseDb = 20,
                      .minPeakDbfs = -30,
                      .maxBytes = 2097152};
}

using F = Finding;

constexpr const char* kNotDeclared = "平台未声明这一项，本次不作判定";

TEST(Check, AllPassing) {
  // The container is passed in upper case and still passes, because both sides are lower-cased.
  Report r = Check(sample(), "WAV", strict());
  EXPECT_TRUE(r.passed);
  EXPECT_EQ(r.method, "tarvinex.voicesample/v1");
  const std::vector<F> want = {
      {"container", "文件格式", "passed", "wav", "需要wav", ""},
      {"sampleRate", "采样率", "passed", "16000 Hz", "需要16000 Hz", ""},
      {"channels", "声道", "passed", "单声道", "需要单声道", ""},
      {"duration", "时长", "passed", "12.3 秒", "需要 5–30 秒", ""},
      {"clipping", "过载", "passed", "0.0%", "不能超过 0.1%", ""},
      {"silence", "停顿", "passed", "25.0%", "不能超过 40.0%", ""},
      {"signalToNoise", "环境噪声", "passed", "31.2 dB", "不能低于 20.0 dB", ""},
      {"level", "音量", "passed", "-3.0 dB", "不能低于 -30.0 dB", ""},
      {"size", "文件大小", "passed", "0.4 MB", "不能超过 2.0 MB", ""},
  };
  // Nine findings only because strict also declares the container, rate, channels and size.
  ASSERT_EQ(r.findings.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].check);
    EXPECT_EQ(r.findings[i].check, want[i].check);
    EXPECT_EQ(r.findings[i].label, want[i].label);
    EXPECT_EQ(r.findings[i].status, want[i].status);
    EXPECT_EQ(r.findings[i].actual, want[i].actual);
    EXPECT_EQ(r.findings[i].required, want[i].required);
    EXPECT_EQ(r.findings[i].advice, want[i].advice);
  }
  EXPECT_TRUE(r.FailedFindings().empty());
}

// One change against the passing sample per case, and the one finding it makes or turns.
struct CheckCase {
  // Shown by SCOPED_TRACE when a case fails.
  std::string name;
  // May change the measurement, the container the caller states, or the requirements.
  std::function<void(Measurement&, std::string&, Requirements&)> change;
  // Only this finding is compared field by field; every other finding must pass.
  F want;
};

TEST(Check, OneFindingPerCase) {
  // Cases sit on both sides of each boundary. 4.96 s and 30.04 s print as 5.0 and 30.0 yet fail. A
  // clipping ratio or size equal to its limit passes. A silence ratio of 0.98 picks the microphone
  // advice and 0.97 the pause advice. " WAV" is declared but fails because only its case changes.
  const std::vector<CheckCase> cases = {
      {"other container", [](Measurement&, std::string& c, Requirements&) { c = "MP3"; },
       {"container", "文件格式", "failed", "mp3", "需要wav", "录音没有保存成需要的格式，请重新录一次。"}},
      // Declared only when not blank after trimming, but compared as given.
      {"padded container", [](Measurement&, std::string&, Requirements& r) { r.container = " WAV"; },
       {"container", "文件格式", "failed", "wav", "需要 wav", "录音没有保存成需要的格式，请重新录一次。"}},
      {"other rate", [](Measurement& m, std::string&, Requirements&) { m.sampleRateHz = 44100; },
       {"sampleRate", "采样率", "failed", "44100 Hz", "需要16000 Hz", "录音设备用了别的采样率，请重新录一次。"}},
      {"stereo", [](Measurement& m, std::string&, Requirements&) { m.channels = 2; },
       {"channels", "声道", "failed", "双声道", "需要单声道", "请用单声道录制，双声道会影响复刻效果。"}},
      {"three channels", [](Measurement& m, std::string&, Requirements& r) { m.channels = 3, r.channels = 2; },
       {"channels", "声道", "failed", "3 声道", "需要双声道", "请用单声道录制，双声道会影响复刻效果。"}},
      {"too short", [](Measurement& m, std::string&, Requirements&) { m.durationSeconds = 4.96; },
       {"duration", "时长", "failed", "5.0 秒", "需要 5–30 秒", "录得太短了，把稿子完整读完再停。"}},
      {"too long", [](Measurement& m, std::string&, Requirements&) { m.durationSeconds = 30.04; },
       {"duration", "时长", "failed", "30.0 秒", "需要 5–30 秒", "录得太长了，只读稿子上的内容，读完就停。"}},
      {"no upper duration", [](Measurement& m, std::string&, Requirements& r) { m.durationSeconds = 300, r.maxDurationSeconds = 0; },
       {"duration", "时长", "passed", "300.0 秒", "需要 5–0 秒", ""}},
      {"empty recording", [](Measurement& m, std::string&, Requirements&) { m.durationSeconds = 0; },
       {"duration", "时长", "failed", "0.0 秒", "需要 5–30 秒", "录得太短了，把稿子完整读完再停。"}},
      {"clipping", [](Measurement& m, std::string&, Requirements&) { m.clippingRatio = 0.0123; },
       {"clipping", "过载", "failed", "1.2%", "不能超过 0.1%", "声音爆音了，离麦克风远一点，或把输入音量调小一些。"}},
      {"clipping at the limit", [](Measurement& m, std::string&, Requirements&) { m.clippingRatio = 0.001; },
       {"clipping", "过载", "passed", "0.1%", "不能超过 0.1%", ""}},
      {"no sound", [](Measurement& m, std::string&, Requirements&) { m.silenceRatio = 0.98; },
       {"silence", "停顿", "failed", "98.0%", "不能超过 40.0%",
        "没有采到声音。检查麦克风是不是被静音了，系统里选的输入设备对不对，然后重录一次。"}},
      {"too many pauses", [](Measurement& m, std::string&, Requirements&) { m.silenceRatio = 0.97; },
       {"silence", "停顿", "failed", "97.0%", "不能超过 40.0%", "空白太多了，读得连贯一些，中间少停顿。"}},
      {"noisy", [](Measurement& m, std::string&, Requirements&) { m.signalToNoiseDb = 12.35; },
       {"signalToNoise", "环境噪声", "failed", "12.3 dB", "不能低于 20.0 dB",
        "背景太吵了，换个安静的地方，关掉风扇、空调和窗边的声音。"}},
      {"noise not measurable", [](Measurement& m, std::string&, Requirements&) { m.signalToNoiseDb.reset(); },
       {"signalToNoise", "环境噪声", "undetermined", "这段录音从头到尾都有声音，测不出背景噪声，本次不作判定",
        "不能低于 20.0 dB", ""}},
      {"noise limit not declared",
       [](Measurement& m, std::string&, Requirements& r) { m.signalToNoiseDb.reset(), r.minSignalToNoiseDb.reset(); },
       {"signalToNoise", "环境噪声", "not-declared", "", kNotDeclared, ""}},
      {"quiet", [](Measurement& m, std::string&, Requirements&) { m.peakDbfs = -120; },
       {"level", "音量", "failed", "-120.0 dB", "不能低于 -30.0 dB", "声音太小了，离麦克风近一点，或把输入音量调大一些。"}},
      {"too big", [](Measurement& m, std::string&, Requirements&) { m.sizeBytes = 2202010; },
       {"size", "文件大小", "failed", "2.1 MB", "不能超过 2.0 MB", "录音文件超出上限，缩短录音时长后重录。"}},
      {"size at the limit", [](Measurement& m, std::string&, Requirements&) { m.sizeBytes = 2097152; },
       {"size", "文件大小", "passed", "2.0 MB", "不能超过 2.0 MB", ""}},
  };
  // Each case starts from fresh copies, so no change leaks into the next case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Measurement m = sample();
    std::string container = "wav";
    Requirements req = strict();
    c.change(m, container, req);
    Report r = Check(m, container, req);
    // No case removes a requirement that makes a finding, so the count stays at nine.
    ASSERT_EQ(r.findings.size(), 9u);
    // The last finding with the wanted check wins; check names are unique within a report.
    const F* got = nullptr;
    for (const F& f : r.findings) {
      if (f.check == c.want.check) got = &f;
    }
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->label, c.want.label);
    EXPECT_EQ(got->status, c.want.status);
    EXPECT_EQ(got->actual, c.want.actual);
    EXPECT_EQ(got->required, c.want.required);
    EXPECT_EQ(got->advice, c.want.advice);
    // Undetermined and not-declared are not failures, so those cases expect the report to pass.
    const bool failed = c.want.status == "failed";
    EXPECT_EQ(r.passed, !failed);
    ASSERT_EQ(r.FailedFindings().size(), failed ? 1u : 0u);
    // The rest still pass.
    for (const F& f : r.findings) {
      // Shows the change turned one finding only; addresses are compared to skip the one under
      // test.
      if (&f != got) {
        EXPECT_EQ(f.status, "passed") << f.check;
      }
    }
  }
}

// Nothing declared: the three equality findings and the size finding are not made, the four
// limits are not declared, and the check can still pass.
TEST(Check, NothingDeclared) {
  Measurement m = sample();
  // " \t" is blank, so no container finding is made, and rate, channels and size stay 0. With a
  // maximum duration of 0 only the 1 s minimum applies, which 12.34 s passes.
  Report r = Check(m, "wav", Requirements{.container = " \t", .minDurationSeconds = 1});
  EXPECT_TRUE(r.passed);
  std::vector<std::string> checks, statuses;
  for (const F& f : r.findings) {
    checks.push_back(f.check);
    statuses.push_back(f.status);
    if (f.status == "not-declared") {
      EXPECT_EQ(f.required, kNotDeclared);
      EXPECT_EQ(f.advice, "");
    }
  }
  // Duration is always made, and the four limit findings follow it even when none is declared.
  EXPECT_EQ(checks, (std::vector<std::string>{"duration", "clipping", "silence", "signalToNoise", "level"}));
  EXPECT_EQ(statuses, (std::vector<std::string>{"passed", "not-declared", "not-declared", "not-declared", "not-declared"}));
  // Not-declared findings still show the measured value when there is one; index 1 is clipping, 3
  // signal-to-noise and 4 level.
  EXPECT_EQ(r.findings[1].actual, "0.0%");
  EXPECT_EQ(r.findings[3].actual, "31.2 dB");
  EXPECT_EQ(r.findings[4].actual, "-3.0 dB");
}

// With no measured noise and no noise limit, the signal-to-noise finding has an empty actual. The
// expected JSON shows that empty actual, every empty advice and the measurement's absent
// signalToNoiseDb all left out.
TEST(Check, ReportJSON) {
  Measurement m = sample();
  m.signalToNoiseDb.reset();
  // A minimum of 20 s fails the 12.34 s sample, so passed is false; the default empty container
  // declares nothing.
  Requirements req{.minDurationSeconds = 20, .maxDurationSeconds = 30, .minPeakDbfs = -30};
  auto doc = json::Marshal(Check(m, "wav", req));
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(*doc,
            R"({"method":"tarvinex.voicesample/v1","passed":false,"measurement":{"method":"tarvinex.voicesample/v1",)"
            R"("durationSeconds":12.34,"sampleRateHz":16000,"channels":1,"bitDepth":16,"sizeBytes":394924,)"
            R"("peakDbfs":-3.04,"rmsDbfs":-20,"clippingRatio":0.00049,"silenceRatio":0.25,)"
            R"("leadingSilenceSeconds":0,"trailingSilenceSeconds":0},"findings":[)"
            R"({"check":"duration","label":"时长","status":"failed","actual":"12.3 秒","required":"需要 20–30 秒",)"
            R"("advice":"录得太短了，把稿子完整读完再停。"},)"
            R"({"check":"clipping","label":"过载","status":"not-declared","actual":"0.0%","required":"平台未声明这一项，本次不作判定"},)"
            R"({"check":"silence","label":"停顿","status":"not-declared","actual":"25.0%","required":"平台未声明这一项，本次不作判定"},)"
            R"({"check":"signalToNoise","label":"环境噪声","status":"not-declared","required":"平台未声明这一项，本次不作判定"},)"
            R"({"check":"level","label":"音量","status":"passed","actual":"-3.0 dB","required":"不能低于 -30.0 dB"}]})");
}

}  // namespace
}  // namespace tarvinex::voicesample
