#include "base/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"

extern char** environ;

namespace tarvinex::base {

namespace {

using namespace std::chrono_literals;

// How long captured output may stay open after the child exits (a grandchild holding the pipe).
constexpr Clock::duration kExitGrace = 100ms;
// Without a pidfd (kernels before 5.3) nothing wakes the wait loop when the child exits while
// its output stays open, so it looks this often.
constexpr Clock::duration kNoPidfdLook = 10ms;
// How long Kill waits for the group's other members to die.
constexpr Clock::duration kMemberWait = 5s;
constexpr size_t kReadChunk = 64 * 1024;

struct Pipe {
  UniqueFd read, write;
};

Expected<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

Expected<UniqueFd> openDevNull(int flags) {
  UniqueFd fd(open("/dev/null", flags | O_CLOEXEC));
  if (!fd.Valid()) return Fail("open /dev/null: " + ErrnoText(errno));
  return Expected<UniqueFd>(std::move(fd));
}

// Every descriptor the child is to receive is moved to `floor` or above, above every target
// number: then the child can clear the target numbers and dup2 into them without one copy
// overwriting another, and no dup2(n, n) leaves close-on-exec set on a target.
Status moveToFloor(UniqueFd& fd, int floor) {
  if (fd.Get() >= floor) return {};
  int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, floor);
  if (moved < 0) return Fail("fcntl: " + ErrnoText(errno));
  fd.Reset(moved);
  return {};
}

void setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Go's names of the Linux signals.
std::string signalName(int sig) {
  static constexpr const char* kNames[] = {
      nullptr,
      "hangup",
      "interrupt",
      "quit",
      "illegal instruction",
      "trace/breakpoint trap",
      "aborted",
      "bus error",
      "floating point exception",
      "killed",
      "user defined signal 1",
      "segmentation fault",
      "user defined signal 2",
      "broken pipe",
      "alarm clock",
      "terminated",
      "stack fault",
      "child exited",
      "continued",
      "stopped (signal)",
      "stopped",
      "stopped (tty input)",
      "stopped (tty output)",
      "urgent I/O condition",
      "CPU time limit exceeded",
      "file size limit exceeded",
      "virtual timer expired",
      "profiling timer expired",
      "window changed",
      "I/O possible",
      "power failure",
      "bad system call",
  };
  if (sig > 0 && sig < static_cast<int>(std::size(kNames))) return kNames[sig];
  return "signal " + std::to_string(sig);
}

Status checkSpec(const ProcessOptions& spec) {
  if (spec.path.empty()) return Fail("exec: no command");
  if (HasNul(spec.path)) return Fail("exec: command path contains NUL");
  if (HasNul(spec.dir)) return Fail("exec: directory contains NUL");
  for (const auto& a : spec.argv) {
    if (HasNul(a)) return Fail("exec: argument contains NUL");
  }
  if (spec.env) {
    for (const auto& e : *spec.env) {
      if (HasNul(e)) return Fail("exec: environment variable contains NUL");
    }
  }
  if (spec.stdinData && spec.stdinPipe) return Fail("exec: stdinData and stdinPipe both set");
  std::unordered_set<int> targets;
  for (const auto& p : spec.fds) {
    if (p.target < 3) return Fail("exec: descriptor target " + std::to_string(p.target) + " is below 3");
    if (!targets.insert(p.target).second) {
      return Fail("exec: descriptor target " + std::to_string(p.target) + " given twice");
    }
  }
  if (spec.parentDeathSignal && (*spec.parentDeathSignal <= 0 || *spec.parentDeathSignal >= NSIG)) {
    return Fail("exec: invalid parent-death signal " + std::to_string(*spec.parentDeathSignal));
  }
  return {};
}

// As with Go's exec.Cmd, a repeated key keeps its last value: appending "K=v" to a copy of the
// environment must override K, and getenv would otherwise see the first one.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    size_t eq = kv.find('=', kv.empty() || kv[0] != '=' ? 0 : 1);
    if (eq == std::string_view::npos) {
      if (!kv.empty()) out.push_back(*it);
      continue;
    }
    if (!seen.insert(kv.substr(0, eq)).second) continue;
    out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}


