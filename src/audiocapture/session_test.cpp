// Recording sessions with stand-in recorders: the exact argv, environment, standard input and
// process group a recorder gets, stopping on request or at the maximum duration, the empty and
// the stuck recorder, aborting and dropping.

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <csignal>

#include "audiocapture/error.h"
#include "audiocapture/standin_test.h"

namespace tarvinex::audiocapture {
namespace {

using Args = std::vector<std::string>;

class Sessions : public StandIns {};

struct ArgvCase {
  std::string recorder;
  std::string program;
  std::string device;
  int rate;
  int channels;
  Args want;  // {out} stands for the output path
};

TEST_F(Sessions, ArgumentsOfEveryRecorder) {
  const std::string out = Out();
  auto ffmpeg = [&](Args head, const std::string& channels, const std::string& rate) {
    for (const char* a : {"-ac", channels.c_str(), "-ar", rate.c_str(), "-acodec", "pcm_s16le", "-f", "wav", "-y"}) {
      head.push_back(a);
    }
    head.push_back(out);
    return head;
  };
  const std::vector<ArgvCase> cases = {
      {"ffmpeg-alsa", "ffmpeg", "", 16000, 1,
       ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "alsa", "-i", "default"}, "1", "16000")},
      {"ffmpeg-alsa", "ffmpeg", " hw:1,0 ", 48000, 2,
       ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "alsa", "-i", "hw:1,0"}, "2", "48000")},
      {"arecord", "arecord", "", 16000, 1, {"-q", "-t", "wav", "-f", "S16_LE", "-c", "1", "-r", "16000", out}},
      {" arecord ", "arecord", " hw:0 ", 384000, 8,
       {"-q", "-t", "wav", "-f", "S16_LE", "-c", "8", "-r", "384000", "-D", "hw:0", out}},
      {"sox", "sox", "ignored", 22050, 2,
       {"-q", "-d", "-t", "wav", "-r", "22050", "-c", "2", "-b", "16", "-e", "signed-integer", out}},
      // Another system's recorder, asked for by name, starts with its own arguments.
      {"ffmpeg-avfoundation", "ffmpeg", "", 16000, 1,
       ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "avfoundation", "-i", ":default"}, "1", "16000")},
      {"ffmpeg-avfoundation", "ffmpeg", "1", 16000, 1,
       ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "avfoundation", "-i", ":1"}, "1", "16000")},
      {"ffmpeg-dshow", "ffmpeg", "Mic (USB)", 16000, 1,
       ffmpeg({"-hide_banner", "-loglevel", "error", "-f", "dshow", "-i", "audio=Mic (USB)"}, "1", "16000")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.recorder + " [" + c.device + "]");
    Install(c.program, c.program == "ffmpeg" ? behaviour::kUntilQuit : behaviour::kUntilInterrupt);
    Options o = Opts(c.recorder);
    o.device = c.device;
    o.sampleRateHz = c.rate;
    o.channels = c.channels;
    Session s = Started(o);
    EXPECT_EQ(s.Recorder().id, base::TrimSpace(c.recorder));
    ASSERT_TRUE(Ready(c.program));
    auto path = s.Stop(5s);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(*path, out);
    EXPECT_EQ(Lines(Log(c.program, "argv")), c.want);
    fs::remove(Log(c.program, "ready"));
  }
}

