#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <unordered_set>

#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"

extern char** environ;

namespace tarvinex::base {

namespace {

using namespace std::chrono_literals;

// How long output may stay open after the child exits (a grandchild holding the pipe).
constexpr Clock::duration kExitGrace = 100ms;
// Contexts give no wake-up descriptor, so the loop looks at them this often.
constexpr Clock::duration kContextPoll = 10ms;
constexpr size_t kReadChunk = 64 * 1024;

// Descriptors meant for the child's 0, 1 and 2 must not themselves be 0, 1 or 2, or the dup2
// file actions could overwrite one another.
Expected<UniqueFd> aboveStdio(UniqueFd fd) {
  if (fd.Get() > 2) return Expected<UniqueFd>(std::move(fd));
  int moved = fcntl(fd.Get(), F_DUPFD_CLOEXEC, 3);
  if (moved < 0) return Fail("fcntl: " + ErrnoText(errno));
  return Expected<UniqueFd>(UniqueFd(moved));
}

struct Pipe {
  UniqueFd read, write;
};

Expected<Pipe> makePipe() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe: " + ErrnoText(errno));
  UniqueFd r(fds[0]), w(fds[1]);
  TX_TRY(UniqueFd read, aboveStdio(std::move(r)));
  TX_TRY(UniqueFd write, aboveStdio(std::move(w)));
  return Pipe{std::move(read), std::move(write)};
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
  int stdinFd, stdoutFd, stderrFd;
  int errFd;  // close-on-exec; carries {stage, errno} when the child fails before exec
  int maxFd;  // for closing descriptors one by one where close_range is missing
};

enum ChildStage : int { kStageSetup = 1, kStageChdir = 2, kStageExec = 3 };

[[noreturn]] void childFail(int errFd, int stage) {
  int report[2] = {stage, errno};
  ssize_t ignored = write(errFd, report, sizeof(report));
  (void)ignored;
  _exit(127);
}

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
  if (setpgid(0, 0) != 0) fail(kStageSetup);
  if (dup2(p.stdinFd, 0) < 0 || dup2(p.stdoutFd, 1) < 0 || dup2(p.stderrFd, 2) < 0) fail(kStageSetup);
  if (p.dir != nullptr && chdir(p.dir) != 0) fail(kStageChdir);
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
    for (int fd = 3; fd < p.maxFd; ++fd) {
      if (fd != p.errFd) close(fd);
    }
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  execve(p.path, p.argv, p.envp);
  childFail(p.errFd, kStageExec);
}

struct Capture {
  UniqueFd fd;
  std::string* data;
};

// Reads what is available; false at end of file or on a read error.
bool readSome(Capture& c, size_t cap, bool& truncated) {
  char buf[kReadChunk];
  while (true) {
    ssize_t n = read(c.fd.Get(), buf, sizeof(buf));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    size_t got = static_cast<size_t>(n);
    size_t room = cap > c.data->size() ? cap - c.data->size() : 0;
    c.data->append(buf, std::min(got, room));
    if (got > room) truncated = true;
    if (got < sizeof(buf)) return true;
  }
}

bool childExited(pid_t pid) {
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid != 0;
}

void killGroup(pid_t pid) {
  kill(-pid, SIGKILL);
  // The child may have left its group.
  kill(pid, SIGKILL);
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

}  // namespace

std::string ProcessResult::FailureText() const {
  if (timedOut) return kContextDeadlineExceeded;
  if (canceled) return kContextCanceled;
  if (!signal.empty()) return "signal: " + signal + (coreDumped ? " (core dumped)" : "");
  if (exitCode && *exitCode != 0) return "exit status " + std::to_string(*exitCode);
  return "";
}

