#pragma once
// The one record every command shares: the three standard streams and the settings of the root
// flags, plus the routines that read a request and write exactly one JSON document.

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "cliparse/command.h"
#include "json/bind.h"
#include "localaction/engine.h"

namespace tarvinex::cli {

struct CommandRuntime {
  std::istream* stdinStream = nullptr;
  std::ostream* stdoutStream = nullptr;
  std::ostream* stderrStream = nullptr;
  std::string artifactDir;
  std::string policyPath;
  std::string stateDir;
  std::string runbookStateDir;
  std::string signingKeyFile;
  std::string capabilityStoreDir;
  std::string platformStateDir;
  std::string accountBaseURL;
  std::string mediaBaseURL;
  std::string workingDir;

  // The request bytes of a path, or of standard input for exactly "-"; at most 8 MiB.
  base::Expected<std::string> ReadRequest(const std::string& path) const;

  base::Expected<localaction::Engine> Engine() const { return VerificationEngine("cli"); }
  base::Expected<localaction::Engine> VerificationEngine(const std::string& interface) const;

  base::Expected<std::string> SigningKeyPath() const;
  base::Expected<std::string> ResolvedPolicyPath() const;
  std::string EffectivePolicyPath() const;
};

// Carries only the exit code of a document that was already written; its text is empty.
struct resultExitError : base::ErrorDetail {
  int code;
  explicit resultExitError(int c) : code(c) {}
};

base::Error ResultExit(int code);

inline constexpr size_t kMaxRequestBytes = 8 << 20;

// One compact document and a newline, <, > and & literal; nothing is written when encoding fails.
base::Status WriteLine(std::ostream& out, std::string line);

template <class T>
base::Status EncodeJSON(std::ostream& out, const T& value) {
  TX_TRY(std::string line, json::Marshal(value, json::WriteOptions{.escapeHTML = false, .indent = false}));
  return WriteLine(out, std::move(line));
}

// Writes a result and returns the error that carries its exit code (nothing for "passed").
base::Status WriteResult(std::ostream& out, const localaction::Result& result);

// Default directories, computed from XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME.
std::string DefaultArtifactDir();
std::string DefaultWorkspaceStateDir();
std::string DefaultRunbookStateDir();
std::string DefaultCapabilityStoreDir();
std::string DefaultPlatformStateDir();
std::string UserCacheDir();   // empty when unavailable
std::string UserConfigDir();  // empty when unavailable

std::unique_ptr<cliparse::Command> NewRootCommandWithRuntime(CommandRuntime& rt);

// Runs one command line (without the program name) over the runtime; the process exit code.
int ExecuteArgs(CommandRuntime& rt, const std::vector<std::string>& args);

// The process entry: standard streams, the command line, the exit code.
int Execute(int argc, char** argv);

}  // namespace tarvinex::cli