// What the child needs, prepared before fork: after it the child may only make system calls.
struct ChildPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;  // nullptr: stay
  int stdio[3];
  const PlacedFd* placed;  // fd: a copy above maxTarget; target: its number in the child
  size_t placedCount;
  int maxTarget;  // the highest target, at least 2
  int errFd;      // above maxTarget, close-on-exec; carries {stage, errno} when the child fails
  int maxFd;      // for closing descriptors one by one where close_range is missing
  int deathSignal;  // 0: none
  pid_t parentPid;
  bool ownGroup;
  int umask;  // -1: keep
};

enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

[[noreturn]] void childFail(int errFd, int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = write(errFd, report, sizeof(report));
  (void)ignored;
  _exit(127);
}

void closeFrom(int first, int last, int keep) {
  for (int fd = first; fd <= last; ++fd) {
    if (fd != keep) close(fd);
  }
}

// The whole child set-up, for every child the runner starts.
[[noreturn]] void childExec(const ChildPlan& p) {
  auto fail = [&](int stage) { childFail(p.errFd, stage); };
  // Ignored signals stay ignored across exec; handled ones would run parent code here. The kernel
  // call itself, because glibc's sigaction refuses the two signals it reserves (32 and 33), which
  // a launcher that used posix_spawn leaves ignored.
  struct {
    void (*handler)(int);
    unsigned long flags;
    void (*restorer)();
    unsigned long mask;
  } dfl{SIG_DFL, 0, nullptr, 0};
  for (int sig = 1; sig < NSIG; ++sig) syscall(SYS_rt_sigaction, sig, &dfl, nullptr, sizeof dfl.mask);
  if (p.ownGroup && setpgid(0, 0) != 0) fail(kStageSetup);
  if (p.umask >= 0) umask(static_cast<mode_t>(p.umask));
  if (p.deathSignal != 0) {
    if (prctl(PR_SET_PDEATHSIG, p.deathSignal) != 0) fail(kStageSetup);
    // A parent that died before the line above sends nothing: we were already handed to a
    // reaper. Die as its death would have made us.
    if (getppid() != p.parentPid) {
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, p.deathSignal);
      sigprocmask(SIG_UNBLOCK, &only, nullptr);
      kill(getpid(), p.deathSignal);
      _exit(127);
    }
  }
  // Nothing the child receives sits at or below maxTarget, so those numbers are cleared first.
  if (p.maxTarget >= 3 && close_range(3, static_cast<unsigned>(p.maxTarget), 0) != 0) {
    closeFrom(3, p.maxTarget, -1);
  }
  for (int i = 0; i < 3; ++i) {
    if (dup2(p.stdio[i], i) < 0) fail(kStageSetup);
  }
  for (size_t i = 0; i < p.placedCount; ++i) {
    if (dup2(p.placed[i].fd, p.placed[i].target) < 0) fail(kStageSetup);
  }
  if (p.dir != nullptr && chdir(p.dir) != 0) fail(kStageChdir);
  if (close_range(static_cast<unsigned>(p.maxTarget) + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    closeFrom(p.maxTarget + 1, p.maxFd, p.errFd);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(p.path, p.argv, p.envp);
  childFail(p.errFd, kStageExec);
}

// The caller may not ignore SIGPIPE (the program does, its tests need not): keep it blocked
// during the write and take back the one a closed pipe raised.
ssize_t writeWithoutSigpipe(int fd, std::string_view data) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t n = write(fd, data.data(), data.size());
  int saved = errno;
  if (n < 0 && saved == EPIPE && !sigismember(&old, SIGPIPE)) {
    timespec zero{0, 0};
    sigtimedwait(&pipeOnly, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return n;
}

timespec toTimespec(Clock::duration d) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(d, Clock::duration::zero())).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

struct GroupMember {
  pid_t pid;
  pid_t ppid;
  char state;
};

// The processes /proc lists in group `pgid`, zombies included. Empty when /proc is not mounted.
std::vector<GroupMember> groupMembers(pid_t pgid) {
  std::vector<GroupMember> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    pid_t pid = 0;
    std::string_view name = e->d_name;
    auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
    if (ec != std::errc() || end != name.data() + name.size()) continue;
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    UniqueFd fd(open(path, O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) continue;
    char buf[512];
    ssize_t n = read(fd.Get(), buf, sizeof buf);
    if (n <= 0) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold any byte, so the fields follow its last ')'.
    std::string_view line(buf, static_cast<size_t>(n));
    size_t close = line.rfind(')');
    if (close == std::string_view::npos || close + 2 >= line.size()) continue;
    line.remove_prefix(close + 2);
    char state = line[0];
    pid_t fields[2] = {0, 0};
    const char* at = line.data() + 1;
    const char* stop = line.data() + line.size();
    bool ok = true;
    for (pid_t& f : fields) {
      while (at < stop && *at == ' ') ++at;
      auto [next, err] = std::from_chars(at, stop, f);
      if (err != std::errc()) ok = false;
      at = next;
    }
    if (ok && fields[1] == pgid) out.push_back({pid, fields[0], state});
  }
  closedir(proc);
  return out;
}

// After SIGKILL to the group and the reaping of its leader: waits until no member is left
// running, reaping the dead members that are ours (when this process is a child subreaper).
// Each member found is signalled again and watched through a pidfd of its own, which names that
// very process whatever happens to its number.
void awaitGroupEnd(pid_t pgid) {
  const pid_t self = getpid();
  const auto until = Clock::now() + kMemberWait;
  while (true) {
    std::vector<UniqueFd> watched;
    bool unwatched = false;
    for (const GroupMember& m : groupMembers(pgid)) {
      if (m.state == 'Z' || m.state == 'X') {
        if (m.ppid == self) waitpid(m.pid, nullptr, WNOHANG);
        continue;
      }
      UniqueFd fd(pidfdOpen(m.pid));
      if (fd.Valid()) {
        // One that was still being forked when the group signal went out.
        if (syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) != 0 && errno == EPERM) continue;
        watched.push_back(std::move(fd));
      } else if (errno != ESRCH) {
        kill(m.pid, SIGKILL);
        unwatched = true;
      }
    }
    if (watched.empty() && !unwatched) return;
    auto now = Clock::now();
    if (now >= until) return;
    std::vector<pollfd> fds;
    for (auto& w : watched) fds.push_back({w.Get(), POLLIN, 0});
    // Without pidfds (old kernels) nothing wakes us when they die: look again soon.
    timespec ts = toTimespec(unwatched ? std::min<Clock::duration>(until - now, 1ms) : until - now);
    ppoll(fds.data(), fds.size(), &ts, nullptr);
  }
}

}  // namespace

