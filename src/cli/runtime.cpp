/*
 * Sets up what every command runs on: descriptors 0 and 1 wrapped in stream buffers, default
 * directories from XDG_CACHE_HOME, XDG_CONFIG_HOME and HOME, and the engines built from the
 * root-flag settings. Control enters at Execute, which builds a CommandRuntime and hands the
 * arguments to ExecuteArgs and the root command. Commands then read through ReadRequest and answer
 * through WriteLine. readOrEnd is the one blocking read, used by the input buffer, by ReadRequest
 * on files and by ReadInputOrEnd, so a stopped context ends any wait for input. The buffers keep
 * the errno of their last failure, and ReadRequest and WriteLine recover it by dynamic_cast on the
 * stream's buffer.
 */
#include "cli/runtime.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <streambuf>

#include "base/path.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "browser/runtime.h"
#include "buildinfo/buildinfo.h"

namespace tarvinex::cli {
namespace {

// A set, non-empty XDG variable wins. A relative one yields empty instead of falling back to HOME.
// Otherwise HOME plus the suffix, e.g. HOME=/home/u gives "/home/u/.cache"; no HOME gives empty.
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
  // A failed Abs does not fail the caller; it yields the fallback at the filesystem root.
  auto abs = base::Abs(rel);
  if (abs) return *abs;
  return "/" + std::string(fallback);
}

// Blank strings count as unavailable, so the callers below take their fallback.
std::string usable(std::string dir) { return base::IsBlank(dir) ? std::string() : dir; }

// readOrEnd's answer when the context ended before any input arrived.
constexpr ssize_t kEnded = -2;

// Reads what fd has, waiting in poll beside ctx's wake-up descriptor: the byte count, 0 at end of
// input, -1 with errno set on failure, or kEnded.
ssize_t readOrEnd(const base::Context& ctx, int fd, char* buf, size_t n) {
  while (true) {
    // Checked on each pass, so a context ending between an EINTR and the next poll is still seen.
    if (ctx.Done()) return kEnded;
    // A context that can never end has no descriptor (-1), which poll skips.
    pollfd fds[2] = {{fd, POLLIN, 0}, {ctx.WaitFd(), POLLIN, 0}};
    // Timeout -1 waits without limit; only data, the end of input, an error or the context's
    // descriptor wakes it.
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    // The context wins when both are ready, so a stop is honored even while input keeps arriving.
    if (fds[1].revents != 0) return kEnded;
    const ssize_t got = ::read(fd, buf, n);
    // EAGAIN: a descriptor inherited in non-blocking mode; wait again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    return got;
  }
}

// Appends what `fill` gives (read's answers: a count, 0 at the end, negative when it failed)
// until the end or `limit` bytes in all. The buffer grows with what arrives, never to the limit
// up front, and is never zero-filled.
template <class Fill>
ssize_t readUpTo(std::string& data, size_t limit, Fill fill) {
  // Starts at 64 KiB and doubles each time a read fills its whole chunk, up to 1 MiB. Large
  // requests then need few reads, and small ones never reserve much.
  size_t chunk = 64 << 10;
  while (data.size() < limit) {
    const size_t old = data.size();
    const size_t want = std::min(chunk, limit - old);
    ssize_t got = 0;
    // The callback's return sets the final size. A failed or empty read adds 0, so the string is
    // cut back to the bytes already held.
    data.resize_and_overwrite(old + want, [&](char* p, size_t) {
      got = fill(p + old, want);
      return old + static_cast<size_t>(std::max<ssize_t>(got, 0));
    });
    // Ends on 0 at end of input, or on the fill's negative answer (-1 or kEnded) returned
    // unchanged for the caller.
    if (got <= 0) return got;
    if (static_cast<size_t>(got) == want) chunk = std::min<size_t>(chunk * 2, 1 << 20);
  }
  // Reaching the limit also returns 0; the caller tells a too-long input apart by the data's size.
  return 0;
}

// Standard input of the program: a descriptor read through readOrEnd, so a wait for input ends,
// as the end of input, when the context ends. Keeps the errno of a failed read.
class fdInputBuf : public std::streambuf {
 public:
  fdInputBuf(int fd, base::Context ctx) : fd_(fd), ctx_(std::move(ctx)) {}
  int Errno() const { return errno_; }
  int Fd() const { return fd_; }

 protected:
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    const ssize_t n = readOrEnd(ctx_, fd_, buf_, sizeof buf_);
    // End of input, a failure and a stopped context all appear to the stream as end of file. Only
    // a real failure (-1) records its errno.
    if (n <= 0) {
      if (n == -1) errno_ = errno;
      return traits_type::eof();
    }
    setg(buf_, buf_, buf_ + n);
    return traits_type::to_int_type(*gptr());
  }

 private:
  int fd_;
  base::Context ctx_;
  int errno_ = 0;
  char buf_[64 << 10];
};

