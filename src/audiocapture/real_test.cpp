// The real recorders, ffmpeg, arecord and sox, recording through an ALSA file device set up in
// the test's HOME. That device runs far faster than real time, so every recording is stopped as
// soon as the file holds sound; no duration is asserted.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "audiocapture/error.h"
#include "audiocapture/standin_test.h"
#include "base/process.h"
#include "base/text.h"

namespace tarvinex::audiocapture {
namespace {

std::string soxInfo(const std::string& option, const std::string& path) {
  auto r = base::RunProcess(base::Context::Background(), {.path = "/usr/bin/sox", .argv = {"sox", "--i", option, path}});
  EXPECT_TRUE(r && r->FailureText().empty()) << path;
  return r ? std::string(base::TrimSpace(r->stdoutData)) : "";
}

class RealRecorders : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    home_ = dir_.Path() / "home";
    fs::create_directories(home_);
    const std::string tone = (dir_.Path() / "tone.raw").string();
    auto r = base::RunProcess(base::Context::Background(),
                              {.path = "/usr/bin/sox",
                               .argv = {"sox", "-n", "-r", "16000", "-c", "1", "-b", "16", "-e", "signed", tone, "synth",
                                        "2", "sine", "440"}});
    ASSERT_TRUE(r && r->FailureText().empty());
    std::ofstream(home_ / ".asoundrc") << "pcm.!default { type file; slave.pcm \"null\"; file \"/dev/null\"; infile \""
                                       << tone << "\"; format \"raw\" }\n";
  }

  testsupport::TempDir dir_;
  fs::path home_;
  testsupport::ScopedEnv path_{"PATH", "/usr/bin:/bin"};
};

struct RealCase {
  std::string recorder;
  std::string program;
  int rate;
  int channels;
};

TEST_F(RealRecorders, RecordAndStop) {
  testsupport::ScopedEnv home("HOME", home_.c_str());
  const std::vector<RealCase> cases = {
      {"ffmpeg-alsa", "ffmpeg", 22050, 1},
      {"arecord", "arecord", 16000, 2},
      {"sox", "sox", 8000, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorder);
    const std::string out = (dir_.Path() / "voice-capture" / (c.program + ".wav")).string();
    auto s = Start(base::Context::Background(),
                   {.outputPath = out, .sampleRateHz = c.rate, .channels = c.channels, .recorderID = c.recorder});
    ASSERT_TRUE(s.has_value()) << s.error().Message();
    EXPECT_EQ(s->Recorder().program, c.program);
    // ffmpeg holds its output back in a large buffer: it is stopped once the file is there, and
    // even then leaves more than a bare header (its header carries a LIST chunk).
    ASSERT_TRUE(Eventually([&] {
      std::error_code ec;
      auto size = fs::file_size(out, ec);
      return !ec && (c.program == "ffmpeg" || size > 44);
    }));
    auto path = s->Stop(20s);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(*path, out);
    EXPECT_GE(fs::file_size(out), c.program == "ffmpeg" ? 78u : 45u);
    EXPECT_EQ(soxInfo("-r", out), std::to_string(c.rate));
    EXPECT_EQ(soxInfo("-c", out), std::to_string(c.channels));
    EXPECT_EQ(soxInfo("-b", out), "16");
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    fs::remove(out);
  }
}

// Without a sound device arecord ends at once, writes no file and prints several hundred
// characters of ALSA text, which the error carries cut to 400.
TEST_F(RealRecorders, ArecordWithoutADevice) {
  testsupport::ScopedEnv home("HOME", dir_.Path().c_str());
  const std::string out = (dir_.Path() / "voice-capture" / "sample-1.wav").string();
  auto s = Start(base::Context::Background(),
                 {.outputPath = out, .sampleRateHz = 16000, .channels = 1, .recorderID = "arecord"});
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  ASSERT_TRUE(Eventually([] { return NoChildRuns("arecord"); }));
  auto path = s->Stop(20s);
  ASSERT_FALSE(path.has_value());
  const Error* d = path.error().Find<Error>();
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->code, "audio_recording_empty");
  const std::string prefix = "没有录到声音。检查麦克风是否插好、是否被静音，或者是否被其它程序占用。（ALSA lib ";
  EXPECT_TRUE(d->message.starts_with(prefix)) << d->message;
  ASSERT_TRUE(d->message.ends_with("…）")) << d->message;
  const std::string detail = d->message.substr(prefix.size() - std::string("ALSA lib ").size());
  EXPECT_EQ(detail.size(), 400 + std::string("…）").size());
  EXPECT_FALSE(fs::exists(out));
}

}  // namespace
}  // namespace tarvinex::audiocapture