std::string ProcessResult::FailureText() const {
  if (timedOut) return kContextDeadlineExceeded;
  if (canceled) return kContextCanceled;
  if (outputLimitExceeded) return "output limit exceeded";
  if (!signal.empty()) return "signal: " + signal + (coreDumped ? " (core dumped)" : "");
  if (exitCode && *exitCode != 0) return "exit status " + std::to_string(*exitCode);
  return "";
}

struct Child::State {
  struct Capture {
    UniqueFd fd;
    bool isStderr = false;
  };

  pid_t pid = -1;
  pid_t pgid = -1;
  bool ownGroup = true;
  UniqueFd pidfd;
  UniqueFd stdinEnd, stdoutEnd, stderrEnd;  // for the caller
  std::vector<Capture> captures;
  UniqueFd stdinWrite;  // stdinData goes through it
  std::string stdinData;
  size_t stdinWritten = 0;
  size_t maxOutputBytes = 0;
  std::optional<size_t> maxTotalOutputBytes;
  size_t totalReceived = 0;
  std::optional<Clock::time_point> deadline;  // of the timeout option
  bool exited = false;                        // seen, not yet reaped
  Clock::time_point exitedAt;
  bool reaped = false;
  bool finished = false;  // Wait has collected the result
  ProcessResult result;

  ~State() {
    if (pid > 0 && !reaped) killAndReap();
  }

