/*
 * Tests the process runner and the PATH lookups against real children run through /bin/sh and
 * other system tools. ProcessTest gives every test a fresh temporary directory under its resolved
 * path and helpers that build `sh -c` options, run them under a context and read back files the
 * scripts write. Most tests are tables of cases checked one by one with the case printed on
 * failure. Process-group checks have the shell write its own `$$` to a file and then ask
 * testsupport whether that group is gone. LookPathTest also puts the working directory back after
 * each test, and keeps PATH in a ScopedEnv member.
 */
#include "base/process.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "testsupport/peers.h"
#include "testsupport/process.h"

namespace tarvinex::base {
namespace {

using namespace std::chrono_literals;

class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tmp_.Path().empty());
    // Resolved through canonical because `pwd -P` in EnvironmentAndDirectory prints the physical
    // path and is compared with dir_ as is.
    dir_ = std::filesystem::canonical(tmp_.Path()).string();
  }

  // argv[0] is "sh", so the shell names itself that way and `$$` is the pid of this very child.
  static ProcessOptions Sh(const std::string& script) {
    ProcessOptions spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    return spec;
  }

  // EXPECT rather than ASSERT so a value can be returned; after a start error an empty result
  // comes back and the caller's checks fail instead of the test crashing.
  static ProcessResult Run(const ProcessOptions& spec, const Context& ctx = Context::Background()) {
    auto r = RunProcess(ctx, spec);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r.value_or(ProcessResult{});
  }

  void WriteFile(const std::string& name, const std::string& content, mode_t mode) {
    std::string path = dir_ + "/" + name;
    // The temporary stream is destroyed at the end of this statement, so the content is flushed
    // and the file closed before chmod runs.
    std::ofstream(path) << content;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
  }

  // Gives 0 when the file is missing or holds no number; callers assert a positive pid before
  // using it.
  pid_t ReadPid(const std::string& name) {
    std::ifstream f(dir_ + "/" + name);
    pid_t pid = 0;
    f >> pid;
    return pid;
  }

  testsupport::TempDir tmp_;
  std::string dir_;
};

TEST_F(ProcessTest, ExitStatusAndSignals) {
  struct Case {
    std::string script;
    std::optional<int> exitCode;
    std::string signal, failure, out, err;
  };
  // A signal death leaves exitCode empty and names the signal in Go's spelling, e.g. `kill -TERM
  // $$` gives "terminated" and "signal: terminated"; output written before a SIGKILL is still
  // captured.
  const Case cases[] = {
      {"exit 0", 0, "", "", "", ""},
      {"exit 3", 3, "", "exit status 3", "", ""},
      {"echo out; echo err >&2; exit 1", 1, "", "exit status 1", "out\n", "err\n"},
      {"kill -TERM $$", std::nullopt, "terminated", "signal: terminated", "", ""},
      {"echo partial; kill -KILL $$", std::nullopt, "killed", "signal: killed", "partial\n", ""},
  };
  for (const auto& c : cases) {
    ProcessResult r = Run(Sh(c.script));
    EXPECT_EQ(r.exitCode, c.exitCode) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.FailureText(), c.failure) << c.script;
    EXPECT_EQ(r.stdoutData, c.out) << c.script;
    EXPECT_EQ(r.stderrData, c.err) << c.script;
    EXPECT_FALSE(r.timedOut || r.canceled || r.truncated) << c.script;
  }
}

TEST_F(ProcessTest, CombinedOutputKeepsOrder) {
  ProcessOptions spec = Sh("echo 1; echo 2 >&2; echo 3; echo 4 >&2");
  spec.combineOutput = true;
  ProcessResult r = Run(spec);
  EXPECT_EQ(r.stdoutData, "1\n2\n3\n4\n");
  EXPECT_EQ(r.stderrData, "");
}

