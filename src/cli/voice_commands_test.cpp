// The voice commands up to the upload: recorders listed, refusals before any recording, consent
// answers, and every ending of a capture that never reaches object storage, with stand-in
// recorders that copy a prepared take.

#include <sys/stat.h>
#include <unistd.h>

#include "base/text.h"
#include "cli/voice_commands_testing.h"
#include "testsupport/tools.h"

namespace tarvinex::cli::testing {
namespace {

using Piece = TypedInput::Piece;

// The cases run in order on one fixture and no install is undone, so the third case still has
// arecord from the second; with ffmpeg and sox added, all three are available.
TEST_F(VoiceCommands, Devices) {
  struct Case {
    std::vector<std::string> installed;
    int code;
    // The three availability flags joined by spaces in list order: ffmpeg-alsa, arecord, sox. This
    // matches the concatenation checked below.
    std::string available;  // of ffmpeg-alsa, arecord, sox
    // The expected standard error, one padded row per recorder. A row ends with the
    // missing-program detail only when that recorder is unavailable.
    std::string lines;
  };
  const Case cases[] = {
      {{},
       2,
       "false false false",
       "ffmpeg-alsa            不可用  ffmpeg，ALSA 输入  未安装 ffmpeg\n"
       "arecord                不可用  ALSA arecord  未安装 arecord\n"
       "sox                    不可用  SoX 默认输入设备  未安装 sox\n"},
      {{"arecord"},
       0,
       "false true false",
       "ffmpeg-alsa            不可用  ffmpeg，ALSA 输入  未安装 ffmpeg\n"
       "arecord                可用  ALSA arecord\n"
       "sox                    不可用  SoX 默认输入设备  未安装 sox\n"},
      {{"ffmpeg", "sox"},
       0,
       "true true true",
       "ffmpeg-alsa            可用  ffmpeg，ALSA 输入\n"
       "arecord                可用  ALSA arecord\n"
       "sox                    可用  SoX 默认输入设备\n"},
  };
  for (const auto& c : cases) {
    // The ffmpeg-alsa row depends on a program named ffmpeg, so installing "ffmpeg" is what turns
    // it available.
    for (const auto& p : c.installed) InstallRecorder(p);
    SCOPED_TRACE(c.available);
    Ran r = Run({"devices"});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.At("action"), "voice.devices");
    EXPECT_EQ(r.At("recorders.0.available") + " " + r.At("recorders.1.available") + " " + r.At("recorders.2.available"),
              c.available);
    // Only three recorders are reported, so a fourth index reads as "<absent>".
    EXPECT_EQ(r.At("recorders.3"), "<absent>");
    EXPECT_EQ(r.err, c.lines);
    // Exit code 2 goes with a blocked outcome and one diagnostic; exit code 0 goes with a passed
    // outcome and an empty diagnostics array.
    if (c.code == 2) {
      EXPECT_EQ(r.At("outcome"), "blocked");
      EXPECT_EQ(r.Diagnostic(), "audio_recorder_unavailable: 这台机器上还没有可用的录音程序");
      EXPECT_EQ(r.At("recorders.0"),
                R"({"id":"ffmpeg-alsa","program":"ffmpeg","description":"ffmpeg，ALSA 输入","available":false,"detail":"未安装 ffmpeg"})");
    } else {
      EXPECT_EQ(r.At("outcome"), "passed");
      EXPECT_EQ(r.At("diagnostics"), "[]");
      EXPECT_EQ(r.At("recorders.1"),
                R"({"id":"arecord","program":"arecord","description":"ALSA arecord","available":true})");
    }
    // Listing devices sends nothing to the fake media service.
    EXPECT_TRUE(fake_.Log().empty());
  }
}

// Funding-mode values must match exactly, so a wrong case or a leading space is invalid. These are
// refused before the catalog is fetched (sends false); tier problems are found only after one
// fetch. In every case the consent "yes" is never read.
TEST_F(VoiceCommands, RefusedBeforeAnyQuestion) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string diagnostic;
    bool sends;  // the catalog is fetched
  };
  const Case cases[] = {
      {{"--funding-mode", "Platform_Points"}, 3,
       "media_funding_mode_invalid: --funding-mode 只接受 platform_points 或 user_connection", false},
      {{"--funding-mode", " platform_points"}, 3,
       "media_funding_mode_invalid: --funding-mode 只接受 platform_points 或 user_connection", false},
      {{"--funding-mode", "user_connection"}, 3,
       "media_funding_mode_not_served_by_platform_plane: 声音资产由平台保管，这条链只走曜禾点付费", false},
      {{"--tier", "nope"}, 3, "media_tier_unknown: 没有 nope 这一档；当前可用：speech.hd、voice-clone-default", true},
      {{"--tier", "voice-clone-off"}, 2, "voice_tier_disabled: 声音复刻档位 voice-clone-off 现在不可用：maintenance",
       true},
      {{"--tier", "speech.hd"}, 2, "voice_enrollment_missing: 没有拿到 speech.hd 的录制要求", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.back());
    // The fake's request log grows across cases, so each case checks only how much it grew.
    const size_t before = fake_.Log().size();
    std::vector<std::string> args = {"capture", "--accept-consent"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Ran r = Run(args, {{"yes\n"}});
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.Diagnostic(), c.diagnostic);
    EXPECT_EQ(r.At("voice"), "<absent>");
    // Standard error holds only the diagnostic message and a newline, which shows no prompt was
    // printed.
    EXPECT_EQ(r.err, r.At("diagnostics.0.message") + "\n");
    EXPECT_EQ(fake_.Log().size(), before + (c.sends ? 1 : 0));
  }
  // Every case stops before recording, so the capture directory is never created.
  EXPECT_FALSE(fs::exists(CaptureDir()));
}