  bool leaderExited() {
    siginfo_t info{};
    while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
      if (errno != EINTR) return true;
    }
    return info.si_pid != 0;
  }

  void reap() {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
      result.exitCode = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
      result.signal = signalName(WTERMSIG(status));
      result.coreDumped = WCOREDUMP(status);
    }
    reaped = true;
    pidfd.Reset();
    stdinWrite.Reset();
  }

  // The group signal goes out while the child is not yet reaped, so the group's number is still
  // ours. Afterwards a member left (zombies included) keeps that number from being handed out
  // again, so kill(-pgid, 0) failing with ESRCH means the group is gone; the usual case costs no
  // walk of /proc.
  void killAndReap() {
    if (!ownGroup) {
      // Not reaped yet, so the number is still this child's.
      kill(pid, SIGKILL);
      reap();
      return;
    }
    kill(-pid, SIGKILL);
    // The child may have left its group.
    kill(pid, SIGKILL);
    reap();
    if (kill(-pid, 0) == 0 || errno == EPERM) awaitGroupEnd(pid);
  }

  // Reads what is available; closes the capture at end of file or on a read error.
  void readSome(Capture& c) {
    std::string& data = c.isStderr ? result.stderrData : result.stdoutData;
    char buf[kReadChunk];
    while (true) {
      ssize_t n = read(c.fd.Get(), buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && errno == EAGAIN) return;
      if (n <= 0) {
        c.fd.Reset();
        return;
      }
      size_t got = static_cast<size_t>(n);
      size_t room = maxOutputBytes > data.size() ? maxOutputBytes - data.size() : 0;
      if (got > room) result.truncated = true;
      size_t keep = std::min(got, room);
      if (maxTotalOutputBytes) {
        size_t kept = result.stdoutData.size() + result.stderrData.size();
        keep = std::min(keep, *maxTotalOutputBytes > kept ? *maxTotalOutputBytes - kept : 0);
        totalReceived += got;
        if (totalReceived > *maxTotalOutputBytes) result.outputLimitExceeded = true;
      }
      data.append(buf, keep);
      if (result.outputLimitExceeded || got < sizeof(buf)) return;
    }
  }

  // What the group wrote before it ended is still in the pipes.
  void drainCaptures() {
    for (auto& c : captures) {
      if (c.fd.Valid()) readSome(c);
    }
    captures.clear();
  }

  void writeStdin() {
    std::string_view pending = std::string_view(stdinData).substr(stdinWritten);
    ssize_t n = writeWithoutSigpipe(stdinWrite.Get(), pending);
    if (n > 0) stdinWritten += static_cast<size_t>(n);
    // EPIPE: the child will not read the rest.
    if (stdinWritten == stdinData.size() || (n < 0 && errno != EAGAIN && errno != EINTR)) {
      stdinWrite.Reset();
      std::string().swap(stdinData);
    }
  }

  void waitUntilFinished(const Context& ctx) {
    if (pid <= 0 || finished) return;
    if (!reaped) loop(ctx);
    drainCaptures();
    finished = true;
  }

  // Until the child has exited and its captured output is closed, or it has to be killed.
  void loop(const Context& ctx) {
    const int ctxFd = ctx.WaitFd();
    // The context's descriptor wakes the loop at the context's deadline; should the context have
    // none to give, the deadline is at least kept by the poll timeout.
    std::optional<Clock::time_point> wakeAt = deadline;
    if (ctxFd < 0) {
      if (auto d = ctx.Deadline(); d && (!wakeAt || *d < *wakeAt)) wakeAt = d;
    }
    bool mustKill = false;
    std::vector<pollfd> fds;
    while (true) {
      Clock::time_point now = Clock::now();
      if (!exited && leaderExited()) {
        exited = true;
        exitedAt = now;
        stdinWrite.Reset();
      }
      bool open = std::any_of(captures.begin(), captures.end(), [](const Capture& c) { return c.fd.Valid(); });
      if (exited && !open) break;
      std::optional<Error> ctxErr = ctx.Err();
      bool pastDeadline = deadline && now >= *deadline;
      if (ctxErr || pastDeadline) {
        if (!exited) {
          if (ctxErr && Context::IsCanceled(*ctxErr)) {
            result.canceled = true;
          } else {
            result.timedOut = true;
          }
        }
        mustKill = true;
        break;
      }
      if (result.outputLimitExceeded || (exited && now >= exitedAt + kExitGrace)) {
        mustKill = true;
        break;
      }

      std::optional<Clock::duration> wait;
      if (wakeAt) wait = *wakeAt - now;
      if (exited) wait = std::min(wait.value_or(kExitGrace), exitedAt + kExitGrace - now);
      if (!exited && !pidfd.Valid()) wait = std::min(wait.value_or(kNoPidfdLook), kNoPidfdLook);
      fds.clear();
      for (auto& c : captures) fds.push_back({c.fd.Get(), POLLIN, 0});  // an invalid one is ignored
      fds.push_back({stdinWrite.Get(), POLLOUT, 0});
      // Once the child has exited its pidfd stays readable: it must not be watched again.
      fds.push_back({exited ? -1 : pidfd.Get(), POLLIN, 0});
      fds.push_back({ctxFd, POLLIN, 0});
      timespec ts{};
      if (wait) ts = toTimespec(*wait);
      if (ppoll(fds.data(), fds.size(), wait ? &ts : nullptr, nullptr) < 0 && errno != EINTR) {
        mustKill = true;
        break;
      }
      for (size_t i = 0; i < captures.size(); ++i) {
        if (captures[i].fd.Valid() && fds[i].revents != 0) readSome(captures[i]);
      }
      if (stdinWrite.Valid() && fds[captures.size()].revents != 0) writeStdin();
    }
    stdinWrite.Reset();
    if (mustKill) {
      killAndReap();
    } else {
      reap();
    }
  }
};