TEST_F(ProcessTest, OutputIsCappedAndDrained) {
  // The child writes 10 MB; it must not block on a full pipe once the cap is reached.
  ProcessOptions spec = Sh("head -c 10000000 /dev/zero; echo done >&2");
  // The cap applies to stdout alone: 1000 of 10,000,000 bytes are kept, yet the child keeps going
  // and its later stderr line arrives whole.
  spec.maxOutputBytes = 1000;
  ProcessResult r = Run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData, std::string(1000, '\0'));
  EXPECT_EQ(r.stderrData, "done\n");
  EXPECT_TRUE(r.truncated);

  // Combined, one cap of 4096 covers both streams together, 10,000,000 bytes in all.
  spec = Sh("head -c 5000000 /dev/zero; head -c 5000000 /dev/zero >&2");
  spec.combineOutput = true;
  spec.maxOutputBytes = 4096;
  r = Run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData.size(), 4096u);
  EXPECT_TRUE(r.truncated);

  struct Case {
    size_t cap;
    std::string out;
    bool truncated;
  };
  // Boundaries: a cap equal to the output (4 for "abcd") is not truncation, one byte less is, and
  // a cap of 0 keeps nothing but still sets truncated.
  for (const Case& c : {Case{4, "abcd", false}, Case{3, "abc", true}, Case{0, "", true}}) {
    spec = Sh("printf abcd");
    spec.maxOutputBytes = c.cap;
    r = Run(spec);
    EXPECT_EQ(r.stdoutData, c.out) << c.cap;
    EXPECT_EQ(r.truncated, c.truncated) << c.cap;
  }
}

TEST_F(ProcessTest, StandardInput) {
  // Without stdinData the child reads /dev/null and ends at once.
  ProcessOptions spec;
  spec.path = "/bin/cat";
  spec.argv = {"cat"};
  ProcessResult r = Run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData, "");
  EXPECT_EQ(Run(Sh("readlink /proc/self/fd/0")).stdoutData, "/dev/null\n");

  // Larger than any pipe buffer in both directions: writing and reading must interleave.
  std::string data;
  // 4 << 20 = 4,194,304 bytes; the output cap below is set to 8 << 20 so the echoed copy is not
  // cut.
  for (int i = 0; i < 4 << 20; ++i) data += static_cast<char>('a' + i % 26);
  spec.stdinData = data;
  spec.maxOutputBytes = 8 << 20;
  r = Run(spec);
  EXPECT_EQ(r.exitCode, 0);
  // EXPECT_TRUE on the comparison, so a failure does not print two 4 MB strings.
  EXPECT_TRUE(r.stdoutData == data);

  // An empty stdinData is still a pipe, closed with nothing written, so cat sees end of file at
  // once.
  spec.stdinData = "";
  r = Run(spec);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData, "");

  // A child that never reads: the runner neither blocks nor dies of SIGPIPE.
  ProcessOptions quits = Sh("exit 0");
  quits.stdinData = data;
  r = Run(quits);
  EXPECT_EQ(r.exitCode, 0);
}

TEST_F(ProcessTest, TimeoutKillsTheGroup) {
  // The shell leads its own group, so its `$$` is the group id, and the background sleep shares
  // that group.
  ProcessOptions spec = Sh("echo $$ > " + dir_ + "/pgid; sleep 30 & sleep 30");
  spec.timeout = 300ms;
  auto start = Clock::now();
  ProcessResult r = Run(spec);
  // Well under the 30 s sleeps: the deadline kill does not wait for them.
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r.timedOut);
  EXPECT_FALSE(r.canceled);
  EXPECT_EQ(r.signal, "killed");
  EXPECT_EQ(r.FailureText(), "context deadline exceeded");
  // Nothing of the group runs on once RunProcess has returned.
  pid_t pgid = ReadPid("pgid");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(testsupport::ProcessGroupDead(pgid));

  // The context's deadline counts as well.
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 200ms);
  ProcessOptions sleeper = Sh("sleep 30");
  r = Run(sleeper, ctx);
  cancel();
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.FailureText(), "context deadline exceeded");
}

TEST_F(ProcessTest, GrandchildHoldingOutputDoesNotHang) {
  // The background sleep inherits stdout and keeps the pipe open after sh exits; Wait kills it
  // shortly after, and the run still counts as a clean exit 0.
  ProcessOptions spec = Sh("echo $$ > " + dir_ + "/pgid; sleep 30 & echo hi");
  auto start = Clock::now();
  ProcessResult r = Run(spec);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.FailureText(), "");
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.stdoutData, "hi\n");
  pid_t pgid = ReadPid("pgid");
  ASSERT_GT(pgid, 0);
  EXPECT_TRUE(testsupport::ProcessGroupDead(pgid));
}