// A line that is read and is not yes counts as a refusal, even an empty line. Input that ends with
// nothing but spaces counts as unread. An unterminated "yes" still confirms.
TEST_F(VoiceCommands, ConsentAnswers) {
  const std::string refused = "voice_consent_not_confirmed: 没有确认授权说明，不会开始录音。";
  const std::string unread = "voice_consent_not_confirmed: 没有读到确认。在非交互环境下请加 --accept-consent 明确确认。";
  struct Case {
    std::string input;
    int code;
    std::string diagnostic;  // empty: cancelled at the start prompt
  };
  const Case cases[] = {
      {"YES\nq\n", 0, ""},
      {" yes \nQ\n", 0, ""},
      // Confirmed; the end of input at the start prompt starts a recording, and no recorder is
      // installed.
      {"yes", 2, "audio_recorder_unavailable: 没有找到可用的录音程序，安装其中一个后再试：ffmpeg、arecord、sox"},
      {"no\n", 3, refused},
      {"\n", 3, refused},
      {"", 3, unread},
      {"  ", 3, unread},
  };
  // The catalog pads the consent text with spaces. Both the digest and requirements.consentText
  // match the unpadded kConsentText, written here without a newline.
  const std::string consentFile = (dir_.Path() / "consent.txt").string();
  std::ofstream(consentFile) << kConsentText;
  const std::string digest = testsupport::Sha256sum(consentFile);
  for (const auto& c : cases) {
    SCOPED_TRACE(base::Quote(c.input));
    Ran r = Run({"capture"}, {{c.input}});
    EXPECT_EQ(r.code, c.code);
    // No --tier is given, so the default voice tier is used.
    EXPECT_EQ(r.At("voice.tier"), "voice-clone-default");
    EXPECT_EQ(r.At("voice.consentDigest"), digest);
    EXPECT_EQ(r.At("voice.requirements.consentText"), kConsentText);
    EXPECT_EQ(r.At("voice.requirements.container"), "wav");
    // sampleRemoved is true even on the runs that never recorded.
    EXPECT_EQ(r.At("voice.sampleRemoved"), "true");
    EXPECT_TRUE(r.err.starts_with("录制声音样本前，请先阅读并确认下面这段说明：\n\n" + std::string(kConsentText) +
                                  "\n\n确认请输入 yes，输入其它内容或直接回车将退出：\n"))
        << r.err;
    // A refusal records no confirmation time and no attempts, and never prints the reading script.
    if (c.code == 3) {
      EXPECT_EQ(r.At("outcome"), "invalid");
      EXPECT_EQ(r.Diagnostic(), c.diagnostic);
      EXPECT_EQ(r.At("voice.consentConfirmedAt"), "<absent>");
      EXPECT_EQ(r.At("voice.attempts"), "<absent>");
      EXPECT_FALSE(r.Printed("请朗读"));
      continue;
    }
    EXPECT_NE(r.At("voice.consentConfirmedAt"), "<absent>");
    if (c.diagnostic.empty()) {
      EXPECT_EQ(r.At("outcome"), "passed");
      EXPECT_EQ(r.At("diagnostics"), "[]");
      EXPECT_EQ(r.At("voice.attempts"), "<absent>");
      // The catalog gives three paragraphs, but the middle " " one is dropped, so two indented
      // lines are printed. The 2–30 seconds comes from durationSeconds min 2 and max 30.
      EXPECT_TRUE(r.err.ends_with(
          "\n请朗读下面这段文字（2–30 秒）：\n\n  今天天气很好。\n  我们去公园散步吧。\n"
          "\n准备好后按回车开始录音，输入 q 后回车退出：\n已取消，没有保存任何录音。\n"))
          << r.err;
    } else {
      EXPECT_EQ(r.Diagnostic(), c.diagnostic);
      // The unterminated "yes" confirms, then end of input at the start prompt starts attempt 1.
      // That attempt fails without a recorder, so one attempt is counted.
      EXPECT_EQ(r.At("voice.attempts"), "1");
    }
  }
  // The flag confirms without reading a line: the "q" goes to the start prompt.
  Ran accepted = Run({"capture", "--accept-consent"}, {{"q\n"}});
  // Cancelling at the start prompt is a success (code 0).
  EXPECT_EQ(accepted.code, 0);
  EXPECT_TRUE(accepted.err.starts_with("录制声音样本前，请先阅读并确认下面这段说明：\n\n" + std::string(kConsentText) +
                                       "\n已通过 --accept-consent 确认。\n\n请朗读"))
      << accepted.err;
  EXPECT_TRUE(accepted.Printed("已取消，没有保存任何录音。"));
}

