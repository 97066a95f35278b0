// `voice capture` end to end with a real recorder: arecord records from an ALSA file device in the
// test's HOME whose input is a FIFO fed at real speed by ffmpeg, the person presses Enter once the
// file holds enough sound, and the accepted sample goes to nginx. No duration is asserted.

#include <signal.h>
#include <sys/stat.h>

#include "base/text.h"
#include "cli/voice_commands_testing.h"

namespace tarvinex::cli::testing {
namespace {

class VoiceCaptureRealRecorder : public VoiceCaptureUpload {
 protected:
  void SetUp() override {
    VoiceCaptureUpload::SetUp();
    realPath_.emplace("PATH", "/usr/bin:/bin");
    const fs::path home = dir_.Path() / "home";
    fs::create_directories(home);
    const std::string fifo = (dir_.Path() / "tone.fifo").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    std::ofstream(home / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
                                      << fifo << "\"; format \"raw\" }\n";
    home_.emplace("HOME", home.c_str());
    auto tone = base::StartProcess(base::Context::Background(),
                                   {.path = "/usr/bin/ffmpeg",
                                    .argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f",
                                             "lavfi", "-i", "sine=frequency=440:sample_rate=16000:duration=30", "-ac",
                                             "1", "-ar", "16000", "-f", "s16le", "-y", fifo},
                                    .stdoutTo = base::Output::kDiscard,
                                    .stderrTo = base::Output::kDiscard,
                                    .parentDeathSignal = SIGKILL});
    ASSERT_TRUE(tone) << tone.error().Message();
    tone_ = std::move(*tone);
  }

  std::optional<testsupport::ScopedEnv> realPath_;
  std::optional<testsupport::ScopedEnv> home_;
  base::Child tone_;  // killed and reaped with the fixture
};

TEST_F(VoiceCaptureRealRecorder, ArecordToStorage) {
  const std::string path = CaptureDir() + "/sample-1.wav";
  // Enter once the file holds more than the tier's 2 s minimum (16 kHz mono 16-bit).
  TypedInput::Piece enter{"\n", [path] {
                            std::error_code ec;
                            const auto size = fs::file_size(path, ec);
                            return !ec && size > 44 + 2 * 32000 + 16000;
                          }};
  Ran r = Run({"capture", "--recorder", "arecord", "--keep-sample"}, {{"yes\n\n"}, enter});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.At("voice.quality.passed"), "true");
  EXPECT_EQ(r.At("voice.quality.measurement.sampleRateHz"), "16000");
  EXPECT_EQ(r.At("voice.quality.measurement.channels"), "1");
  EXPECT_EQ(r.At("voice.retainedSamplePath"), path);
  EXPECT_EQ(r.At("voice.jobId"), "j-7");
  EXPECT_TRUE(r.Printed("正在录音…（ALSA arecord）读完后按回车结束。\n")) << r.err;
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // What nginx stored is the kept recording, as sox reads it.
  const fs::path stored = nginx_->Root() / "voice" / "stored.wav";
  EXPECT_EQ(testsupport::ReadFile(stored), testsupport::ReadFile(path));
  for (const auto& [option, want] : {std::pair{"-r", "16000"}, {"-c", "1"}, {"-b", "16"}}) {
    auto info = base::RunProcess(base::Context::Background(),
                                 {.path = "/usr/bin/sox", .argv = {"sox", "--i", option, stored.string()}});
    ASSERT_TRUE(info && info->FailureText().empty());
    EXPECT_EQ(base::TrimSpace(info->stdoutData), want) << option;
  }
  EXPECT_EQ(Jobs(), std::vector<std::string>{"voice-capture-" + testsupport::Sha256sum(path).substr(7, 24) + " " +
                                             testsupport::Sha256sum(path)});
}

}  // namespace
}  // namespace tarvinex::cli::testing