Child::Child() = default;
Child::Child(Child&&) noexcept = default;
Child& Child::operator=(Child&&) noexcept = default;
Child::~Child() = default;

pid_t Child::Pid() const { return s_ ? s_->pid : -1; }
pid_t Child::ProcessGroup() const { return s_ ? s_->pgid : -1; }
int Child::PidFd() const { return s_ ? s_->pidfd.Get() : -1; }
UniqueFd Child::TakeStdin() { return s_ ? std::move(s_->stdinEnd) : UniqueFd(); }
UniqueFd Child::TakeStdout() { return s_ ? std::move(s_->stdoutEnd) : UniqueFd(); }
UniqueFd Child::TakeStderr() { return s_ ? std::move(s_->stderrEnd) : UniqueFd(); }

ProcessResult Child::Wait(const Context& ctx) {
  if (!s_) return ProcessResult{};
  s_->waitUntilFinished(ctx);
  return s_->result;
}

void Child::Kill() {
  if (s_ && s_->pid > 0 && !s_->reaped) s_->killAndReap();
}

Expected<Child> StartProcess(const Context& ctx, const ProcessOptions& spec) {
  TX_TRY_STATUS(checkSpec(spec));
  if (auto err = ctx.Err()) return Fail(*err);
  if (!spec.dir.empty()) {
    struct stat st;
    if (stat(spec.dir.c_str(), &st) != 0) return Fail("chdir " + spec.dir + ": " + ErrnoText(errno));
  }
  int maxTarget = 2;
  for (const auto& p : spec.fds) maxTarget = std::max(maxTarget, p.target);
  const int floor = maxTarget + 1;

  auto s = std::make_unique<Child::State>();
  s->maxOutputBytes = spec.maxOutputBytes;
  s->maxTotalOutputBytes = spec.maxTotalOutputBytes;
  s->ownGroup = !spec.callerProcessGroup;
  if (spec.timeout) s->deadline = Clock::now() + *spec.timeout;

  // The child's ends, closed here once it has its copies.
  UniqueFd childStdin, childStdout, childStderr;
  if (spec.stdinData || spec.stdinPipe) {
    TX_TRY(Pipe p, makePipe());
    childStdin = std::move(p.read);
    if (spec.stdinPipe) {
      s->stdinEnd = std::move(p.write);
    } else {
      s->stdinWrite = std::move(p.write);
      setNonBlocking(s->stdinWrite.Get());
      s->stdinData = *spec.stdinData;
    }
  } else {
    TX_TRY(childStdin, openDevNull(O_RDONLY));
  }
  auto output = [&](Output to, bool isStderr, UniqueFd& childEnd) -> Status {
    if (to == Output::kDiscard) {
      TX_TRY(childEnd, openDevNull(O_WRONLY));
      return {};
    }
    TX_TRY(Pipe p, makePipe());
    childEnd = std::move(p.write);
    if (to == Output::kCapture) {
      setNonBlocking(p.read.Get());
      s->captures.push_back({std::move(p.read), isStderr});
    } else {
      (isStderr ? s->stderrEnd : s->stdoutEnd) = std::move(p.read);
    }
    return {};
  };
  TX_TRY_STATUS(output(spec.stdoutTo, false, childStdout));
  if (!spec.combineOutput) TX_TRY_STATUS(output(spec.stderrTo, true, childStderr));
  TX_TRY(Pipe report, makePipe());
  TX_TRY_STATUS(moveToFloor(childStdin, floor));
  TX_TRY_STATUS(moveToFloor(childStdout, floor));
  if (childStderr.Valid()) TX_TRY_STATUS(moveToFloor(childStderr, floor));
  TX_TRY_STATUS(moveToFloor(report.write, floor));
  // Copies of the placed descriptors: the caller's own stay as they are.
  std::vector<UniqueFd> placedCopies;
  std::vector<PlacedFd> placed;
  for (const auto& p : spec.fds) {
    int copy = fcntl(p.fd, F_DUPFD_CLOEXEC, floor);
    if (copy < 0) return Fail("exec: descriptor " + std::to_string(p.fd) + ": " + ErrnoText(errno));
    placedCopies.emplace_back(copy);
    placed.push_back({copy, p.target});
  }

  std::vector<std::string> argvStrings = spec.argv.empty() ? std::vector<std::string>{spec.path} : spec.argv;
  std::vector<char*> argv;
  for (auto& a : argvStrings) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStrings;
  std::vector<char*> envp;
  if (spec.env) {
    envStrings = dedupEnv(*spec.env);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  long openMax = sysconf(_SC_OPEN_MAX);
  ChildPlan plan{spec.path.c_str(),
                 argv.data(),
                 spec.env ? envp.data() : environ,
                 spec.dir.empty() ? nullptr : spec.dir.c_str(),
                 {childStdin.Get(), childStdout.Get(), spec.combineOutput ? childStdout.Get() : childStderr.Get()},
                 placed.data(),
                 placed.size(),
                 maxTarget,
                 report.write.Get(),
                 openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536,
                 spec.parentDeathSignal.value_or(0),
                 getpid(),
                 !spec.callerProcessGroup,
                 spec.umask ? static_cast<int>(*spec.umask & 0777) : -1};

  // No handler of ours may run in the child before it resets them.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) childExec(plan);
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  childStdin.Reset();
  childStdout.Reset();
  childStderr.Reset();
  placedCopies.clear();
  report.write.Reset();
  if (pid < 0) return Fail("fork/exec " + spec.path + ": " + ErrnoText(forkErrno));

  // End of file: the exec happened. Otherwise the child says what failed and exits.
  int childReport[2];
  size_t got = 0;
  while (got < sizeof(childReport)) {
    ssize_t n = read(report.read.Get(), reinterpret_cast<char*>(childReport) + got, sizeof(childReport) - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  if (got == sizeof(childReport)) {
    while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    if (childReport[0] == kStageChdir) return Fail("chdir " + spec.dir + ": " + ErrnoText(childReport[1]));
    return Fail("fork/exec " + spec.path + ": " + ErrnoText(childReport[1]));
  }

  s->pid = pid;
  s->pgid = spec.callerProcessGroup ? getpgrp() : pid;
  // Taken before anything can reap the child, so it names this process.
  s->pidfd.Reset(pidfdOpen(pid));
  if (s->stdinData.empty()) s->stdinWrite.Reset();
  Child child;
  child.s_ = std::move(s);
  return Expected<Child>(std::move(child));
}

Expected<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& spec) {
  if (spec.stdinPipe || spec.stdoutTo == Output::kPipe || (!spec.combineOutput && spec.stderrTo == Output::kPipe)) {
    return Fail("exec: RunProcess hands out no pipes; use StartProcess");
  }
  TX_TRY(Child child, StartProcess(ctx, spec));
  child.s_->waitUntilFinished(ctx);
  return std::move(child.s_->result);
}

namespace {

bool executableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty() || HasNul(name)) return std::nullopt;
  auto executable = executableFile;
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (executable(path)) return path;
    return std::nullopt;
  }
  const char* env = getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  if (list.empty()) return std::nullopt;
  while (true) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    std::string path = Join({dir.empty() ? "." : dir, name});
    if (executable(path)) return path;
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

std::optional<std::string> LookPathAbsolute(std::string_view name) {
  if (name.empty() || HasNul(name) || name.find('/') != std::string_view::npos) return std::nullopt;
  const char* env = getenv("PATH");
  std::string_view list = env != nullptr ? env : "";
  while (!list.empty()) {
    size_t colon = list.find(':');
    std::string_view dir = list.substr(0, colon);
    if (IsAbs(dir)) {
      std::string path = Join({dir, name});
      if (executableFile(path)) return path;
    }
    if (colon == std::string_view::npos) break;
    list.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

}  // namespace tarvinex::base
