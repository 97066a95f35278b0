// The child handle: processes that live, their descriptors, pipes, death signal, kill and reap.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "testsupport/peers.h"
#include "testsupport/process.h"

namespace tarvinex::base {
namespace {

using namespace std::chrono_literals;
using testsupport::ProcessGroupDead;
using testsupport::ProcessGroupGone;
using testsupport::ProcessGroupMembers;
using testsupport::WaitGroupGone;

ProcessOptions Sh(const std::string& script) {
  ProcessOptions o;
  o.path = "/bin/sh";
  o.argv = {"sh", "-c", script};
  return o;
}

Child Start(const ProcessOptions& o) {
  auto c = StartProcess(Context::Background(), o);
  EXPECT_TRUE(c.has_value()) << c.error().Message();
  return c ? std::move(*c) : Child();
}

// Orphans of this process's descendants become its children for one test, so that the test can
// reap them itself and see what ended them.
class Subreaper {
 public:
  Subreaper() { EXPECT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }
  ~Subreaper() {
    prctl(PR_SET_CHILD_SUBREAPER, 0);
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
  }
};

// Waits up to 10 s for a child of ours to end; its wait status, or -1.
int WaitFor(pid_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready = poll(&p, 1, 10'000);
    close(pidfd);
    if (ready != 1) return -1;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  return status;
}

std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string FdTarget(int fd) {
  char buf[256];
  ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
}

// Waits until the group has `count` members, the leader having exec'd `comm`.
bool GroupHas(pid_t pgid, size_t count, const std::string& comm) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream f("/proc/" + std::to_string(pgid) + "/comm");
    std::string name;
    std::getline(f, name);
    if (ProcessGroupMembers(pgid).size() == count && name == comm) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// A grandchild that holds the output pipe, and a leader that execs.
constexpr const char* kTwoSleepers = "sleep 100 & exec sleep 100";

TEST(Child, KillLeavesNoMemberOfTheGroup) {
  {
    // As the program runs: the grandchild goes to init, which reaps it in its own time.
    Child c = Start(Sh(kTwoSleepers));
    pid_t pgid = c.ProcessGroup();
    ASSERT_GT(pgid, 0);
    EXPECT_EQ(c.Pid(), pgid);
    ASSERT_TRUE(GroupHas(pgid, 2, "sleep"));
    auto start = Clock::now();
    c.Kill();
    EXPECT_LT(Clock::now() - start, 2s);
    // Nothing of the group runs any more; what is left is a zombie for init.
    EXPECT_TRUE(ProcessGroupDead(pgid));
    EXPECT_EQ(waitpid(pgid, nullptr, WNOHANG), -1);  // reaped
    EXPECT_EQ(c.PidFd(), -1);
    ProcessResult r = c.Wait(Context::Background());
    EXPECT_EQ(r.signal, "killed");
    EXPECT_FALSE(r.canceled || r.timedOut);
    EXPECT_TRUE(WaitGroupGone(pgid, 10'000ms)) << "init did not reap the killed grandchild";
  }
  {
    // When the orphans come to this process, Kill reaps them too: nothing is left at all.
    Subreaper reaper;
    Child c = Start(Sh(kTwoSleepers));
    pid_t pgid = c.ProcessGroup();
    ASSERT_TRUE(GroupHas(pgid, 2, "sleep"));
    c.Kill();
    EXPECT_TRUE(ProcessGroupGone(pgid));
  }
}

TEST(Child, DestructorKillsAndReaps) {
  Subreaper reaper;
  pid_t pgid = -1;
  {
    Child c = Start(Sh(kTwoSleepers));
    pgid = c.ProcessGroup();
    ASSERT_TRUE(GroupHas(pgid, 2, "sleep"));
    // Moved handles own the process; the moved-from one holds none.
    Child moved = std::move(c);
    EXPECT_EQ(c.Pid(), -1);  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(moved.Pid(), pgid);
  }
  EXPECT_TRUE(ProcessGroupGone(pgid));

  // A child that ended by itself and was never waited for: the destructor still reaps it.
  pid_t pid = -1;
  {
    Child c = Start(Sh("exit 0"));
    pid = c.Pid();
    pollfd p{c.PidFd(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 10'000), 1);
  }
  EXPECT_EQ(waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(Child, WaitGivesOneResult) {
  Child c = Start(Sh("echo out; echo err >&2; exit 4"));
  ProcessResult first = c.Wait(Context::Background());
  EXPECT_EQ(first.exitCode, 4);
  EXPECT_EQ(first.stdoutData, "out\n");
  EXPECT_EQ(first.stderrData, "err\n");
  ProcessResult again = c.Wait(Context::Background());
  EXPECT_EQ(again.exitCode, 4);
  EXPECT_EQ(again.stdoutData, "out\n");
  c.Kill();  // reaped: nothing to do
  EXPECT_EQ(c.Wait(Context::Background()).exitCode, 4);

  // An empty handle waits for nothing.
  Child none;
  EXPECT_EQ(none.Wait(Context::Background()).exitCode, std::nullopt);
  none.Kill();
}

// A child kept in the caller's group (a recorder that a terminal interrupt must reach): the
// group is this test's, so a kill of the group would end the test itself; only the child dies.
// The file-creation mask asked for is the child's.
TEST(Child, StaysInTheCallersGroup) {
  for (bool ownGroup : {true, false}) {
    SCOPED_TRACE(ownGroup ? "own group" : "caller's group");
    ProcessOptions o = Sh("umask; exec sleep 100");
    o.callerProcessGroup = !ownGroup;
    o.umask = 077;
    o.stdoutTo = Output::kPipe;
    Child c = Start(o);
    ASSERT_GT(c.Pid(), 0);
    UniqueFd out = c.TakeStdout();
    char buf[16] = {};
    ASSERT_EQ(read(out.Get(), buf, 5), 5);
    EXPECT_EQ(std::string(buf, 5), "0077\n");
    EXPECT_EQ(getpgid(c.Pid()), ownGroup ? c.Pid() : getpgrp());
    EXPECT_EQ(c.ProcessGroup(), ownGroup ? c.Pid() : getpgrp());
    pid_t pid = c.Pid();
    c.Kill();
    ProcessResult r = c.Wait(Context::Background());
    EXPECT_EQ(r.signal, "killed");
    EXPECT_EQ(kill(pid, 0), -1);
  }

  // Without the option the caller's mask stays.
  mode_t saved = umask(022);
  auto r = RunProcess(Context::Background(), Sh("umask"));
  umask(saved);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdoutData, "0022\n");
}

// The child's descriptors, from its own listing of /proc/self/fd: number -> what it points to,
// without the listing's own descriptor of that directory.
std::map<int, std::string> ChildDescriptors(ProcessOptions o) {
  o.path = "/bin/ls";
  o.argv = {"ls", "-l", "/proc/self/fd"};
  auto r = RunProcess(Context::Background(), o);
  EXPECT_TRUE(r && r->FailureText().empty()) << (r ? r->stderrData : r.error().Message());
  std::map<int, std::string> fds;
  if (!r) return fds;
  std::istringstream lines(r->stdoutData);
  std::string line;
  while (std::getline(lines, line)) {
    size_t arrow = line.find(" -> ");
    if (arrow == std::string::npos) continue;
    size_t space = line.rfind(' ', arrow - 1);
    int fd = std::stoi(line.substr(space + 1, arrow - space - 1));
    std::string target = line.substr(arrow + 4);
    if (target.starts_with("/proc/") && target.ends_with("/fd")) continue;
    fds[fd] = target;
  }
  return fds;
}

TEST(Child, SeesExactlyThePlacedDescriptors) {
  // A DevTools pipe pair: the child reads commands on 3 and answers on 4.
  int toChild[2], fromChild[2];
  ASSERT_EQ(pipe2(toChild, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(fromChild, O_CLOEXEC), 0);
  // Descriptors without close-on-exec that the child must not see.
  int stray = open("/dev/null", O_RDONLY);
  ASSERT_GE(stray, 0);
  ProcessOptions o;
  o.fds = {{toChild[0], 3}, {fromChild[1], 4}};
  std::map<int, std::string> fds = ChildDescriptors(o);
  EXPECT_EQ(fds.size(), 5u);
  EXPECT_EQ(fds[0], "/dev/null");
  EXPECT_TRUE(fds[1].starts_with("pipe:[")) << fds[1];
  EXPECT_TRUE(fds[2].starts_with("pipe:[")) << fds[2];
  EXPECT_EQ(fds[3], FdTarget(toChild[0]));
  EXPECT_EQ(fds[4], FdTarget(fromChild[1]));
  for (const auto& [fd, target] : fds) EXPECT_LE(fd, 4) << fd << " -> " << target;

  // The same pair carries a message through the child.
  ProcessOptions echo = Sh("read line <&3; echo \"got $line\" >&4");
  echo.fds = o.fds;
  Child c = Start(echo);
  close(toChild[0]);
  close(fromChild[1]);
  ASSERT_TRUE(WriteAll(toChild[1], "hello\n"));
  close(toChild[1]);
  EXPECT_EQ(ReadAll(fromChild[0]), "got hello\n");
  close(fromChild[0]);
  EXPECT_EQ(c.Wait(Context::Background()).exitCode, 0);
  close(stray);
}

TEST(Child, PlacedDescriptorsMayCross) {
  // Parent descriptors that sit on target numbers: swapped, and one kept at its own number
  // although it is close-on-exec in the parent.
  int a = open("/dev/null", O_RDONLY | O_CLOEXEC);
  int memfd = static_cast<int>(syscall(SYS_memfd_create, "placed", MFD_CLOEXEC));
  ASSERT_GE(a, 0);
  ASSERT_GE(memfd, 0);
  ASSERT_TRUE(WriteAll(memfd, "sealed bytes"));
  ASSERT_EQ(dup3(a, 60, O_CLOEXEC), 60);
  ASSERT_EQ(dup3(memfd, 61, O_CLOEXEC), 61);
  ASSERT_EQ(dup3(a, 62, O_CLOEXEC), 62);
  const std::string memTarget = FdTarget(61);
  ProcessOptions o;
  o.fds = {{60, 61}, {61, 60}, {62, 62}};
  std::map<int, std::string> fds = ChildDescriptors(o);
  EXPECT_EQ(fds.size(), 6u);
  EXPECT_EQ(fds[60], memTarget);
  EXPECT_EQ(fds[61], "/dev/null");
  EXPECT_EQ(fds[62], "/dev/null");

  // A memfd on 3, read by the child.
  ProcessOptions cat;
  cat.path = "/bin/cat";
  cat.argv = {"cat", "/proc/self/fd/3"};
  cat.fds = {{memfd, 3}};
  auto r = RunProcess(Context::Background(), cat);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->stdoutData, "sealed bytes");
  for (int fd : {a, memfd, 60, 61, 62}) close(fd);
}

TEST(Child, RefusesBadOptions) {
  struct Case {
    ProcessOptions o;
    std::string want;
  };
  ProcessOptions base = Sh("exit 0");
  std::vector<Case> cases;
  cases.push_back({base, "exec: descriptor target 2 is below 3"});
  cases.back().o.fds = {{0, 2}};
  cases.push_back({base, "exec: descriptor target 3 given twice"});
  cases.back().o.fds = {{0, 3}, {1, 3}};
  cases.push_back({base, "exec: descriptor 999: bad file descriptor"});
  cases.back().o.fds = {{999, 3}};
  cases.push_back({base, "exec: stdinData and stdinPipe both set"});
  cases.back().o.stdinData = "x";
  cases.back().o.stdinPipe = true;
  cases.push_back({base, "exec: invalid parent-death signal 0"});
  cases.back().o.parentDeathSignal = 0;
  for (const auto& c : cases) {
    auto r = StartProcess(Context::Background(), c.o);
    ASSERT_FALSE(r.has_value()) << c.want;
    EXPECT_EQ(r.error().Message(), c.want);
  }

  // RunProcess has nobody to give pipe ends to.
  for (auto set : {+[](ProcessOptions& o) { o.stdinPipe = true; }, +[](ProcessOptions& o) { o.stdoutTo = Output::kPipe; },
                   +[](ProcessOptions& o) { o.stderrTo = Output::kPipe; }}) {
    ProcessOptions o = base;
    set(o);
    auto r = RunProcess(Context::Background(), o);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "exec: RunProcess hands out no pipes; use StartProcess");
  }
}

TEST(Child, StreamsStandardInputAndOutput) {
  ProcessOptions o;
  o.path = "/bin/cat";
  o.argv = {"cat"};
  o.stdinPipe = true;
  o.stdoutTo = Output::kPipe;
  Child c = Start(o);
  UniqueFd in = c.TakeStdin();
  UniqueFd out = c.TakeStdout();
  ASSERT_TRUE(in.Valid());
  ASSERT_TRUE(out.Valid());
  EXPECT_FALSE(c.TakeStdin().Valid());  // taken once
  EXPECT_FALSE(c.TakeStderr().Valid());  // not asked for

  // Line by line, as a stdio peer talks.
  for (std::string line : {"one\n", "two\n"}) {
    ASSERT_TRUE(WriteAll(in.Get(), line));
    char buf[16];
    ssize_t n = read(out.Get(), buf, sizeof buf);
    EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), line);
  }
  // More than a pipe holds, written from another thread while this one reads.
  std::string big(1 << 20, 'x');
  std::thread writer([&] {
    EXPECT_TRUE(WriteAll(in.Get(), big));
    in.Reset();
  });
  std::string echoed = ReadAll(out.Get());
  writer.join();
  EXPECT_EQ(echoed.size(), big.size());
  EXPECT_TRUE(echoed == big);
  ProcessResult r = c.Wait(Context::Background());
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.stdoutData, "");  // it went to the caller's pipe

  // Standard error still captured beside a piped standard output; discarded output is /dev/null.
  ProcessOptions both = Sh("echo to-pipe; readlink /proc/$$/fd/2; echo to-capture >&2");
  both.stdoutTo = Output::kPipe;
  Child b = Start(both);
  UniqueFd bout = b.TakeStdout();
  EXPECT_TRUE(ReadAll(bout.Get()).starts_with("to-pipe\npipe:["));
  r = b.Wait(Context::Background());
  EXPECT_EQ(r.stderrData, "to-capture\n");
  // The shell's own descriptor 1, read before any redirection of the shell's could move it.
  ProcessOptions discard = Sh("out=$(readlink /proc/$$/fd/1); echo \"$out\" >&2");
  discard.stdoutTo = Output::kDiscard;
  EXPECT_EQ(Start(discard).Wait(Context::Background()).stderrData, "/dev/null\n");
}

TEST(Child, SharedOutputCapEndsTheRun) {
  // Both streams count towards the one cap; past it the group is killed.
  ProcessOptions o = Sh("while :; do echo out; echo err >&2; done");
  o.maxTotalOutputBytes = 10000;
  auto start = Clock::now();
  auto r = RunProcess(Context::Background(), o);
  ASSERT_TRUE(r.has_value());
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_TRUE(r->outputLimitExceeded);
  EXPECT_EQ(r->signal, "killed");
  EXPECT_EQ(r->FailureText(), "output limit exceeded");
  EXPECT_FALSE(r->truncated || r->canceled || r->timedOut);
  EXPECT_EQ(r->stdoutData.size() + r->stderrData.size(), 10000u);
  EXPECT_GT(r->stdoutData.size(), 0u);
  EXPECT_GT(r->stderrData.size(), 0u);

  struct Case {
    size_t cap;
    bool exceeded;
  };
  for (const Case& c : {Case{7, false}, Case{6, true}}) {
    ProcessOptions small = Sh("printf abcd; printf ef >&2; printf g");
    small.maxTotalOutputBytes = c.cap;
    auto s = RunProcess(Context::Background(), small);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->outputLimitExceeded, c.exceeded) << c.cap;
    EXPECT_EQ(s->stdoutData.size() + s->stderrData.size(), std::min<size_t>(c.cap, 7)) << c.cap;
  }
}

// Parent-death signal, from a forked intermediate: the test is the subreaper, so the child comes
// to it when the intermediate dies and the test learns what ended it.
TEST(Child, DiesWithItsParent) {
  Subreaper reaper;
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t middle = fork();
  ASSERT_GE(middle, 0);
  if (middle == 0) {
    ProcessOptions o;
    o.path = "/bin/sleep";
    o.argv = {"sleep", "100"};
    o.parentDeathSignal = SIGTERM;
    auto c = StartProcess(Context::Background(), o);
    pid_t pid = c ? c->Pid() : -1;
    if (write(report[1], &pid, sizeof pid) != sizeof pid) _exit(1);
    while (true) pause();
  }
  close(report[1]);
  pid_t child = -1;
  ASSERT_EQ(read(report[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(report[0]);
  ASSERT_GT(child, 0);
  ASSERT_EQ(kill(middle, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(waitpid(middle, &status, 0), middle);
  status = WaitFor(child);
  ASSERT_NE(status, -1) << "the child outlived its parent";
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
}

// The intermediate dies while its new child is held still (ptrace, fork event) before it has
// set up the death signal: the child must then not go on to run its program. Without the
// option the same child runs, which shows the scenario does what it should.
TEST(Child, DoesNotRunWhenItsParentDiedFirst) {
  testsupport::TempDir dir;
  for (bool withSignal : {true, false}) {
    SCOPED_TRACE(withSignal ? "with parentDeathSignal" : "without");
    Subreaper reaper;
    const std::string marker = (dir.Path() / (withSignal ? "with" : "without")).string();
    int go[2];
    ASSERT_EQ(pipe(go), 0);
    pid_t middle = fork();
    ASSERT_GE(middle, 0);
    if (middle == 0) {
      char c;
      if (read(go[0], &c, 1) != 1) _exit(1);
      ProcessOptions o = Sh("touch " + marker + "; exec sleep 100");
      if (withSignal) o.parentDeathSignal = SIGTERM;
      auto child = StartProcess(Context::Background(), o);
      _exit(child ? 0 : 1);
    }
    close(go[0]);
    if (ptrace(PTRACE_SEIZE, middle, nullptr, PTRACE_O_TRACEFORK) != 0) {
      kill(middle, SIGKILL);
      waitpid(middle, nullptr, 0);
      GTEST_SKIP() << "ptrace is not allowed here: " << strerror(errno);
    }
    ASSERT_EQ(write(go[1], "x", 1), 1);
    close(go[1]);
    // The intermediate stops at its fork; the new process is held before it runs any code.
    int status = 0;
    while (true) {
      ASSERT_EQ(waitpid(middle, &status, __WALL), middle);
      ASSERT_TRUE(WIFSTOPPED(status)) << status;
      if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_FORK << 8))) break;
      ptrace(PTRACE_CONT, middle, nullptr, WSTOPSIG(status));
    }
    unsigned long childPid = 0;
    ASSERT_EQ(ptrace(PTRACE_GETEVENTMSG, middle, nullptr, &childPid), 0);
    pid_t child = static_cast<pid_t>(childPid);
    ASSERT_EQ(waitpid(child, &status, __WALL), child);
    ASSERT_TRUE(WIFSTOPPED(status));
    // The parent dies; the child comes to this process; then it is let go.
    ASSERT_EQ(kill(middle, SIGKILL), 0);
    while (waitpid(middle, &status, __WALL) == middle && !WIFSIGNALED(status) && !WIFEXITED(status)) {
    }
    ASSERT_EQ(ptrace(PTRACE_DETACH, child, nullptr, 0), 0);
    if (withSignal) {
      status = WaitFor(child);
      ASSERT_NE(status, -1) << "the orphaned child went on running";
      ASSERT_TRUE(WIFSIGNALED(status)) << status;
      EXPECT_EQ(WTERMSIG(status), SIGTERM);
      EXPECT_FALSE(std::filesystem::exists(marker));
    } else {
      for (int i = 0; i < 1000 && !std::filesystem::exists(marker); ++i) std::this_thread::sleep_for(5ms);
      EXPECT_TRUE(std::filesystem::exists(marker));
      kill(child, SIGKILL);
      WaitFor(child);
    }
  }
}

// How often a thread has gone to sleep: with a 10 ms timer the runner would do so 30 times in
// 300 ms; blocked in poll it does not wake at all.
long VoluntarySwitches(pid_t tid) {
  std::ifstream f("/proc/self/task/" + std::to_string(tid) + "/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("voluntary_ctxt_switches:")) return std::stol(line.substr(line.find(':') + 1));
  }
  return -1;
}

TEST(Child, WaitBlocksUntilCancelled) {
  struct Case {
    std::string name;
    std::optional<Clock::duration> timeout;  // the option's own deadline, far away
    bool ctxDeadline;                        // a context deadline, far away
  };
  const Case cases[] = {{"plain", std::nullopt, false}, {"timeout option", 60s, false}, {"context deadline", std::nullopt, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [ctx, cancel] = c.ctxDeadline ? Context::WithTimeout(Context::Background(), 60s)
                                       : Context::WithCancel(Context::Background());
    std::atomic<pid_t> tid{0};
    std::optional<ProcessResult> result;
    Clock::time_point returned;
    std::thread runner([&, ctx = ctx] {
      tid = static_cast<pid_t>(syscall(SYS_gettid));
      ProcessOptions o = Sh("exec sleep 30");  // bounds the wait should the wake-up be lost
      o.timeout = c.timeout;
      auto r = RunProcess(ctx, o);
      returned = Clock::now();
      if (r) result = std::move(*r);
    });
    while (tid == 0) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(200ms);  // started, now waiting
    long before = VoluntarySwitches(tid);
    std::this_thread::sleep_for(300ms);
    long after = VoluntarySwitches(tid);
    EXPECT_GE(before, 0);
    EXPECT_LE(after - before, 2) << "the runner woke up while nothing happened";
    auto cancelledAt = Clock::now();
    cancel();
    runner.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_TRUE(result->canceled);
    EXPECT_EQ(result->signal, "killed");
    // Woken by the context's descriptor; the bound leaves room for the kill and the reaping.
    EXPECT_LT(returned - cancelledAt, 1s)
        << std::chrono::duration_cast<std::chrono::microseconds>(returned - cancelledAt).count() << " us";
  }
}

}  // namespace
}  // namespace tarvinex::base