// Standard output of the program: writes go straight to the descriptor, with no buffer of their
// own, and the errno of a failed write is kept for WriteLine to report.
class fdOutputBuf : public std::streambuf {
 public:
  explicit fdOutputBuf(int fd) : fd_(fd) {}
  int Errno() const { return errno_; }

 protected:
  int_type overflow(int_type c) override {
    // eof is a flush request; with no buffer there is nothing to flush.
    if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
    const char ch = traits_type::to_char_type(c);
    return xsputn(&ch, 1) == 1 ? c : traits_type::eof();
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    std::streamsize done = 0;
    while (done < n) {
      // Loops over partial writes until all n bytes are written or the write fails.
      const ssize_t w = ::write(fd_, s + done, static_cast<size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // A write that reports 0 bytes is recorded as EIO, so the caller still gets an errno.
        errno_ = w < 0 ? errno : EIO;
        break;
      }
      done += w;
    }
    // A short count makes the ostream set badbit, which WriteLine then reports.
    return done;
  }

 private:
  int fd_;
  int errno_ = 0;
};

}  // namespace

int InputDescriptor(std::istream& in) {
  // Only the buffer Execute installs has a descriptor; any other stream gives -1.
  const auto* fd = dynamic_cast<const fdInputBuf*>(in.rdbuf());
  return fd == nullptr ? -1 : fd->Fd();
}

ssize_t ReadInputOrEnd(const base::Context& ctx, int fd, char* buf, size_t n) {
  // Keeps the public constant and the local one equal, so callers can compare against kInputEnded.
  static_assert(kEnded == kInputEnded);
  return readOrEnd(ctx, fd, buf, n);
}

std::string UserCacheDir() { return envDir("XDG_CACHE_HOME", "/.cache"); }
std::string UserConfigDir() { return envDir("XDG_CONFIG_HOME", "/.config"); }

std::string DefaultArtifactDir() {
  auto d = usable(UserCacheDir());
  // Falls back to a path relative to the working directory; the runbook, capability and platform
  // defaults below make theirs absolute.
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

// Order: the flag made absolute, then the user config directory, then ".tarvinex/signing-key.json"
// made absolute against the working directory.
base::Expected<std::string> CommandRuntime::SigningKeyPath() const {
  if (!base::IsBlank(signingKeyFile)) return base::Abs(signingKeyFile);
  auto cfg = usable(UserConfigDir());
  if (!cfg.empty()) return base::Join({cfg, "tarvinex", "signing-key.json"});
  return base::Abs(base::Join({".tarvinex", "signing-key.json"}));
}

base::Expected<std::string> CommandRuntime::ResolvedPolicyPath() const {
  if (!base::IsBlank(policyPath)) return base::Abs(policyPath);
  // Without a policy flag, the policy sits beside the key, e.g. config "/home/u/.config" gives
  // "/home/u/.config/tarvinex/execution-policy.json".
  TX_TRY(std::string key, SigningKeyPath());
  return base::Join({base::Dir(key), "execution-policy.json"});
}

std::string CommandRuntime::EffectivePolicyPath() const {
  // A set flag is returned as given, not made absolute. When resolution fails, the blank flag
  // itself is returned.
  if (!base::IsBlank(policyPath)) return policyPath;
  auto resolved = ResolvedPolicyPath();
  return resolved ? *resolved : policyPath;
}

base::Expected<std::string> CommandRuntime::ReadRequest(const base::Context& ctx, const std::string& path) const {
  // One past the limit, so a request of exactly 8 MiB is accepted and any longer one is detected
  // by its size.
  constexpr size_t kLimit = kMaxRequestBytes + 1;
  std::string data;
  if (path == "-") {
    std::streambuf& in = *stdinStream->rdbuf();
    (void)readUpTo(data, kLimit, [&in](char* p, size_t n) { return static_cast<ssize_t>(in.sgetn(p, n)); });
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (const auto* fd = dynamic_cast<const fdInputBuf*>(&in); fd != nullptr && fd->Errno() != 0) {
      return base::Fail("read /dev/stdin: " + base::ErrnoText(fd->Errno()));
    }
  } else {
    // A path with a NUL byte cannot be passed to open and is refused as invalid.
    if (base::HasNul(path)) return base::Fail(base::Errorf("open {}: invalid argument", path));
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.Valid()) return base::Fail(base::Errorf("open {}: {}", path, base::ErrnoText(errno)));
    const ssize_t last = readUpTo(data, kLimit, [&](char* p, size_t n) { return readOrEnd(ctx, fd.Get(), p, n); });
    // errno is captured before Close, which may overwrite it.
    const int readErr = last == -1 ? errno : 0;
    const int closeErr = fd.Close();
    // A stopped context is reported ahead of any read or close error.
    if (last == kEnded) return base::Fail(*ctx.Err());
    if (readErr != 0) return base::Fail(base::Errorf("read {}: {}", path, base::ErrnoText(readErr)));
    if (closeErr != 0) return base::Fail(base::Errorf("close {}: {}", path, base::ErrnoText(closeErr)));
  }
  if (data.size() >= kLimit) return base::Fail("request exceeds 8 MiB limit");
  return data;
}

