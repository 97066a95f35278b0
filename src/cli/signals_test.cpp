// The installed program asked to stop: SIGINT, SIGTERM and SIGHUP end the work (children killed
// and reaped, partial files removed), no document is written, and the program ends by the signal.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"
#include "testsupport/peers.h"
#include "testsupport/process.h"

extern char** environ;

namespace tarvinex::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kProgram = std::string(TARVINEX_BINARY_DIR) + "/cmd/tarvinex/tarvinex";

// The program started with a known pid, so that the test can signal it like a parent would.
// Its own process group; stdout and stderr on pipes; stdin /dev/null or a pipe the test holds.
class started {
 public:
  struct options {
    std::vector<std::string> args;
    std::vector<std::string> env;  // added to (replacing) the test's environment
    bool stdinPipe = false;
    bool ignoreHangup = false;  // start with SIGHUP ignored, as nohup does
  };

  explicit started(const options& o) {
    std::vector<std::string> argvStrings{kProgram};
    argvStrings.insert(argvStrings.end(), o.args.begin(), o.args.end());
    std::vector<std::string> envStrings = o.env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry(*e);
      const std::string key = entry.substr(0, entry.find('='));
      bool replaced = false;
      for (const auto& mine : o.env) replaced = replaced || mine.substr(0, mine.find('=')) == key;
      if (!replaced) envStrings.push_back(entry);
    }
    std::vector<char*> argv, envp;
    for (auto& a : argvStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);

    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (o.stdinPipe) {
      EXPECT_EQ(pipe2(in, O_CLOEXEC), 0);
    } else {
      in[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    base::UniqueFd childIn(in[0]), childOut(out[1]), childErr(err[1]);
    stdin_.Reset(in[1]);
    stdout_.Reset(out[0]);
    stderr_.Reset(err[0]);
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
      if (o.ignoreHangup) signal(SIGHUP, SIG_IGN);
      sigset_t none;
      sigemptyset(&none);
      sigprocmask(SIG_SETMASK, &none, nullptr);
      setpgid(0, 0);
      dup2(childIn.Get(), 0);
      dup2(childOut.Get(), 1);
      dup2(childErr.Get(), 2);
      execve(kProgram.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    EXPECT_GT(pid_, 0);
    pidfd_.Reset(static_cast<int>(syscall(SYS_pidfd_open, pid_, 0)));
    EXPECT_TRUE(pidfd_.Valid());
  }
  ~started() {
    if (pid_ > 0 && !status_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  started(const started&) = delete;
  started& operator=(const started&) = delete;

  pid_t Pid() const { return pid_; }

  // Waits for the end (killing the program after a generous limit), reading both streams.
  int Wait() {
    const auto limit = std::chrono::steady_clock::now() + 60s;
    while (stdout_.Valid() || stderr_.Valid() || !status_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - std::chrono::steady_clock::now());
      pollfd fds[3] = {{stdout_.Get(), POLLIN, 0}, {stderr_.Get(), POLLIN, 0}, {status_ ? -1 : pidfd_.Get(), POLLIN, 0}};
      if (::poll(fds, 3, static_cast<int>(std::max<int64_t>(left.count(), 0))) == 0) {
        ADD_FAILURE() << "the program did not end";
        kill(pid_, SIGKILL);
        break;
      }
      if (fds[0].revents != 0) readSome(stdout_, out_);
      if (fds[1].revents != 0) readSome(stderr_, err_);
      if (fds[2].revents != 0) {
        int st = 0;
        if (waitpid(pid_, &st, 0) == pid_) status_ = st;
      }
    }
    if (!status_) {
      int st = 0;
      waitpid(pid_, &st, 0);
      status_ = st;
    }
    return *status_;
  }
  const std::string& Out() const { return out_; }
  const std::string& Err() const { return err_; }

 private:
  // Appends what fd has; closes it at its end.
  static void readSome(base::UniqueFd& fd, std::string& into) {
    char buf[65536];
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n <= 0) {
      fd.Reset();
      return;
    }
    into.append(buf, static_cast<size_t>(n));
  }

  pid_t pid_ = -1;
  base::UniqueFd stdin_, stdout_, stderr_, pidfd_;
  std::optional<int> status_;
  std::string out_, err_;
};

// Polls for cond up to a limit.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 20s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::string signalText(int status) {
  if (WIFSIGNALED(status)) return std::string("signal ") + sigabbrev_np(WTERMSIG(status));
  if (WIFEXITED(status)) return "exit " + std::to_string(WEXITSTATUS(status));
  return "status " + std::to_string(status);
}

// A stand-in for git on PATH: writes its pid and process group, then sleeps. Shell builtins only
// before the exec, so that the group never holds a second process (a grandchild would be reaped
// by PID 1, not by the program, and that is the child handle's concern, not this test's).
struct standIn {
  explicit standIn(const fs::path& dir, const std::string& sleepFor = "1000") : record(dir / "standin") {
    fs::create_directories(dir / "bin");
    const fs::path script = dir / "bin" / "git";
    std::ofstream(script) << "#!/bin/sh\n"
                          << "read -r stat < /proc/$$/stat\n"
                          << "set -- $stat\n"
                          << "echo \"$1 $5\" > '" << record.string() << "'\n"
                          << "echo 'git version 2.0-standin'\n"
                          << "exec sleep " << sleepFor << "\n";
    fs::permissions(script, fs::perms::owner_all);
    path = "PATH=" + (dir / "bin").string() + ":/usr/bin:/bin";
  }
  // pid and process group, once the stand-in wrote them.
  std::optional<std::pair<pid_t, pid_t>> ids() const {
    std::ifstream in(record);
    pid_t pid = 0, pgrp = 0;
    if (in >> pid >> pgrp) return std::make_pair(pid, pgrp);
    return std::nullopt;
  }
  fs::path record;
  std::string path;
};

TEST(Signals, EndEnvProbeWithItsChildGroup) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    testsupport::TempDir tmp;
    standIn tool(tmp.Path());
    started program({.args = {"env", "probe", "--tool", "git"}, .env = {tool.path}});
    ASSERT_TRUE(eventually([&] { return tool.ids().has_value(); })) << "the stand-in never ran";
    const auto [pid, pgrp] = *tool.ids();
    EXPECT_EQ(pgrp, pid) << "the stand-in runs in its own group";
    ASSERT_FALSE(testsupport::ProcessGroupGone(pgrp));

