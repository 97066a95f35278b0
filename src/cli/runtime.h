#pragma once
// The one record every command shares: the three standard streams and the settings of the root
// flags, plus the routines that read a request and write exactly one JSON document.

#include <sys/types.h>

#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "capabilitypack/store.h"
#include "cliparse/command.h"
#include "grant/issue.h"
#include "grant/key.h"
#include "httpclient/client.h"
#include "json/bind.h"
#include "localaction/engine.h"
#include "platform/endpoints.h"
#include "platform/media_client.h"
#include "platform/session.h"
#include "provider/credential.h"
#include "runbook/engine.h"
#include "workspace/engine.h"

namespace tarvinex::cli {

// A platform session and the service addresses it was made for.
struct PlatformSessionParts {
  std::shared_ptr<platform::Session> session;
  platform::Endpoints endpoints;
};

// A media client over the signed-in session.
struct MediaClientParts {
  platform::Client client;
  std::shared_ptr<platform::Session> session;
};

// Reads one secret for a command from (standard input, standard error); tests and embedders put
// one in, the program reads from the terminal with echo off.
using SecretReader = std::function<base::Expected<provider::SecretBytes>(std::istream& in, std::ostream& err)>;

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
  // Injected by tests or embedders; empty: every engine and platform client uses its own default.
  // The platform works on a copy that never follows redirects.
  std::optional<httpclient::Client> httpClient;
  // The desktop secret store, opened on first use by SecureCredentialStore and kept for the rest
  // of the process; tests put their own here.
  std::shared_ptr<provider::CredentialStore> credentialStore;
  // Empty: secrets are read from the terminal at standard input, hidden.
  SecretReader secretReader;

  // The request bytes of a path, or of standard input for exactly "-"; at most 8 MiB, read in
  // pieces no larger than what arrives (never a buffer of the limit up front). A wait for input
  // ends when ctx ends.
  base::Expected<std::string> ReadRequest(const base::Context& ctx, const std::string& path) const;

  base::Expected<localaction::Engine> Engine() const { return VerificationEngine("cli"); }
  base::Expected<localaction::Engine> VerificationEngine(const std::string& interface) const;

  // A runbook engine with the effective policy path and runbookStateDir; reads and creates nothing.
  base::Expected<runbook::Engine> RunbookEngine(const std::string& interface) const;

  // A pack manager over capabilityStoreDir with the system clock; creates nothing.
  base::Expected<capabilitypack::Manager> CapabilityManager() const;
  // The runtime's credential store: the desktop secret store unless one was put in.
  std::shared_ptr<provider::CredentialStore> SecureCredentialStore();
  // The secret store first, the process environment only when the store fails.
  std::shared_ptr<provider::CredentialResolver> ProviderCredentialResolver();
  // A workspace engine over the policy, the workspace state directory and the pack store, which
  // never shows the signing key or the platform state inside its sandbox. Creates nothing.
  base::Expected<workspace::Engine> WorkspaceEngine(const std::string& interface);
  // The service addresses: the flag, else the environment variable, else the built-in default.
  base::Expected<platform::Endpoints> Endpoints() const;
  // Null (the platform's default transport) unless an HTTP client was injected.
  std::shared_ptr<const platform::Transport> PlatformTransport() const;
  // The session over the token store in the platform state directory (created when missing).
  base::Expected<PlatformSessionParts> PlatformSession(const std::vector<std::string>& requiredScopes) const;
  // The media client over that session; reads no sign-in and sends nothing yet.
  base::Expected<MediaClientParts> MediaClient(const std::vector<std::string>& requiredScopes) const;

  base::Expected<std::string> SigningKeyPath() const;
  base::Expected<std::string> ResolvedPolicyPath() const;
  std::string EffectivePolicyPath() const;
  // The signing key for issuing; a load error carries the hint to run `grant keygen`.
  base::Expected<grant::SigningKey> SigningKey() const;
  // Fills a grant request's blank ids, machine id, validity and limits with their defaults.
  base::Status CompleteGrantRequest(grant::Request& request) const;
};

inline constexpr size_t kMaxRequestBytes = 8 << 20;

// The descriptor under `in` when it is the program's own standard input (the stream Execute
// makes), else -1: an injected stream has none and is never a terminal.
int InputDescriptor(std::istream& in);
// One read(2) of at most n bytes from fd, waiting in poll beside ctx's wake-up descriptor: the
// count, 0 at the end of input, -1 with errno set, or kInputEnded when ctx ended first.
inline constexpr ssize_t kInputEnded = -2;
ssize_t ReadInputOrEnd(const base::Context& ctx, int fd, char* buf, size_t n);

// One compact document and a newline, <, > and & literal, written whole or not at all: nothing is
// written when ctx has ended (the program was asked to stop), and ctx's error is returned. A
// failed write reports its errno ("write /dev/stdout: no space left on device").
base::Status WriteLine(const base::Context& ctx, std::ostream& out, std::string line);

template <class T>
base::Status EncodeJSON(const base::Context& ctx, std::ostream& out, const T& value) {
  TX_TRY(std::string line, json::Marshal(value, json::WriteOptions{.escapeHTML = false, .indent = false}));
  return WriteLine(ctx, out, std::move(line));
}

// Writes a result; its value is the exit code of the result's outcome.
base::Expected<int> WriteResult(const base::Context& ctx, std::ostream& out, const localaction::Result& result);

// The program's identity in every document, from the build identity.
localaction::Tool ToolIdentity();

// Default directories, computed from XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME.
std::string DefaultArtifactDir();
std::string DefaultWorkspaceStateDir();
std::string DefaultRunbookStateDir();
std::string DefaultCapabilityStoreDir();
std::string DefaultPlatformStateDir();
std::string UserCacheDir();   // empty when unavailable
std::string UserConfigDir();  // empty when unavailable

std::unique_ptr<cliparse::Command> NewRootCommandWithRuntime(CommandRuntime& rt);

// Runs one command line (without the program name) over the runtime under ctx, the root context;
// the process exit code. An error that ends the command goes to standard error with exit code 3.
// Once ctx has ended no document is written.
int ExecuteArgs(const base::Context& ctx, CommandRuntime& rt, const std::vector<std::string>& args);

// The process entry under the root context: standard streams on descriptors 0, 1 and 2, the
// command line, the exit code.
int Execute(const base::Context& ctx, int argc, char** argv);

}  // namespace tarvinex::cli