// Only the 18 names reach the recorder, each one that is set, even to an empty value; its
// standard input is /dev/null or, for a stdin-quit recorder, a pipe; it shares the program's
// process group; and its file is private.
TEST_F(Sessions, WhatTheRecorderGets) {
  testsupport::ScopedEnv home("HOME", "/home/someone");
  testsupport::ScopedEnv lcAll("LC_ALL", "");
  testsupport::ScopedEnv pulse("PULSE_SERVER", "unix:/run/pulse");
  testsupport::ScopedEnv secret("API_TOKEN", "secret-value");
  testsupport::ScopedEnv ld("LD_PRELOAD", "/tmp/evil.so");
  testsupport::ScopedEnv windir("windir", "C:\\Windows");
  const char* names[] = {"PATH",    "HOME",         "USER",         "LOGNAME",         "LANG",
                         "LC_ALL",  "TMPDIR",       "XDG_RUNTIME_DIR", "PULSE_SERVER", "PULSE_RUNTIME_PATH",
                         "ALSA_CONFIG_PATH", "DISPLAY", "WAYLAND_DISPLAY", "DYLD_LIBRARY_PATH", "SYSTEMROOT",
                         "windir",  "TEMP",         "TMP"};
  Args want;
  for (const char* n : names) {
    if (const char* v = std::getenv(n)) want.push_back(std::string(n) + "=" + v);
  }
  EXPECT_EQ(RecordingEnvironment(), want);

  Install("arecord", behaviour::kUntilInterrupt);
  Install("ffmpeg", behaviour::kUntilQuit);
  for (const std::string program : {"arecord", "ffmpeg"}) {
    SCOPED_TRACE(program);
    Session s = Started(Opts(program == "ffmpeg" ? "ffmpeg-alsa" : "arecord"));
    ASSERT_TRUE(Ready(program));
    auto path = s.Stop(5s);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    EXPECT_EQ(Lines(Log(program, "env")), want);
    const std::string input = Lines(Log(program, "stdin")).at(0);
    if (program == "ffmpeg") {
      EXPECT_TRUE(input.starts_with("pipe:")) << input;
      EXPECT_EQ(Lines(Log(program, "input")), Args{"q"});
    } else {
      EXPECT_EQ(input, "/dev/null");
    }
    EXPECT_EQ(Lines(Log(program, "pgid")), Args{std::to_string(getpgrp())});
    struct stat st {};
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(::stat(Dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    fs::remove_all(Dir());
  }
}

// A recorder started while the program ignores interrupts (a shell's background job) still
// stops on one.
TEST_F(Sessions, DefaultSignalDispositions) {
  Install("sox", behaviour::kUntilInterrupt);
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGINT, &ignore, &saved);
  Session s = Started(Opts("sox"));
  sigaction(SIGINT, &saved, nullptr);
  ASSERT_TRUE(Ready("sox"));
  auto path = s.Stop(5s);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Lines(Log("sox", "signals")), Args{"INT"});
}

// The watcher sends the stop request once at the maximum duration; a later Stop only waits.
TEST_F(Sessions, MaximumDuration) {
  Install("arecord", behaviour::kUntilInterrupt);
  Install("ffmpeg", behaviour::kUntilQuit);
  for (const std::string program : {"arecord", "ffmpeg"}) {
    SCOPED_TRACE(program);
    Options o = Opts(program == "ffmpeg" ? "ffmpeg-alsa" : "arecord");
    o.maxDuration = 100ms;
    const auto began = std::chrono::steady_clock::now();
    Session s = Started(o);
    ASSERT_TRUE(Ready(program));
    ASSERT_TRUE(Eventually([&] { return NoChildRuns(program); }));
    EXPECT_GE(std::chrono::steady_clock::now() - began, 100ms);
    auto path = s.Stop(5s);
    ASSERT_TRUE(path.has_value()) << path.error().Message();
    if (program == "ffmpeg") {
      EXPECT_EQ(Lines(Log(program, "input")), Args{"q"});
      EXPECT_EQ(Lines(Log(program, "signals")), Args{});
    } else {
      EXPECT_EQ(Lines(Log(program, "signals")), Args{"INT"});
    }
    // Once more: the same file, nothing sent.
    auto again = s.Stop(5s);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *path);
    EXPECT_EQ(Lines(Log(program, "signals")).size(), program == "ffmpeg" ? 0u : 1u);
  }
}

TEST_F(Sessions, StartedAtFromTheGivenClock) {
  Install("sox", behaviour::kUntilInterrupt);
  Options o = Opts("sox");
  o.now = [] { return base::Time::FromUnix(1700000000, 5); };
  Session s = Started(o);
  EXPECT_EQ(s.StartedAt(), base::Time::FromUnix(1700000000, 5));
  s.Abort();
}

// A recorder that ignores its stop request is killed when the limit runs out; its file stays.
TEST_F(Sessions, StuckRecorderIsKilled) {
  Install("arecord", behaviour::kIgnoresStop);
  Session s = Started(Opts("arecord"));
  ASSERT_TRUE(Ready("arecord"));
  auto path = s.Stop(200ms);
  ASSERT_FALSE(path.has_value());
  EXPECT_EQ(path.error().Message(), "audio_recorder_stop_timeout: 录音程序没有在预期时间内收尾");
  EXPECT_EQ(Detail(path.error()).kind, "unavailable");
  EXPECT_TRUE(NoChildRuns("arecord"));
  EXPECT_EQ(Lines(Log("arecord", "signals")), Args{"INT"});
  EXPECT_TRUE(fs::exists(Out()));
}

struct EmptyCase {
  std::string name;
  std::string body;
  std::string message;
};

