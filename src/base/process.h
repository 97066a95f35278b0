#pragma once
// The one process runner of the project. The child runs in its own process group with standard
// input from /dev/null (or a pipe holding stdinData), default signal dispositions, an empty signal
// mask and no inherited descriptor beyond 0, 1 and 2. Output is captured up to a cap; at the
// deadline or on cancellation the whole group gets SIGKILL. The child is always reaped.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace tarvinex::base {

struct ProcessOptions {
  std::string path;               // executed as given; relative paths resolve against dir
  std::vector<std::string> argv;  // argv[0] included; empty means {path}
  std::optional<std::vector<std::string>> env;  // nullopt: inherit the environment
  std::string dir;                              // empty: the current directory
  std::optional<std::string> stdinData;         // nullopt: /dev/null
  bool combineOutput = false;  // stdout and stderr into stdoutData, interleaved as written
  size_t maxOutputBytes = 1 << 20;  // per stream, or in total when combined
  std::optional<Clock::duration> timeout;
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

  // "" on success; else "exit status 1", "signal: killed", "context deadline exceeded" or
  // "context canceled".
  std::string FailureText() const;
};

// Runs the process to its end. An error only when it could not be started, e.g.
// "fork/exec /x: permission denied"; a process that ran and failed is a result.
Expected<ProcessResult> RunProcess(const Context& ctx, const ProcessOptions& spec);

// Go's exec.LookPath: a name with a "/" is checked as is, else each PATH entry ("" is ".") in
// turn; the first regular file with an execute bit wins.
std::optional<std::string> LookPath(std::string_view name);

}  // namespace tarvinex::base