// Every ending of a live recording before the upload, each from its typed input.
TEST_F(VoiceCommands, LiveEndings) {
  const std::string good = Wav("good.wav", "3");
  // At one second, this take is below the enrolment block's two-second minimum.
  const std::string shortTake = Wav("short.wav", "1");
  // The same three-second tone as the good take, but at volume 0.
  const std::string silent = Wav("silent.wav", "3", "0");
  // What ffmpeg leaves when stopped before any sound: a header with a LIST chunk, 78 bytes.
  const std::string ffmpegEmpty = (dir_.Path() / "ffmpeg-empty.wav").string();
  // Made by the real ffmpeg, so the fixture is the header a stopped ffmpeg really leaves behind.
  auto made = base::RunProcess(base::Context::Background(),
                               {.path = "/usr/bin/ffmpeg",
                                .argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                         "anullsrc=r=16000:cl=mono", "-t", "0", "-ac", "1", "-ar", "16000", "-acodec",
                                         "pcm_s16le", "-f", "wav", "-y", ffmpegEmpty}});
  ASSERT_TRUE(made && made->FailureText().empty());
  // Guards the fixture's premise: if the size differs, the case below would no longer test that
  // header.
  ASSERT_EQ(fs::file_size(ffmpegEmpty), 78u);
  const std::string notWav = (dir_.Path() / "zeros.wav").string();
  // 1044 zero bytes with no RIFF header: it should be refused as an unsupported format with code
  // 3, not as undecodable.
  std::ofstream(notWav) << std::string(1044, '\0');
  // RIFF/WAVE whose format chunk is cut short.
  const std::string broken = (dir_.Path() / "broken.wav").string();
  // The explicit length of 24 keeps the embedded NUL bytes in the string, and binary mode writes
  // them unchanged.
  std::ofstream(broken, std::ios::binary) << std::string("RIFF\x24\0\0\0WAVEfmt \x04\0\0\0\x01\0\x01\0", 24)
                                          << std::string(60, '\x10');

  // More than any sample is read back (sparse, so the stand-in's copy is quick).
  const std::string huge = (dir_.Path() / "huge.wav").string();
  { std::ofstream(huge) << "RIFF"; }
  // 64 << 20 is 67,108,864, so the file is 67,108,865 bytes. Resizing after "RIFF" leaves a sparse
  // tail.
  fs::resize_file(huge, (64 << 20) + 1);

  struct Case {
    std::string name;
    std::string recorder = "arecord";
    // Takes are numbered from attempt 1, matching the sample-k.wav name the recorder is told to
    // write.
    std::vector<std::string> takes;  // by attempt; empty: the recorder writes nothing
    std::vector<std::string> flags;
    std::vector<Piece> input;
    int code;
    std::string attempts;
    // Matched as a prefix. It also decides whether a quality report must be present.
    std::string diagnostic;  // code: message prefix
    std::vector<std::string> printed;
    std::vector<std::string> notPrinted;
  };
  const std::string quality = "voice_sample_quality_rejected: ";
  // "yes\n\n" confirms consent and presses Enter at the start prompt. StopWhenRecording(k) waits
  // for attempt k's ready marker before sending Enter to stop. In the first case, the next "\n"
  // answers the retry question and the one after starts attempt 2.
  std::vector<Case> cases = {
      {.name = "rejected twice, Enter then n",
       .takes = {shortTake, silent},
       .input = {{"yes\n\n"}, StopWhenRecording(1), {"\n"}, {"\n"}, StopWhenRecording(2), {"n\n"}},
       .code = 1,
       .attempts = "2",
       .diagnostic = quality,
       .printed = {"\n这段录音还不能用：\n", "\n再录一次？按回车重录，输入 n 后回车结束：\n", "这次先到这里，随时可以重新运行再录。\n"}},
      {.name = "rejected, end of input at the retry question",
       .takes = {shortTake},
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality,
       .printed = {"再录一次？"}},
      {.name = "max attempts 1",
       .takes = {shortTake},
       .flags = {"--max-attempts", "1"},
       .input = {{"yes\n\n"}, StopWhenRecording(1), {"\n"}},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality,
       .notPrinted = {"再录一次？"}},
      {.name = "max attempts 0",
       .takes = {shortTake},
       .flags = {"--max-attempts", "0"},
       .input = {{"yes\n\n"}, StopWhenRecording(1), {"\n"}},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality,
       .notPrinted = {"再录一次？"}},
      {.name = "max attempts -2",
       .takes = {shortTake},
       .flags = {"--max-attempts", "-2"},
       .input = {{"yes\n\n"}, StopWhenRecording(1), {"\n"}},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality,
       .notPrinted = {"再录一次？"}},
      {.name = "q at the second start prompt",
       .takes = {shortTake},
       .input = {{"yes\n\n"}, StopWhenRecording(1), {"\nQ\n"}},
       .code = 0,
       .attempts = "1",
       .printed = {"已取消，没有保存任何录音。\n"}},
      {.name = "end of input while recording",
       .takes = {silent},
       .flags = {"--max-attempts", "1"},
       .input = {{"yes\n\n"}, StopWhenRecording(1, "")},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality,
       .printed = {"正在录音…（ALSA arecord）读完后按回车结束。\n输入已结束，正在收尾。\n"}},
      {.name = "ffmpeg's empty recording fails the duration",
       .recorder = "ffmpeg",
       .takes = {ffmpegEmpty},
       .flags = {"--max-attempts", "1"},
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 1,
       .attempts = "1",
       .diagnostic = quality + "时长（现在 0.0 秒",
       .printed = {"正在录音…（ffmpeg，ALSA 输入）"}},
      {.name = "not a WAV",
       .takes = {notWav},
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 3,
       .attempts = "1",
       .diagnostic = "voice_sample_format_unsupported: 这个文件不是录音需要的格式，本机检查只支持 WAV"},
      {.name = "undecodable",
       .takes = {broken},
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 2,
       .attempts = "1",
       .diagnostic = "voice_sample_undecodable: 这段录音读不出来："},
      {.name = "too large to read back",
       .takes = {huge},
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 2,
       .attempts = "1",
       .diagnostic = "voice_sample_unreadable: 刚录好的文件读不出来"},
      {.name = "the recorder writes nothing",
       .input = {{"yes\n\n"}, StopWhenRecording(1)},
       .code = 2,
       .attempts = "1",
       .diagnostic = "audio_recording_empty: 没有录到声音。检查麦克风是否插好、是否被静音，或者是否被其它程序占用。（录音程序返回 1）"},
      {.name = "unknown recorder",
       .flags = {"--recorder", "tape"},
       .input = {{"yes\n\n"}},
       .code = 3,
       .attempts = "1",
       .diagnostic = "audio_recorder_unknown: 没有这个录音后端：tape"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes old ready markers; otherwise a marker from an earlier case would open a gate before
    // the new recorder started.
    ResetStandIns();
    for (size_t i = 0; i < c.takes.size(); ++i) Take(static_cast<int>(i) + 1, c.takes[i]);
    // For "the recorder writes nothing", arecord still runs but has no take to copy. For "unknown
    // recorder", arecord is installed but --recorder names tape.
    InstallRecorder(c.recorder);
    std::vector<std::string> args = {"capture"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.At("voice.attempts"), c.attempts);
    // Every ending removes the sample and retains no path to it.
    EXPECT_EQ(r.At("voice.sampleRemoved"), "true");
    EXPECT_EQ(r.At("voice.retainedSamplePath"), "<absent>");
    EXPECT_NE(r.At("voice.consentConfirmedAt"), "<absent>");
    if (c.diagnostic.empty()) {
      EXPECT_EQ(r.At("diagnostics"), "[]");
    } else {
      EXPECT_TRUE(r.Diagnostic().starts_with(c.diagnostic)) << r.Diagnostic();
    }
    // A quality report is present exactly when the diagnostic is a quality rejection. In the table
    // that is every code-1 case, which is why passed reads "false" only for them.
    EXPECT_EQ(r.At("voice.quality") != "<absent>", c.diagnostic.starts_with(quality));
    EXPECT_EQ(r.At("voice.quality.passed"), c.code == 1 ? "false" : "<absent>");
    // No ending leaves a file in the capture directory.
    EXPECT_EQ(testsupport::Listing(CaptureDir()), std::vector<std::string>{});
    for (const auto& p : c.printed) EXPECT_TRUE(r.Printed(p)) << p << "\n" << r.err;
    for (const auto& p : c.notPrinted) EXPECT_FALSE(r.Printed(p)) << p;
    if (c.recorder == "ffmpeg") {
      EXPECT_EQ(audiocapture::Lines(Log("ffmpeg", "input")), std::vector<std::string>{"q"});
    }
    // No case gets as far as asking for an upload slot.
    EXPECT_TRUE(fake_.Requests("/v1/media/uploads").empty());
  }
}