// A recorder that ends at once leaving a bare header, or nothing: the file is removed and the
// error says what the recorder said, cut to 400 characters.
TEST_F(Sessions, EmptyRecordings) {
  const std::string advice = "audio_recording_empty: 没有录到声音。检查麦克风是否插好、是否被静音，或者是否被其它程序占用。";
  const std::vector<EmptyCase> cases = {
      {"its error text", "head -c 44 /dev/zero > \"$out\"\necho '  device busy  ' >&2\nexit 1\n",
       advice + "（device busy）"},
      {"its exit code", "head -c 44 /dev/zero > \"$out\"\nexit 1\n", advice + "（录音程序返回 1）"},
      {"no file and exit 0", "exit 0\n", advice},
      {"cut to 400 characters", "printf '" + std::string(300, 'y') + "' >&2\nprintf '声%.0s' $(seq 200) >&2\nexit 3\n",
       advice + "（" + std::string(300, 'y') + [] {
         std::string s;
         for (int i = 0; i < 100; ++i) s += "声";
         return s;
       }() + "…）"},
      // Far more than is kept: the first bytes stay.
      {"a flood", "head -c 44 /dev/zero > \"$out\"\nhead -c 1000000 /dev/zero | tr '\\0' z >&2\nexit 1\n",
       advice + "（" + std::string(400, 'z') + "…）"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Install("arecord", c.body);
    Session s = Started(Opts("arecord"));
    ASSERT_TRUE(Eventually([] { return NoChildRuns("arecord"); }));
    auto path = s.Stop(5s);
    ASSERT_FALSE(path.has_value());
    EXPECT_EQ(path.error().Message(), c.message);
    EXPECT_EQ(Detail(path.error()).code, "audio_recording_empty");
    EXPECT_FALSE(fs::exists(Out()));
  }
}

// Abort kills the recorder and removes its file; the watcher, still waiting, leaves with it and
// sends nothing.
TEST_F(Sessions, AbortRemovesTheFile) {
  Install("sox", behaviour::kUntilInterrupt);
  Options o = Opts("sox");
  o.maxDuration = 30s;
  Session s = Started(o);
  ASSERT_TRUE(Ready("sox"));
  const auto began = std::chrono::steady_clock::now();
  s.Abort();
  EXPECT_LT(std::chrono::steady_clock::now() - began, 10s);
  EXPECT_TRUE(NoChildRuns("sox"));
  EXPECT_FALSE(fs::exists(Out()));
  EXPECT_EQ(Lines(Log("sox", "signals")), Args{});
  s.Abort();
}

// Dropped without Stop or Abort, a session kills and reaps its recorder; so does the end of its
// context.
TEST_F(Sessions, DroppedOrCancelled) {
  Install("sox", behaviour::kIgnoresStop);
  {
    Session s = Started(Opts("sox"));
    ASSERT_TRUE(Ready("sox"));
  }
  EXPECT_TRUE(NoChildRuns("sox"));
  EXPECT_TRUE(fs::exists(Out()));
  fs::remove(Log("sox", "ready"));

  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto s = Start(ctx, Opts("sox"));
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(Ready("sox"));
  cancel();
  ASSERT_TRUE(Eventually([] { return NoChildRuns("sox"); }));
  // Gone already: the file it left is the recording.
  auto path = s->Stop(5s);
  ASSERT_TRUE(path.has_value()) << path.error().Message();
  EXPECT_EQ(Lines(Log("sox", "signals")), Args{});
}

// The recorder dies with the program that started it, even one killed outright: the test is the
// subreaper of a program that starts a recording and is then killed.
TEST_F(Sessions, RecorderDiesWithTheProgram) {
  Install("sox", behaviour::kIgnoresStop);
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  pid_t program = fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto s = Start(base::Context::Background(), Opts("sox"));
    if (!s) _exit(1);
    while (true) pause();
  }
  ASSERT_TRUE(Ready("sox"));
  const pid_t recorder = std::stoi(Lines(Log("sox", "pid")).at(0));
  ASSERT_EQ(kill(program, SIGKILL), 0);
  ASSERT_EQ(waitpid(program, nullptr, 0), program);
  int status = 0;
  const bool ended = Eventually([&] { return waitpid(recorder, &status, WNOHANG) == recorder; });
  if (!ended) {
    kill(recorder, SIGKILL);
    waitpid(recorder, nullptr, 0);
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  ASSERT_TRUE(ended) << "the recorder outlived the program";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

}  // namespace
}  // namespace tarvinex::audiocapture
