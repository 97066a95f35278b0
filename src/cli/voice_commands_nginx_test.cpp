// The voice capture endings that reach object storage: nginx over TLS on loopback stores the
// accepted sample, the fake media service hands out the slot and records the enrolment job.

#include "cli/voice_commands_testing.h"

namespace tarvinex::cli::testing {
namespace {

// The key the command derives: "voice-capture-" and the first 24 digits of sha256sum.
std::string derivedKey(const std::string& path) { return "voice-capture-" + testsupport::Sha256sum(path).substr(7, 24); }

TEST_F(VoiceCaptureUpload, Uploaded) {
  const std::string good = Wav("good.wav", "3");
  const std::string shortTake = Wav("short.wav", "1");
  const std::string sum = testsupport::Sha256sum(good);
  using Piece = TypedInput::Piece;
  struct Case {
    std::string name;
    std::vector<std::string> takes;
    std::vector<std::string> flags;
    std::vector<Piece> input;
    std::string attempts;
    std::string key;
    bool kept;  // the live recording stays and is named
  };
  const std::string live = CaptureDir() + "/sample-1.wav";
  // "yes\n\n" answers the consent and presses Enter to start take 1; StopWhenRecording(n) presses
  // Enter while take n runs. In the third case "\n\n" answers the retry question with Enter and
  // starts take 2, and "   " is blank, so the key is still derived. The caller's-sample case needs
  // no input.
  const Case cases[] = {
      {"live, deleted", {good}, {}, {{"yes\n\n"}, StopWhenRecording(1)}, "1", derivedKey(good), false},
      {"live, kept", {good}, {"--keep-sample", "--idempotency-key", "order-2026:voice/1"},
       {{"yes\n\n"}, StopWhenRecording(1)}, "1", "order-2026:voice/1", true},
      {"rejected, then accepted", {shortTake, good}, {"--idempotency-key", "   "},
       {{"yes\n\n"}, StopWhenRecording(1), {"\n\n"}, StopWhenRecording(2)}, "2", derivedKey(good), false},
      {"the caller's sample", {}, {"--sample", good, "--accept-consent"}, {}, "1", derivedKey(good), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ResetStandIns();
    for (size_t i = 0; i < c.takes.size(); ++i) Take(static_cast<int>(i) + 1, c.takes[i]);
    InstallRecorder("arecord");
    // Jobs accumulate across cases, so each case checks only that exactly one job was added. After
    // the loop, the first and last cases, both keyed from good.wav, are compared.
    const size_t before = Jobs().size();
    std::vector<std::string> args = {"capture", "--name", " 我的声音 "};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args, c.input);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.At("outcome"), "passed");
    EXPECT_EQ(r.At("diagnostics"), "[]");
    EXPECT_EQ(r.At("voice.attempts"), c.attempts);
    EXPECT_EQ(r.At("voice.jobId"), "j-7");
    // The display name is sent and returned untrimmed.
    EXPECT_EQ(r.At("voice.name"), " 我的声音 ");
    // The fake service returns only a job id, so the command takes the still-processing branch and
    // prints the media status hint.
    EXPECT_EQ(r.At("voice.voiceId") + r.At("voice.status"), "<absent><absent>");
    EXPECT_EQ(r.At("voice.quality.passed"), "true");
    const bool callers = c.takes.empty();
    const std::string path = callers ? good : CaptureDir() + "/sample-" + c.attempts + ".wav";
    // A caller's file is always reported as retained and not removed; a live take is retained only
    // with --keep-sample.
    EXPECT_EQ(r.At("voice.retainedSamplePath"), c.kept || callers ? path : "<absent>");
    EXPECT_EQ(r.At("voice.sampleRemoved"), c.kept || callers ? "false" : "true");
    EXPECT_EQ(testsupport::Listing(CaptureDir()), c.kept ? std::vector<std::string>{"sample-1.wav"} : std::vector<std::string>{});
    EXPECT_EQ(r.Printed("录音留在本机：" + path + "\n"), c.kept);
    EXPECT_TRUE(r.err.ends_with("\n录音合格，正在存入你的声音资产…\n" + std::string(c.kept ? "录音留在本机：" + path + "\n" : "") +
                                "样本已收到，正在处理；完成后可以在你的声音资产里看到它。\n想看进度：tarvinex media status j-7\n"))
        << r.err;
    // Even after a rejected short take, only the accepted good.wav bytes reach storage.
    EXPECT_EQ(Stored(), testsupport::ReadFile(good));
    auto jobs = Jobs();
    ASSERT_EQ(jobs.size(), before + 1);
    EXPECT_EQ(jobs.back(), c.key + " " + sum);
  }
  // The same file gives the same key on every run.
  EXPECT_EQ(Jobs().at(0), Jobs().at(3));
}

TEST_F(VoiceCaptureUpload, UploadFailedKeepsTheSample) {
  const std::string good = Wav("good.wav", "3");
  struct Case {
    std::string name;
    std::vector<std::string> flags;
    int code;
    std::string diagnostic;
  };
  // Storage refusing the upload and the service refusing an untrimmed key both keep the take, but
  // with different exit codes and diagnostics.
  const Case cases[] = {
      {"storage answers 307", {}, 2, "voice_upload_rejected: 对象存储拒绝了这次上传（HTTP 307），录音已经留在本机"},
      {"a key with blanks is sent as typed", {"--idempotency-key", " order-2026:0001 "}, 3,
       "media_idempotency_key_invalid: 业务键需要 8 到 128 个字符，只能用字母、数字和 . _ : @ / -"},
  };
  Slot("/redirect/x.wav");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cleared on each case, so the retained sample-1.wav is always the one this case recorded.
    fs::remove_all(CaptureDir());
    ResetStandIns();
    Take(1, good);
    InstallRecorder("arecord");
    std::vector<std::string> args = {"capture"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Ran r = Run(args, {{"yes\n\n"}, StopWhenRecording(1)});
    const std::string path = CaptureDir() + "/sample-1.wav";
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_EQ(r.Diagnostic(), c.diagnostic);
    EXPECT_EQ(r.At("voice.attempts"), "1");
    EXPECT_EQ(r.At("voice.retainedSamplePath"), path);
    EXPECT_EQ(r.At("voice.sampleRemoved"), "false");
    EXPECT_EQ(r.At("voice.quality.passed"), "true");
    EXPECT_EQ(testsupport::ReadFile(path), testsupport::ReadFile(good));
    EXPECT_TRUE(r.err.ends_with("上传没有成功，录音留在本机：" + path + "\n网络恢复后可以再运行一次，加上 --sample \"" + path +
                                "\" 直接重试。\n" + r.At("diagnostics.0.message") + "\n"))
        << r.err;
  }
  // Neither failed upload went on to create an enrolment job.
  EXPECT_TRUE(fake_.Requests("/v1/media/voice/jobs").empty());

  // The rerun the hint suggests uploads the kept file and leaves it in place.
  Slot("/voice/stored.wav");
  const std::string kept = CaptureDir() + "/sample-1.wav";
  // With --sample and --accept-consent the rerun asks nothing, so it needs no input.
  Ran again = Run({"capture", "--sample", kept, "--accept-consent"});
  EXPECT_EQ(again.code, 0) << again.err;
  EXPECT_EQ(again.At("voice.retainedSamplePath"), kept);
  EXPECT_TRUE(fs::exists(kept));
  // Only the rerun created a job, keyed like a live take of the same bytes would be.
  EXPECT_EQ(Jobs(), std::vector<std::string>{derivedKey(good) + " " + testsupport::Sha256sum(good)});
}

}  // namespace
}  // namespace tarvinex::cli::testing