    ASSERT_EQ(kill(program.Pid(), sig), 0);
    const int status = program.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << signalText(status) << "\n" << program.Err();
    EXPECT_EQ(program.Out(), "");
    EXPECT_TRUE(testsupport::ProcessGroupGone(pgrp)) << "the stand-in's group outlived the program";
  }
}

// Nothing left of a collect that a signal stopped: no run directory, no temporary file.
TEST(Signals, EndCollectWithoutLeftovers) {
  testsupport::TempDir tmp;
  const fs::path ws = tmp.Path() / "ws";
  fs::create_directories(ws);
  const std::string block(1 << 20, 'x');
  std::string files;
  constexpr int kFiles = 4;
  for (int i = 1; i <= kFiles; ++i) {
    std::ofstream out(ws / ("f" + std::to_string(i) + ".bin"), std::ios::binary);
    for (int m = 0; m < 48; ++m) out << block;
    files += std::string(i > 1 ? "," : "") + R"({"id":"f)" + std::to_string(i) + R"(","path":"f)" + std::to_string(i) +
             R"(.bin","kind":"data","mime":"application/octet-stream"})";
  }
  const fs::path spec = tmp.Path() / "spec.json";
  std::ofstream(spec) << R"({"apiVersion":"tarvinex.localaction/v1","kind":"ActionSpec","metadata":{"id":"big","version":"1.0.0"},)"
                      << R"("action":{"id":"files.collect","version":"v1"},"target":{"workspace":")" << ws.string()
                      << R"("},"inputs":{"files":[)" << files << "]}}";

  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sigabbrev_np(sig));
    const fs::path artifacts = tmp.Path() / ("artifacts-" + std::to_string(sig));
    started program({.args = {"--artifact-dir", artifacts.string(), "run", spec.string()}});
    // The signal comes as soon as the run has anything on disk: the copies are under way.
    ASSERT_TRUE(eventually([&] {
      std::error_code ec;
      return fs::exists(artifacts, ec) && !fs::is_empty(artifacts, ec);
    }));
    ASSERT_EQ(kill(program.Pid(), sig), 0);
    const int status = program.Wait();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << signalText(status) << "\n" << program.Err();
    EXPECT_EQ(program.Out(), "");

    std::vector<std::string> left;
    std::error_code ec;
    if (fs::exists(artifacts)) {
      for (const auto& e : fs::recursive_directory_iterator(artifacts, ec)) left.push_back(e.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{}) << "run directory or temporary file left";
    std::vector<std::string> workspace;
    for (const auto& e : fs::directory_iterator(ws)) workspace.push_back(e.path().filename().string());
    std::sort(workspace.begin(), workspace.end());
    EXPECT_EQ(workspace, (std::vector<std::string>{"f1.bin", "f2.bin", "f3.bin", "f4.bin"}));
  }
}

// A wait for a request on standard input ends with the signal, too.
TEST(Signals, EndAWaitForStandardInput) {
  started program({.args = {"run", "-"}, .stdinPipe = true});
  // Nothing shows when the program reached its read; a pause long enough for start-up suffices,
  // and a signal that came earlier must end it all the same.
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(kill(program.Pid(), SIGINT), 0);
  const int status = program.Wait();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << signalText(status) << "\n" << program.Err();
  EXPECT_EQ(program.Out(), "");
}

// Started with SIGHUP ignored (nohup), the program keeps ignoring it and finishes its work.
TEST(Signals, IgnoredHangupStaysIgnored) {
  testsupport::TempDir tmp;
  standIn tool(tmp.Path(), "1");
  started program({.args = {"env", "probe", "--tool", "git"}, .env = {tool.path}, .ignoreHangup = true});
  ASSERT_TRUE(eventually([&] { return tool.ids().has_value(); }));
  ASSERT_EQ(kill(program.Pid(), SIGHUP), 0);
  const int status = program.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << signalText(status) << "\n" << program.Err();
  EXPECT_NE(program.Out().find("\"outcome\":\"passed\""), std::string::npos) << program.Out();
}

}  // namespace
}  // namespace tarvinex::cli
