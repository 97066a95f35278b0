#include "cli/runtime.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "base/path.h"
#include "base/text.h"
#include "buildinfo/buildinfo.h"

namespace tarvinex::cli {
namespace {

std::string envDir(const char* xdg, const char* homeSuffix) {
  const char* x = std::getenv(xdg);
  if (x != nullptr && *x != '\0') {
    if (!base::IsAbs(x)) return {};
    return x;
  }
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return {};
  return std::string(home) + homeSuffix;
}

// ".name" made absolute, or "/fallback" when the working directory cannot be read.
std::string absoluteOr(std::string_view rel, std::string_view fallback) {
  auto abs = base::Abs(rel);
  if (abs) return *abs;
  return "/" + std::string(fallback);
}

std::string usable(std::string dir) { return base::IsBlank(dir) ? std::string() : dir; }

}  // namespace

std::string UserCacheDir() { return envDir("XDG_CACHE_HOME", "/.cache"); }
std::string UserConfigDir() { return envDir("XDG_CONFIG_HOME", "/.config"); }

std::string DefaultArtifactDir() {
  auto d = usable(UserCacheDir());
  return d.empty() ? ".tarvinex-artifacts" : base::Join({d, "tarvinex", "artifacts"});
}
std::string DefaultWorkspaceStateDir() {
  auto d = usable(UserCacheDir());
  return d.empty() ? ".tarvinex-workspace" : base::Join({d, "tarvinex", "workspace"});
}
std::string DefaultRunbookStateDir() {
  auto d = usable(UserCacheDir());
  return d.empty() ? absoluteOr(".tarvinex-runbook", "tarvinex-runbook") : base::Join({d, "tarvinex", "runbook"});
}
std::string DefaultCapabilityStoreDir() {
  auto d = usable(UserConfigDir());
  return d.empty() ? absoluteOr(".tarvinex-capability-packs", "tarvinex-capability-packs")
                   : base::Join({d, "tarvinex", "capability-packs"});
}
std::string DefaultPlatformStateDir() {
  auto d = usable(UserConfigDir());
  return d.empty() ? absoluteOr(".tarvinex-platform", "tarvinex-platform") : base::Join({d, "tarvinex", "platform"});
}

base::Expected<std::string> CommandRuntime::SigningKeyPath() const {
  if (!base::IsBlank(signingKeyFile)) return base::Abs(signingKeyFile);
  auto cfg = usable(UserConfigDir());
  if (!cfg.empty()) return base::Join({cfg, "tarvinex", "signing-key.json"});
  return base::Abs(base::Join({".tarvinex", "signing-key.json"}));
}

base::Expected<std::string> CommandRuntime::ResolvedPolicyPath() const {
  if (!base::IsBlank(policyPath)) return base::Abs(policyPath);
  TX_TRY(std::string key, SigningKeyPath());
  return base::Join({base::Dir(key), "execution-policy.json"});
}

std::string CommandRuntime::EffectivePolicyPath() const {
  if (!base::IsBlank(policyPath)) return policyPath;
  auto resolved = ResolvedPolicyPath();
  return resolved ? *resolved : policyPath;
}

base::Expected<std::string> CommandRuntime::ReadRequest(const std::string& path) const {
  std::string data;
  constexpr size_t kLimit = kMaxRequestBytes + 1;
  if (path == "-") {
    std::istream& in = *stdinStream;
    data.resize(kLimit);
    in.read(data.data(), static_cast<std::streamsize>(kLimit));
    data.resize(static_cast<size_t>(in.gcount()));
    if (in.bad()) return base::Fail("read /dev/stdin: input/output error");
  } else {
    if (base::HasNul(path)) return base::Fail(base::Errorf("open {}: invalid argument", path));
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail(base::Errorf("open {}: {}", path, base::ErrnoText(errno)));
    data.resize(kLimit);
    size_t got = 0;
    int readErr = 0;
    while (got < kLimit) {
      ssize_t n = ::read(fd, data.data() + got, kLimit - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        readErr = errno;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    int closeErr = ::close(fd) == 0 ? 0 : errno;
    if (readErr != 0) return base::Fail(base::Errorf("read {}: {}", path, base::ErrnoText(readErr)));
    if (closeErr != 0) return base::Fail(base::Errorf("close {}: {}", path, base::ErrnoText(closeErr)));
    data.resize(got);
  }
  if (data.size() >= kLimit) return base::Fail("request exceeds 8 MiB limit");
  return data;
}

base::Expected<localaction::Engine> CommandRuntime::VerificationEngine(const std::string& interface) const {
  localaction::EngineOptions opts;
  const buildinfo::Info info = buildinfo::Current();
  opts.tool = localaction::Tool{.name = info.name, .version = info.version, .build = buildinfo::Build()};
  opts.interface = interface;
  opts.artifactDir = artifactDir;
  return localaction::NewEngine(std::move(opts));
}

base::Error ResultExit(int code) { return base::Error(std::string()).WithDetail(resultExitError(code)); }

base::Status WriteLine(std::ostream& out, std::string line) {
  line += '\n';
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) return base::Fail("write /dev/stdout: broken pipe");
  return {};
}

base::Status WriteResult(std::ostream& out, const localaction::Result& result) {
  TX_TRY_STATUS(EncodeJSON(out, result));
  int code = result.ExitCode();
  if (code == 0) return {};
  return base::Fail(ResultExit(code));
}

int ExecuteArgs(CommandRuntime& rt, const std::vector<std::string>& args) {
  auto root = NewRootCommandWithRuntime(rt);
  auto status = cliparse::Execute(*root, args, base::Context::Background());
  if (status) return 0;
  if (const auto* exit = status.error().Find<resultExitError>()) return exit->code;
  *rt.stderrStream << status.error().Message() << '\n';
  rt.stderrStream->flush();
  return 3;
}

int Execute(int argc, char** argv) {
  CommandRuntime rt;
  rt.stdinStream = &std::cin;
  rt.stdoutStream = &std::cout;
  rt.stderrStream = &std::cerr;
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ExecuteArgs(rt, args);
}

}  // namespace tarvinex::cli