TEST_F(ProcessTest, CancellationKills) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Init-capture, since a structured binding cannot be captured directly before C++20.
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(200ms);
    cancel();
  });
  ProcessResult r = Run(Sh("sleep 30"), ctx);
  canceller.join();
  EXPECT_TRUE(r.canceled);
  EXPECT_FALSE(r.timedOut);
  EXPECT_EQ(r.FailureText(), "context canceled");

  // Nothing starts under a context that has already ended.
  std::string marker = dir_ + "/started";
  // ctx was cancelled above, so RunProcess fails before starting anything; the marker shows touch
  // never ran.
  auto late = RunProcess(ctx, Sh("touch " + marker));
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Message(), "context canceled");
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, RefusesNulBeforeStarting) {
  std::string marker = dir_ + "/started";
  // Three bytes with a NUL in the middle; the explicit length keeps it from being cut at the NUL.
  const std::string nul("a\0b", 3);
  ProcessOptions base;
  base.path = "/bin/touch";
  base.argv = {"touch", marker};
  struct Case {
    ProcessOptions spec;
    std::string want;
  };
  std::vector<Case> cases;
  // Each case copies base and then spoils exactly one field through cases.back(), so each error
  // message must name that field.
  cases.push_back({base, "exec: argument contains NUL"});
  cases.back().spec.argv.push_back(nul);
  cases.push_back({base, "exec: environment variable contains NUL"});
  cases.back().spec.env = std::vector<std::string>{"X=" + nul};
  cases.push_back({base, "exec: directory contains NUL"});
  cases.back().spec.dir = "/" + nul;
  cases.push_back({base, "exec: command path contains NUL"});
  cases.back().spec.path = "/bin/touch" + nul;
  for (const auto& c : cases) {
    auto r = RunProcess(Context::Background(), c.spec);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  EXPECT_FALSE(std::filesystem::exists(marker));
}

TEST_F(ProcessTest, StartFailures) {
  WriteFile("plain", "echo hi\n", 0644);
  // Executable content the kernel cannot run: 4 bytes plus "garbage", 11 in all, giving "exec
  // format error".
  WriteFile("garbage", std::string("\x01\x02\x03\x04garbage", 11), 0755);
  struct Case {
    std::string path, dir, want;
  };
  // A missing directory is reported with a "chdir" prefix instead of "fork/exec"; an empty path
  // never reaches exec.
  const Case cases[] = {
      {dir_ + "/plain", "", "fork/exec " + dir_ + "/plain: permission denied"},
      {dir_ + "/garbage", "", "fork/exec " + dir_ + "/garbage: exec format error"},
      {dir_ + "/missing", "", "fork/exec " + dir_ + "/missing: no such file or directory"},
      {"/bin/true", dir_ + "/nodir", "chdir " + dir_ + "/nodir: no such file or directory"},
      {"", "", "exec: no command"},
  };
  for (const auto& c : cases) {
    ProcessOptions spec;
    spec.path = c.path;
    spec.dir = c.dir;
    auto r = RunProcess(Context::Background(), spec);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }
}

TEST_F(ProcessTest, EnvironmentAndDirectory) {
  ProcessOptions spec = Sh("echo \"$A $B [$HOME]\"; pwd -P");
  // With a duplicate the later entry wins (A is 2), and HOME is empty because the given
  // environment replaces the inherited one.
  spec.env = std::vector<std::string>{"A=1", "B=x", "A=2"};
  spec.dir = dir_;
  ProcessResult r = Run(spec);
  EXPECT_EQ(r.stdoutData, "2 x []\n" + dir_ + "\n");

  // A relative path resolves against dir.
  WriteFile("tool", "#!/bin/sh\necho tool ran\n", 0755);
  ProcessOptions rel;
  // Resolved against rel.dir, not the test's working directory, where ./tool does not exist.
  rel.path = "./tool";
  rel.dir = dir_;
  EXPECT_EQ(Run(rel).stdoutData, "tool ran\n");
}

TEST_F(ProcessTest, ChildGetsCleanDescriptorsAndSignals) {
  // Opened without O_CLOEXEC on purpose, high enough to be no descriptor of the shell's own.
  int plain = open("/dev/null", O_RDONLY);
  ASSERT_GE(plain, 0);
  // F_DUPFD at 50 or above; the copy is not close-on-exec either, so only the runner's own closing
  // can keep it from the child.
  int leaked = fcntl(plain, F_DUPFD, 50);
  ASSERT_GE(leaked, 50);
  ProcessResult r = Run(Sh("[ -e /proc/$$/fd/" + std::to_string(leaked) +
                           " ] && echo leaked; [ -e /proc/$$/fd/2 ] && echo stderr; exit 0"));
  close(leaked);
  close(plain);
  // Only fd 2 shows up: the high descriptor did not reach the child.
  EXPECT_EQ(r.stdoutData, "stderr\n");

  // The program ignores SIGPIPE and a thread may block signals; the child starts clean.
  struct sigaction ignore {}, saved {};
  ignore.sa_handler = SIG_IGN;
  sigaction(SIGPIPE, &ignore, &saved);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  ProcessOptions spec;
  spec.path = "/bin/grep";
  spec.argv = {"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"};
  r = Run(spec);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  sigaction(SIGPIPE, &saved, nullptr);
  EXPECT_EQ(r.stdoutData, "SigBlk:\t0000000000000000\nSigIgn:\t0000000000000000\n");

  // Its own process group.
  r = Run(Sh("cut -d' ' -f5 /proc/$$/stat; echo $$"));
  std::istringstream lines(r.stdoutData);
  std::string pgid, pid;
  lines >> pgid >> pid;
  // Group equals pid, so the child leads a group, and that group is not the test's own.
  EXPECT_EQ(pgid, pid);
  EXPECT_NE(pgid, std::to_string(getpgrp()));
}

class LookPathTest : public ProcessTest {
 protected:
  void SetUp() override {
    ProcessTest::SetUp();
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    savedCwd_ = cwd;
  }
  // Tests below chdir into the temporary directory; going back keeps later tests independent of
  // it.
  void TearDown() override { ASSERT_EQ(chdir(savedCwd_.c_str()), 0); }
  testsupport::ScopedEnv path_{"PATH", std::getenv("PATH")};
  std::string savedCwd_;
};

TEST_F(LookPathTest, FindsRegularExecutables) {
  std::filesystem::create_directories(dir_ + "/a/sub");
  std::filesystem::create_directories(dir_ + "/b");
  WriteFile("a/tool", "#!/bin/sh\n", 0755);
  WriteFile("a/data", "x", 0644);
  WriteFile("b/data", "#!/bin/sh\n", 0700);
  // /nonexistent is passed over; a comes before b, so "tool" is found in a, while a/data (0644)
  // falls through to b/data (0700).
  setenv("PATH", ("/nonexistent:" + dir_ + "/a:" + dir_ + "/b").c_str(), 1);

  struct Case {
    std::string name;
    std::optional<std::string> want;
  };
  // Names with a "/" are checked as given, not searched; the empty name and one holding a NUL are
  // never found.
  const Case cases[] = {
      {"tool", dir_ + "/a/tool"},
      {"data", dir_ + "/b/data"},  // a/data is not executable
      {"sub", std::nullopt},       // a directory
      {"missing", std::nullopt},
      {dir_ + "/a/tool", dir_ + "/a/tool"},
      {dir_ + "/a/data", std::nullopt},
      {"", std::nullopt},
      {std::string("to\0ol", 5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(LookPath(c.name), c.want) << c.name;

  // An empty entry is the working directory.
  ASSERT_EQ(chdir((dir_ + "/a").c_str()), 0);
  // The trailing ":" is an empty entry, so a/tool is found and returned as the bare relative
  // "tool"; an empty PATH finds nothing.
  setenv("PATH", "/nonexistent:", 1);
  EXPECT_EQ(LookPath("tool"), "tool");
  setenv("PATH", "", 1);
  EXPECT_EQ(LookPath("tool"), std::nullopt);
}

TEST_F(LookPathTest, AbsoluteEntriesOnly) {
  std::filesystem::create_directories(dir_ + "/a");
  std::filesystem::create_directories(dir_ + "/b");
  WriteFile("a/tool", "#!/bin/sh\n", 0755);
  WriteFile("b/tool", "#!/bin/sh\n", 0755);
  ASSERT_EQ(chdir(dir_.c_str()), 0);
  struct Case {
    std::string path;
    std::string name;
    std::optional<std::string> want;
  };
  // Relative entries ("a", ".", "") are skipped one by one while the search goes on; names with a
  // "/" and the empty name give nothing.
  const Case cases[] = {
      {"a:" + dir_ + "/b", "tool", dir_ + "/b/tool"},  // the relative entry is skipped, not the search
      {".:a:", "tool", std::nullopt},
      {"", "tool", std::nullopt},
      {dir_ + "/a", "tool", dir_ + "/a/tool"},
      {dir_ + "/a", dir_ + "/a/tool", std::nullopt},  // names only
      {dir_ + "/a", "", std::nullopt},
  };
  for (const auto& c : cases) {
    setenv("PATH", c.path.c_str(), 1);
    EXPECT_EQ(LookPathAbsolute(c.name), c.want) << c.path << " " << c.name;
  }
}

}  // namespace
}  // namespace tarvinex::base
