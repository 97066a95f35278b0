/*
 * Builds the argument list for the external bwrap program and runs a sandboxed process through it
 * with base::RunProcess. fixedHead supplies the namespace, capability and runtime-directory rows
 * that the one-time availability probe and every run share. BwrapArguments then adds, in order,
 * parent directories, read-root binds, pinned memfds, masks over private paths, the writable
 * output directory and the environment; each later row covers what earlier ones show. bwrapRunner
 * probes once, under a once_flag, on the first Available(). Its Run rewinds each pinned
 * descriptor, starts bwrap and maps the process result onto a SandboxResult.
 */
#include "workspace/sandbox.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "workspace/guard.h"
#include "workspace/owned_file.h"

namespace tarvinex::workspace {
namespace {

using namespace std::chrono_literals;

// bwrap itself starts with this PATH, and so does the sandboxed program unless request.env sets
// PATH; that later --setenv wins.
constexpr std::string_view kFixedPath = "/usr/bin:/bin";
// A probe that runs past this limit counts as unavailable.
constexpr auto kProbeLimit = 10s;
// Pinned files go to the child from this number up.
constexpr int kFirstPinnedFd = 3;

// stat follows links, and any stat failure counts as absent, not only a missing path.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The runtime roots that exist now, in their fixed order.
std::vector<std::string> linuxRuntimeRoots() {
  std::vector<std::string> roots;
  // Only roots that exist are kept, because --ro-bind fails on a missing source; the list also
  // limits which pinned files BwrapArguments accepts.
  for (const char* r : {"/usr", "/bin", "/lib", "/lib64"}) {
    if (exists(r)) roots.emplace_back(r);
  }
  return roots;
}

void add(std::vector<std::string>& args, std::initializer_list<std::string_view> more) {
  for (auto a : more) args.emplace_back(a);
}

// Rows every run and the probe share: namespaces, no capabilities, the runtime directories.
std::vector<std::string> fixedHead() {
  std::vector<std::string> args;
  // --die-with-parent, together with the SIGKILL parent-death signal in Run, ends the sandbox with
  // this process. --unshare-all leaves only loopback networking.
  add(args, {"--die-with-parent", "--new-session", "--unshare-all", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"});
  // As root the sandboxed program would otherwise keep nearly every capability in its namespaces
  // and could remount a read-only bind writable.
  add(args, {"--cap-drop", "ALL"});
  for (const auto& r : linuxRuntimeRoots()) add(args, {"--ro-bind", r, r});
  // /etc starts empty in the sandbox; only the loader cache and the alternatives links are shown
  // from the host, when present.
  add(args, {"--dir", "/etc"});
  if (exists("/etc/ld.so.cache")) add(args, {"--ro-bind", "/etc/ld.so.cache", "/etc/ld.so.cache"});
  if (exists("/etc/alternatives")) add(args, {"--ro-bind", "/etc/alternatives", "/etc/alternatives"});
  return args;
}

// --clearenv drops everything bwrap inherited before the fixed PATH, LANG and HOME are set; rows
// appended after this call override these values.
void fixedEnvironment(std::vector<std::string>& args) {
  add(args, {"--clearenv", "--setenv", "PATH", kFixedPath, "--setenv", "LANG", "C.UTF-8", "--setenv", "HOME",
             "/nonexistent"});
}

// True when inner lies within outer; the argument order is the reverse of WithinAny's.
bool contains(const std::string& outer, const std::string& inner) { return WithinAny(inner, {outer}); }

// Private paths that a read root shows: those that exist and lie inside a read root or contain
// one, with links resolved; each with whether it is a directory.
std::vector<std::pair<std::string, bool>> visiblePrivatePaths(const SandboxRequest& request) {
  std::vector<std::pair<std::string, bool>> out;
  for (const auto& p : request.privatePaths) {
    auto resolved = ResolveLinks(p);
    // A path whose links cannot be resolved, or that does not exist, has nothing to hide and is
    // skipped.
    if (!resolved) continue;
    struct stat st {};
    if (::stat(resolved->c_str(), &st) != 0) continue;
    // A path counts as shown when it lies under a read root or when a read root lies inside it,
    // for example a private /a above the read root /a/b.
    const bool shown = WithinAny(*resolved, request.readRoots) ||
                       std::any_of(request.readRoots.begin(), request.readRoots.end(),
                                   [&](const std::string& root) { return contains(*resolved, root); });
    if (!shown) continue;
    // A path named twice, or reached through two links, is listed once.
    if (std::none_of(out.begin(), out.end(), [&](const auto& e) { return e.first == *resolved; })) {
      out.emplace_back(*resolved, S_ISDIR(st.st_mode));
    }
  }
  return out;
}

// Keeps the permission bits together with setuid, setgid and sticky, as four octal digits for
// --perms: 0100755 gives "0755" and 0555 gives "0555".
std::string octal(uint32_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", mode & 07777);
  return buf;
}

class bwrapRunner : public SandboxRunner {
 public:
  explicit bwrapRunner(std::string program) : program_(std::move(program)) {}

  std::string Name() const override { return std::string(kBwrapSandboxName); }

  bool Available() override {
    // Concurrent first callers wait for the one probe; every later call returns the cached answer.
    std::call_once(probed_, [this] { available_ = probe(); });
    return available_;
  }

  base::Expected<SandboxResult> Run(const base::Context& ctx, const SandboxRequest& request) override {
    // An empty program, meaning no bwrap was found, fails every run without starting anything.
    if (program_.empty()) return base::Fail("bwrap is unavailable");
    BwrapInvocation inv = BwrapArguments(request);
    base::ProcessOptions ps;
    ps.path = program_;
    ps.argv = {program_};
    ps.argv.insert(ps.argv.end(), inv.args.begin(), inv.args.end());
    ps.env = std::vector<std::string>{"PATH=" + std::string(kFixedPath)};
    ps.stdinData = request.stdinData;
    // A negative budget becomes 0. The same number caps each stream and both together, so stdout
    // and stderr share one budget.
    const size_t budget = static_cast<size_t>(std::max<int64_t>(request.maxOutputBytes, 0));
    ps.maxOutputBytes = budget;
    ps.maxTotalOutputBytes = budget;
    ps.parentDeathSignal = SIGKILL;
    for (const auto& [fd, target] : inv.fds) {
      // bwrap reads a pinned file from the descriptor's offset, which its copy shares.
      if (::lseek(fd, 0, SEEK_SET) != 0) return base::Fail("pinned file cannot be rewound: " + base::ErrnoText(errno));
      ps.fds.push_back({fd, target});
    }
    auto r = base::RunProcess(ctx, ps);
    SandboxResult out;
    // Any end of the context counts here, whether the deadline passed or the context was
    // cancelled.
    out.timedOut = ctx.Err().has_value();
    if (!r) {
      // A start failure is an error only while the context is live; after the context has ended,
      // the otherwise empty result with timedOut set is returned.
      if (!out.timedOut) return base::Fail(r.error());
      return out;
    }
    // A normal exit keeps its code, and a death by signal reports -1 with the signal's name; if
    // the result has neither, exitCode stays empty.
    if (r->exitCode) {
      out.exitCode = *r->exitCode;
    } else if (!r->signal.empty()) {
      out.exitCode = -1;
      out.signal = r->signal;
    }
    out.stdoutText = std::move(r->stdoutData);
    out.stderrText = std::move(r->stderrData);
    // Exceeding the budget sets both flags to the same value.
    out.outputTruncated = r->outputLimitExceeded;
    out.outputLimitExceeded = r->outputLimitExceeded;
    return out;
  }

 private:
  // Succeeds only if bwrap, given the same fixed rows as a run, sets up everything and runs
  // /usr/bin/true to exit code 0 within the limit. A start failure, a signal or a timeout all read
  // as unavailable.
  bool probe() const {
    if (program_.empty()) return false;
    base::ProcessOptions ps;
    ps.path = program_;
    ps.argv = {program_};
    for (auto& a : BwrapProbeArguments()) ps.argv.push_back(std::move(a));
    ps.env = std::vector<std::string>{"PATH=" + std::string(kFixedPath)};
    ps.stdoutTo = base::Output::kDiscard;
    ps.stderrTo = base::Output::kDiscard;
    ps.timeout = kProbeLimit;
    ps.parentDeathSignal = SIGKILL;
    // A background context keeps the cached answer independent of any caller's cancellation.
    auto r = base::RunProcess(base::Context::Background(), ps);
    return r && !r->timedOut && r->exitCode == 0;
  }

  std::string program_;
  std::once_flag probed_;
  bool available_ = false;
};

}  // namespace

// Collects every proper ancestor of the read roots and the output directory; /home/dev/project
// gives /home and /home/dev. The set drops duplicates and orders by name, and the stable sort then
// puts shallower directories first. For example, /b/x/y, /a/x and /var/st/out/h give /a, /b, /var,
// /b/x, /var/st, /var/st/out.
std::vector<std::string> SandboxParentDirs(const std::vector<std::string>& readRoots, std::string_view outputDir) {
  std::set<std::string> dirs;
  std::vector<std::string> targets = readRoots;
  targets.emplace_back(outputDir);
  for (const auto& t : targets) {
    std::string d = base::Dir(base::Clean(t));
    // The walk stops at "/" for absolute paths and at "." for relative ones, so neither is ever
    // listed.
    while (d != "/" && d != ".") {
      dirs.insert(d);
      d = base::Dir(d);
    }
  }
  std::vector<std::string> out;
  for (const auto& d : dirs) {
    // Runtime roots and anything under /usr come from the runtime binds, so they are left out.
    if (d == "/usr" || d == "/bin" || d == "/lib" || d == "/lib64" || d.starts_with("/usr/")) continue;
    out.push_back(d);
  }
  std::stable_sort(out.begin(), out.end(), [](const std::string& a, const std::string& b) {
    return std::count(a.begin(), a.end(), '/') < std::count(b.begin(), b.end(), '/');
  });
  return out;
}

std::vector<std::string> BwrapProbeArguments() {
  std::vector<std::string> args = fixedHead();
  fixedEnvironment(args);
  add(args, {"--", "/usr/bin/true"});
  return args;
}

BwrapInvocation BwrapArguments(const SandboxRequest& request) {
  BwrapInvocation inv;
  std::vector<std::string>& args = inv.args;
  args = fixedHead();
  // Parents come first, so every later bind target has a directory to land in within the otherwise
  // empty root.
  for (const auto& d : SandboxParentDirs(request.readRoots, request.outputDir)) add(args, {"--dir", d});
  for (const auto& r : request.readRoots) add(args, {"--ro-bind", r, r});
  // Pinned bytes replace what the path holds now, but only where a bind shows the path: a
  // program outside every bound path must still fail to start.
  const std::vector<std::string> runtime = linuxRuntimeRoots();
  // Numbers start at 3 and grow by one per accepted file only, so a skipped entry leaves no gap.
  int next = kFirstPinnedFd;
  for (const auto& p : request.pinned) {
    // An entry without an open descriptor is skipped without error.
    if (!p.data || !p.data->Valid()) continue;
    if (!WithinAny(p.path, runtime) && !WithinAny(p.path, request.readRoots)) continue;
    // --perms applies to the next row only and gives the pinned file its recorded mode.
    add(args, {"--perms", octal(p.mode), "--ro-bind-data", std::to_string(next), p.path});
    inv.fds.emplace_back(p.data->Get(), next);
    ++next;
  }
  // After the read roots and the pinned files, so that nothing shows a private file again.
  for (const auto& [path, isDir] : visiblePrivatePaths(request)) {
    // A directory is covered by an empty tmpfs and a file by /dev/null, so the path still exists
    // but shows nothing.
    if (isDir) {
      add(args, {"--tmpfs", path});
    } else {
      add(args, {"--ro-bind", "/dev/null", path});
    }
  }
  add(args, {"--bind", request.outputDir, request.outputDir, "--chdir", request.cwd});
  fixedEnvironment(args);
  // Set after the fixed environment and before request.env, so a caller entry with the same name
  // replaces it.
  add(args, {"--setenv", "TARVINEX_OUTPUT_DIR", request.outputDir});
  // std::map iterates in key order, so ALPHA is set before ZED whatever order the caller inserted
  // them in.
  for (const auto& [k, v] : request.env) add(args, {"--setenv", k, v});
  // "--" ends bwrap's options; the executable and its arguments pass through unparsed.
  add(args, {"--", request.executable});
  args.insert(args.end(), request.args.begin(), request.args.end());
  return inv;
}

std::shared_ptr<SandboxRunner> NewBwrapRunner(std::string program) {
  return std::make_shared<bwrapRunner>(std::move(program));
}

std::shared_ptr<SandboxRunner> NewDefaultBwrapRunner() {
  // Without a bwrap on PATH the runner gets an empty program and reports unavailable without a
  // probe.
  return NewBwrapRunner(base::LookPathAbsolute("bwrap").value_or(""));
}

}  // namespace tarvinex::workspace
