#pragma once
// The sandbox behind every workspace process, script and adapter run, and its one backend: the
// external program bwrap with a fixed argument list (fresh namespaces of every kind, no
// capabilities, the system's runtime directories and the granted read roots read-only, the
// output directory writable, a cleared environment). Time and output are the only limits.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/unique_fd.h"

namespace tarvinex::workspace {

inline constexpr std::string_view kBwrapSandboxName = "linux-bwrap-v1";

// A file whose bytes were read once while they were digested, held in a sealed memfd, and shown
// inside the sandbox at its own path instead of whatever the path holds when the run starts.
struct PinnedFile {
  std::string path;  // absolute, links resolved
  std::shared_ptr<const base::UniqueFd> data;
  uint32_t mode = 0555;
};

struct SandboxRequest {
  std::string executable;  // absolute, links resolved
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> readRoots;
  std::string outputDir;
  std::map<std::string, std::string> env;
  std::string stdinData;
  int64_t maxOutputBytes = 0;  // standard output and error together; the time limit is the context's
  std::vector<PinnedFile> pinned;
  // The program's own secrets (signing key, platform state): hidden where a read root shows them.
  std::vector<std::string> privatePaths;
};

struct SandboxResult {
  std::optional<int> exitCode;  // -1 when the sandbox program ended by a signal
  std::string signal;           // "killed", "terminated", ...
  bool timedOut = false;        // the caller's context ended
  std::string stdoutText;
  std::string stderrText;
  bool outputTruncated = false;
  bool outputLimitExceeded = false;
};

class SandboxRunner {
 public:
  virtual ~SandboxRunner() = default;
  virtual bool Available() = 0;
  virtual std::string Name() const = 0;
  // An error only when the sandbox program could not be started while ctx was still live.
  virtual base::Expected<SandboxResult> Run(const base::Context& ctx, const SandboxRequest& request) = 0;
};

// The bwrap runner over `program` (empty: unavailable without a probe). The probe runs once, on
// the first Available(), with the runs' own fixed options and a 10 s limit.
std::shared_ptr<SandboxRunner> NewBwrapRunner(std::string program);
// The bwrap runner over the first bwrap of an absolute PATH entry.
std::shared_ptr<SandboxRunner> NewDefaultBwrapRunner();

// The argument list given to bwrap for `request` (after the program name), and the descriptors
// it names: each pinned file's memfd at its number. Exposed for the runner's tests.
struct BwrapInvocation {
  std::vector<std::string> args;
  std::vector<std::pair<int, int>> fds;  // (memfd, number in the child)
};
BwrapInvocation BwrapArguments(const SandboxRequest& request);
// The fixed argument list of the availability probe.
std::vector<std::string> BwrapProbeArguments();
// The "--dir" entries that make every bind target's ancestors exist in the empty root.
std::vector<std::string> SandboxParentDirs(const std::vector<std::string>& readRoots, std::string_view outputDir);

}  // namespace tarvinex::workspace