Expected<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& spec) {
  TX_TRY_STATUS(checkSpec(spec));
  if (auto err = ctx.Err()) return Fail(*err);
  if (!spec.dir.empty()) {
    struct stat st;
    if (stat(spec.dir.c_str(), &st) != 0) return Fail("chdir " + spec.dir + ": " + ErrnoText(errno));
  }

  std::optional<Clock::time_point> deadline = ctx.Deadline();
  if (spec.timeout) {
    auto own = Clock::now() + *spec.timeout;
    if (!deadline || own < *deadline) deadline = own;
  }

  UniqueFd childStdin, stdinWrite;
  if (spec.stdinData) {
    TX_TRY(Pipe p, makePipe());
    childStdin = std::move(p.read);
    stdinWrite = std::move(p.write);
    setNonBlocking(stdinWrite.Get());
  } else {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail("open /dev/null: " + ErrnoText(errno));
    TX_TRY(childStdin, aboveStdio(UniqueFd(fd)));
  }
  TX_TRY(Pipe out, makePipe());
  Pipe err;
  if (!spec.combineOutput) {
    TX_TRY(err, makePipe());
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
  TX_TRY(Pipe report, makePipe());
  long openMax = sysconf(_SC_OPEN_MAX);
  ChildPlan plan{spec.path.c_str(),
                 argv.data(),
                 spec.env ? envp.data() : environ,
                 spec.dir.empty() ? nullptr : spec.dir.c_str(),
                 childStdin.Get(),
                 out.write.Get(),
                 spec.combineOutput ? out.write.Get() : err.write.Get(),
                 report.write.Get(),
                 openMax > 0 && openMax < 65536 ? static_cast<int>(openMax) : 65536};

  // No handler of ours may run in the child before it resets them.
  sigset_t all, saved;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &saved);
  pid_t pid = fork();
  if (pid == 0) childExec(plan);
  int forkErrno = errno;
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
  childStdin.Reset();
  out.write.Reset();
  err.write.Reset();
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

  ProcessResult result;
  std::vector<Capture> captures;
  captures.push_back({std::move(out.read), &result.stdoutData});
  if (!spec.combineOutput) captures.push_back({std::move(err.read), &result.stderrData});
  for (auto& c : captures) setNonBlocking(c.fd.Get());

  std::string_view pending = spec.stdinData ? std::string_view(*spec.stdinData) : std::string_view();
  if (pending.empty()) stdinWrite.Reset();

  // Without a pidfd (old kernels) the loop notices the exit at its next look.
  UniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  bool exited = false;
  Clock::time_point exitedAt;

  while (true) {
    Clock::time_point now = Clock::now();
    if (!exited && childExited(pid)) {
      exited = true;
      exitedAt = now;
      pidfd.Reset();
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
      killGroup(pid);
      break;
    }
    if (exited && now >= exitedAt + kExitGrace) {
      killGroup(pid);
      break;
    }

    Clock::duration wait = kContextPoll;
    if (deadline) wait = std::min(wait, *deadline - now);
    if (exited) wait = std::min(wait, exitedAt + kExitGrace - now);
    std::vector<pollfd> fds;
    for (auto& c : captures) {
      if (c.fd.Valid()) fds.push_back({c.fd.Get(), POLLIN, 0});
    }
    if (stdinWrite.Valid()) fds.push_back({stdinWrite.Get(), POLLOUT, 0});
    if (pidfd.Valid()) fds.push_back({pidfd.Get(), POLLIN, 0});
    timespec ts = toTimespec(wait);
    if (ppoll(fds.data(), fds.size(), &ts, nullptr) < 0 && errno != EINTR) {
      killGroup(pid);
      break;
    }
    size_t k = 0;
    for (auto& c : captures) {
      if (!c.fd.Valid()) continue;
      if (fds[k++].revents != 0 && !readSome(c, spec.maxOutputBytes, result.truncated)) c.fd.Reset();
    }
    if (stdinWrite.Valid() && fds[k++].revents != 0) {
      ssize_t n = writeWithoutSigpipe(stdinWrite.Get(), pending);
      if (n > 0) pending.remove_prefix(static_cast<size_t>(n));
      // EPIPE: the child will not read the rest.
      if (pending.empty() || (n < 0 && errno != EAGAIN && errno != EINTR)) stdinWrite.Reset();
    }
  }
  stdinWrite.Reset();

  // What the group wrote before it ended is still in the pipes.
  for (auto& c : captures) {
    if (c.fd.Valid()) readSome(c, spec.maxOutputBytes, result.truncated);
  }
  captures.clear();

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = signalName(WTERMSIG(status));
    result.coreDumped = WCOREDUMP(status);
  }
  return result;
}

std::optional<std::string> LookPath(std::string_view name) {
  if (name.empty() || HasNul(name)) return std::nullopt;
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
  };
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

}  // namespace tarvinex::base
