#pragma once
// The one process runner of the project, and a handle for children that live.
//
// Every child runs in its own process group (unless asked to stay in the caller's) with standard
// input from /dev/null (or a pipe),
// default signal dispositions, an empty signal mask and no inherited descriptor beyond 0, 1, 2
// and the ones placed on purpose. Captured output is capped; at the deadline, on cancellation or
// past the shared output cap the whole group gets SIGKILL. The child is always reaped.

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::base {

// Where a standard output stream of the child goes.
enum class Output {
  kCapture,  // read by Child::Wait into the result, up to the caps
  kPipe,     // a pipe whose read end the caller takes (Child::TakeStdout / TakeStderr)
  kDiscard,  // /dev/null
};

// One of the parent's descriptors, given to the child at number `target` (3 or above). The
// parent keeps its descriptor; it may be close-on-exec, the child's copy is not.
struct PlacedFd {
  int fd = -1;
  int target = -1;
};

struct ProcessOptions {
  std::string path;               // executed as given; relative paths resolve against dir
  std::vector<std::string> argv;  // argv[0] included; empty means {path}
  std::optional<std::vector<std::string>> env;  // nullopt: inherit the environment
  std::string dir;                              // empty: the current directory
  std::optional<std::string> stdinData;         // written by Wait through a pipe; nullopt: /dev/null
  bool combineOutput = false;  // stdout and stderr into stdoutData, interleaved as written
  size_t maxOutputBytes = 1 << 20;  // per captured stream, or in total when combined; the rest is dropped
  std::optional<Clock::duration> timeout;  // counted from the start

  // Standard input from a pipe whose write end the caller takes (Child::TakeStdin); not together
  // with stdinData. The child sees end of file when the caller closes it.
  bool stdinPipe = false;
  // With combineOutput, standard error goes wherever standard output goes.
  Output stdoutTo = Output::kCapture;
  Output stderrTo = Output::kCapture;
  // Descriptors the child gets at chosen numbers (a DevTools pipe pair on 3 and 4, a memfd).
  std::vector<PlacedFd> fds;
  // Sent to the child when the parent dies (PR_SET_PDEATHSIG). The kernel sends it when the
  // *thread* that started the child exits, not only the process: start long-lived children
  // from a thread that lives as long as they should. A child whose parent died before the
  // signal was set up kills itself with it instead of running.
  std::optional<int> parentDeathSignal;
  // One cap over everything the captured streams write together: past it the group is killed
  // and the result says outputLimitExceeded. Unlike maxOutputBytes it ends the run.
  std::optional<size_t> maxTotalOutputBytes;
  // Stay in the caller's process group instead of leading a new one, so that an interrupt typed
  // at the terminal reaches the child too (a recorder then finishes its file). Kill, the deadline
  // and cancellation then signal the child alone, never a group.
  bool callerProcessGroup = false;
  // The child's file-creation mask; nullopt keeps the caller's.
  std::optional<mode_t> umask;
};

struct ProcessResult {
  std::optional<int> exitCode;  // nullopt when a signal ended the process
  std::string signal;           // Go's name of that signal, e.g. "killed"
  bool coreDumped = false;
  bool timedOut = false;  // killed at the deadline
  bool canceled = false;  // killed because the context was cancelled
  std::string stdoutData;
  std::string stderrData;
  bool truncated = false;  // some output went past maxOutputBytes and was dropped
  bool outputLimitExceeded = false;  // killed because the output passed maxTotalOutputBytes

  // "" on success; else "exit status 1", "signal: killed", "context deadline exceeded",
  // "context canceled" or "output limit exceeded".
  std::string FailureText() const;
};

// A started child: its process (the leader of its own group, unless callerProcessGroup) until
// it is reaped. Movable; not
// safe to use from two threads at once (to stop a Wait from elsewhere, cancel its context).
class Child {
 public:
  Child();
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  // Kills and reaps a child that was not reaped yet (see Kill).
  ~Child();

  pid_t Pid() const;  // -1 for a Child that holds no process
  pid_t ProcessGroup() const;  // the child's group: its own, or the caller's
  // Readable (POLLIN) once the child has exited; -1 without pidfd support (old kernels) or once
  // it is reaped. Owned by the handle.
  int PidFd() const;

  // The parent ends of the pipes asked for (close-on-exec, blocking); invalid when not asked for
  // or already taken.
  UniqueFd TakeStdin();
  UniqueFd TakeStdout();
  UniqueFd TakeStderr();

  // Waits for the child's end, writing stdinData and reading captured output meanwhile, and
  // reaps it. When the context ends, the `timeout` option's deadline passes or the output passes
  // maxTotalOutputBytes, the group is killed (see Kill) and the result says why. A group member
  // that keeps captured output open after the child exited is killed after 100 ms. Blocks in
  // poll on the child's pidfd, the pipes and the context's descriptor, waking for nothing else.
  // Called again, or after Kill, it gives the same result.
  ProcessResult Wait(const Context& ctx);

  // SIGKILL to the whole group; returns when the child is reaped and no member of the group is
  // left running (grandchildren holding a pipe included). With callerProcessGroup only the child
  // is killed and reaped. Members that are not our children
  // remain as zombies until their parent (usually init) reaps them; those that are ours (when this
  // process is a child subreaper) are reaped here. A member stuck in the kernel is given up on
  // after 5 s. Nothing is sent once the child has been reaped: the group's number may then
  // belong to someone else.
  void Kill();

 private:
  struct State;
  friend Expected<Child> StartProcess(const Context& ctx, const ProcessOptions& options);
  friend Expected<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& spec);
  std::unique_ptr<State> s_;
};

// Starts the process. An error only when it could not be started, e.g.
// "fork/exec /x: permission denied", or when the context has already ended. The context is not
// watched afterwards: pass one to Wait.
Expected<Child> StartProcess(const Context& ctx, const ProcessOptions& options);

// Runs the process to its end: StartProcess, then Wait under the same context. An error only
// when it could not be started; a process that ran and failed is a result. No pipes are handed
// out: stdinPipe and Output::kPipe are refused.
Expected<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& spec);

// Go's exec.LookPath: a name with a "/" is checked as is, else each PATH entry ("" is ".") in
// turn; the first regular file with an execute bit wins.
std::optional<std::string> LookPath(std::string_view name);

// The first regular file with an execute bit named `name` in an absolute PATH entry; relative
// entries ("", ".", "bin") are skipped, so a program of the working directory is never chosen.
// A name with a "/" is found nowhere.
std::optional<std::string> LookPathAbsolute(std::string_view name);

}  // namespace tarvinex::base