TEST_F(VoiceCommands, WhatTheRecorderGets) {
  Take(1, Wav("short.wav", "1"));
  InstallRecorder("arecord");
  // With --max-attempts 1, the one-second take ends the run with code 1 and no retry question.
  Ran r = Run({"capture", "--max-attempts", "1", "--input-device", "hw:1,0"}, {{"yes\n\n"}, StopWhenRecording(1)});
  EXPECT_EQ(r.code, 1) << r.err;
  const std::string out = CaptureDir() + "/sample-1.wav";
  EXPECT_EQ(audiocapture::Lines(Log("arecord", "argv")),
            (std::vector<std::string>{"-q", "-t", "wav", "-f", "S16_LE", "-c", "1", "-r", "16000", "-D", "hw:1,0", out}));
  // Never the terminal the answers come from.
  EXPECT_EQ(audiocapture::Lines(Log("arecord", "stdin")), std::vector<std::string>{"/dev/null"});
  // arecord is stopped by exactly one INT signal.
  EXPECT_EQ(audiocapture::Lines(Log("arecord", "signals")), std::vector<std::string>{"INT"});
  struct stat st {};
  ASSERT_EQ(::stat(CaptureDir().c_str(), &st), 0);
  // Only the owner may read, write or enter the capture directory.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The failed findings, each with its advice, and the summary naming the same ones.
  EXPECT_TRUE(r.Printed("  · 时长：现在是 1.0 秒，")) << r.err;
  // The findings are summarized in one diagnostic; there is no second entry.
  EXPECT_EQ(r.At("diagnostics.1"), "<absent>");
  EXPECT_EQ(r.At("voice.quality.measurement.sampleRateHz"), "16000");
}