localaction::Tool ToolIdentity() {
  const buildinfo::Info info = buildinfo::Current();
  return localaction::Tool{.name = info.name, .version = info.version, .build = buildinfo::Build()};
}

base::Expected<localaction::Engine> CommandRuntime::VerificationEngine(const std::string& interface) const {
  localaction::EngineOptions opts;
  opts.tool = ToolIdentity();
  opts.interface = interface;
  opts.artifactDir = artifactDir;
  opts.browserRuntime = browser::NewRuntime();
  return localaction::NewEngine(std::move(opts));
}

base::Expected<runbook::Engine> CommandRuntime::RunbookEngine(const std::string& interface) const {
  return runbook::NewEngine(ToolIdentity(), interface, EffectivePolicyPath(), runbookStateDir);
}

base::Expected<capabilitypack::Manager> CommandRuntime::CapabilityManager() const {
  return capabilitypack::NewManager(capabilityStoreDir);
}

std::shared_ptr<provider::CredentialStore> CommandRuntime::SecureCredentialStore() {
  // Opened on first call only; a store put in beforehand is kept and returned unchanged.
  if (!credentialStore) credentialStore = provider::NewSystemCredentialStore(nullptr);
  return credentialStore;
}

std::shared_ptr<provider::CredentialResolver> CommandRuntime::ProviderCredentialResolver() {
  return std::make_shared<provider::ChainedCredentialResolver>(
      SecureCredentialStore(), std::make_shared<provider::EnvironmentCredentialResolver>());
}

base::Expected<workspace::Engine> CommandRuntime::WorkspaceEngine(const std::string& interface) {
  workspace::EngineOptions opts;
  opts.tool = ToolIdentity();
  opts.interface = interface;
  opts.policyPath = EffectivePolicyPath();
  opts.stateDir = stateDir;
  opts.capabilityPackDir = capabilityStoreDir;
  opts.credentialResolver = ProviderCredentialResolver();
  opts.httpClient = httpClient;
  // The key path is added only when it resolves. The platform directory is added absolute when
  // possible, else as given.
  if (auto key = SigningKeyPath()) opts.privatePaths.push_back(*key);
  if (!base::IsBlank(platformStateDir)) {
    auto platform = base::Abs(platformStateDir);
    opts.privatePaths.push_back(platform ? *platform : platformStateDir);
  }
  return workspace::NewEngine(std::move(opts));
}

base::Status WriteLine(const base::Context& ctx, std::ostream& out, std::string line) {
  // The program was asked to stop: the work may be incomplete, so no document says otherwise.
  if (auto err = ctx.Err()) return base::Fail(*err);
  line += '\n';
  // Written as one piece and flushed at once, so a failed write is seen here rather than at exit.
  out.write(line.data(), static_cast<std::streamsize>(line.size()));
  out.flush();
  if (!out) {
    // EPIPE is reported when the stream is not on fdOutputBuf or it recorded no errno.
    int err = EPIPE;
    if (const auto* fd = dynamic_cast<const fdOutputBuf*>(out.rdbuf()); fd != nullptr && fd->Errno() != 0) {
      err = fd->Errno();
    }
    return base::Fail("write /dev/stdout: " + base::ErrnoText(err));
  }
  return {};
}

base::Expected<int> WriteResult(const base::Context& ctx, std::ostream& out, const localaction::Result& result) {
  TX_TRY_STATUS(EncodeJSON(ctx, out, result));
  // The exit code comes only after the document was fully written; a failed write returns the
  // error instead.
  return result.ExitCode();
}

int ExecuteArgs(const base::Context& ctx, CommandRuntime& rt, const std::vector<std::string>& args) {
  auto root = NewRootCommandWithRuntime(rt);
  auto code = cliparse::Execute(*root, args, ctx);
  if (code) return *code;
  *rt.stderrStream << code.error().Message() << '\n';
  rt.stderrStream->flush();
  return 3;
}

int Execute(const base::Context& ctx, int argc, char** argv) {
  // The input buffer holds a 64 KiB array, so it is allocated on the heap; the output buffer has
  // none.
  auto in = std::make_unique<fdInputBuf>(STDIN_FILENO, ctx);
  fdOutputBuf out(STDOUT_FILENO);
  std::istream inStream(in.get());
  std::ostream outStream(&out);
  CommandRuntime rt;
  rt.stdinStream = &inStream;
  rt.stdoutStream = &outStream;
  rt.stderrStream = &std::cerr;
  // Drops the program name when present; argc 0 gives an empty argument list.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  return ExecuteArgs(ctx, rt, args);
}

}  // namespace tarvinex::cli
