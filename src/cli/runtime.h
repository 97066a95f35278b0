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

struct commandRuntime {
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
  base::Expected<std::string> readRequest(const std::string& path) const;

  base::Expected<localaction::Engine> engine() const { return verificationEngine("cli"); }
  base::Expected<localaction::Engine> verificationEngine(const std::string& interface) const;

  base::Expected<std::string> signingKeyPath() const;
  base::Expected<std::string> resolvedPolicyPath() const;
  std::string effectivePolicyPath() const;
};

// Carries only the exit code of a document that was already written; its text is empty.
struct resultExitError : base::ErrorDetail {
  int code;
  explicit resultExitError(int c) : code(c) {}
};

base::Error ResultExit(int code);

inline constexpr size_t kMaxRequestBytes = 8 << 20;

// One compact document and a newline, <, > and & literal; nothing is written when encoding fails.
base::Status writeLine(std::ostream& out, std::string line);

template <class T>
base::Status encodeJSON(std::ostream& out, const T& value) {
  TX_TRY(std::string line, json::Marshal(value, json::WriteOptions{.escapeHTML = false, .indent = false}));
  return writeLine(out, std::move(line));
}

// Writes a result and returns the error that carries its exit code (nothing for "passed").
base::Status writeResult(std::ostream& out, const localaction::Result& result);

template <class T>
base::Status decodeStrict(std::string_view bytes, T& target) {
  return json::DecodeStrict(bytes, target);
}

// Default directories, computed from XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME.
std::string defaultArtifactDir();
std::string defaultWorkspaceStateDir();
std::string defaultRunbookStateDir();
std::string defaultCapabilityStoreDir();
std::string defaultPlatformStateDir();
std::string userCacheDir();   // empty when unavailable
std::string userConfigDir();  // empty when unavailable

std::unique_ptr<cliparse::Command> newRootCommandWithRuntime(commandRuntime& rt);

// Runs one command line (without the program name) over the runtime; the process exit code.
int ExecuteArgs(commandRuntime& rt, const std::vector<std::string>& args);

// The process entry: standard streams, the command line, the exit code.
int Execute(int argc, char** argv);

}  // namespace tarvinex::cli