TEST_F(VoiceCommands, CallersSample) {
  const std::string shortTake = Wav("short.wav", "1");
  const std::string text = (dir_.Path() / "notes.txt").string();
  std::ofstream(text) << "not a recording\n";
  const std::string fifo = (dir_.Path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Bigger than any sample is read: a sparse file.
  const std::string huge = (dir_.Path() / "huge.wav").string();
  { std::ofstream(huge) << "RIFF"; }
  fs::resize_file(huge, (64 << 20) + 1);
  const std::string quality = "voice_sample_quality_rejected: ";

  struct Case {
    std::string name;
    std::string sample;
    bool accept;
    std::vector<Piece> input;
    int code;
    std::string attempts;
    std::string diagnostic;
    bool asked;
  };
  // Each unreadable path ends with code 3 and names the path. With --accept-consent, a rejected
  // sample gets no retry question. Without it, "yes\n" confirms and "n\n" declines the retry.
  const Case cases[] = {
      {"not RIFF", text, true, {}, 3, "1", "voice_sample_format_unsupported: 这个文件不是录音需要的格式，本机检查只支持 WAV", false},
      {"a FIFO", fifo, true, {}, 3, "1", "voice_sample_unreadable: 读不到这个音频文件：" + fifo, false},
      {"/dev/zero", "/dev/zero", true, {}, 3, "1", "voice_sample_unreadable: 读不到这个音频文件：/dev/zero", false},
      {"a directory", dir_.Path().string(), true, {}, 3, "1",
       "voice_sample_unreadable: 读不到这个音频文件：" + dir_.Path().string(), false},
      {"missing", text + ".gone", true, {}, 3, "1", "voice_sample_unreadable: 读不到这个音频文件：" + text + ".gone", false},
      {"over the cap", huge, true, {}, 3, "1", "voice_sample_unreadable: 读不到这个音频文件：" + huge, false},
      {"rejected, consent flag: no question", shortTake, true, {}, 1, "1", quality, false},
      {"rejected, n", shortTake, false, {{"yes\nn\n"}}, 1, "1", quality, true},
      // Attempt 2 records live, and no recorder is installed.
      {"rejected, Enter", shortTake, false, {{"yes\n\n\n"}}, 2, "2", "audio_recorder_unavailable: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"capture", "--sample", c.sample};
    if (c.accept) args.push_back("--accept-consent");
    Ran r = Run(args, c.input);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.At("voice.attempts"), c.attempts);
    EXPECT_TRUE(r.Diagnostic().starts_with(c.diagnostic)) << r.Diagnostic();
    EXPECT_EQ(r.At("voice.sampleRemoved"), "true");
    EXPECT_EQ(r.Printed("再录一次？"), c.asked);
    // The reading script is printed only when a live attempt starts.
    EXPECT_EQ(r.Printed("请朗读"), c.attempts == "2");
  }
  // The caller's files are never deleted.
  EXPECT_TRUE(fs::exists(shortTake));
  EXPECT_TRUE(fs::exists(text));
  EXPECT_TRUE(fs::exists(fifo));
  EXPECT_TRUE(fake_.Requests("/v1/media/uploads").empty());
}

TEST_F(VoiceCommands, RecordingDirectory) {
  // A file where the artifact directory should be.
  const std::string file = (dir_.Path() / "plain").string();
  std::ofstream(file) << "x";
  // A plain file blocks creating voice-capture beneath it. No confirmation time is recorded even
  // with --accept-consent, so the directory is made before consent is stamped.
  Ran blocked = Run({"capture", "--accept-consent", "--artifact-dir", file});
  EXPECT_EQ(blocked.code, 2);
  EXPECT_EQ(blocked.Diagnostic(), "voice_capture_directory_unavailable: 录音目录无法创建：" + file + "/voice-capture");
  EXPECT_EQ(blocked.At("voice.attempts"), "<absent>");
  EXPECT_EQ(blocked.At("voice.consentConfirmedAt"), "<absent>");
  EXPECT_EQ(blocked.At("voice.sampleRemoved"), "true");

  // A relative artifact directory gives a relative recording path, which the recorder start
  // refuses; a run with the caller's sample does not need it.
  InstallRecorder("arecord");
  const fs::path cwd = fs::current_path();
  // Makes "rel" resolve inside the test directory. The old working directory is restored before
  // any check runs.
  fs::current_path(dir_.Path());
  // The lone "\n" presses Enter at the start prompt, which starts attempt 1.
  Ran relative = Run({"capture", "--accept-consent", "--artifact-dir", "rel"}, {{"\n"}});
  Ran sample = Run({"capture", "--accept-consent", "--artifact-dir", "rel", "--sample", Wav("short.wav", "1")});
  fs::current_path(cwd);
  EXPECT_EQ(relative.code, 3);
  EXPECT_EQ(relative.Diagnostic(), "audio_output_path_invalid: the recording path must be absolute");
  EXPECT_EQ(relative.At("voice.attempts"), "1");
  EXPECT_FALSE(fs::exists(Log("arecord", "argv")));
  // The caller's one-second sample reaches the quality check and is rejected, since no recording
  // path is needed.
  EXPECT_EQ(sample.code, 1);
  EXPECT_TRUE(sample.Diagnostic().starts_with("voice_sample_quality_rejected: ")) << sample.Diagnostic();
}

}  // namespace
}  // namespace tarvinex::cli::testing
