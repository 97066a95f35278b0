#include "browser/runtime.h"

#include <fcntl.h>
#include <signal.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>
#include <utility>

#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "browser/check.h"
#include "browser/devtools.h"
#include "browser/scripts.h"
#include "browser/steps.h"
#include "browser/tab.h"

extern char** environ;

namespace tarvinex::browser {
namespace {

using localaction::BrowserRuntimeRequest;
using localaction::BrowserRuntimeResponse;
using localaction::NewBrowserRuntimeError;

constexpr std::array<std::string_view, 4> kPrograms = {
    "/usr/bin/google-chrome", "/usr/bin/google-chrome-stable", "/usr/bin/chromium", "/usr/bin/chromium-browser"};
constexpr auto kRunBudget = std::chrono::seconds(60);
constexpr auto kProfileRemovalBudget = std::chrono::seconds(2);
constexpr auto kProfileRemovalPause = std::chrono::milliseconds(20);
constexpr auto kGroupReapBudget = std::chrono::seconds(5);
constexpr std::string_view kCredentialPrefix = "TARVINEX_CREDENTIAL_";
// The browser's temporary directory, relative to its working directory (the profile): an
// absolute path there is too long for the socket names Chromium makes under it.
constexpr std::string_view kTempDir = "tmp";

// The switch set every run starts with; the run's own switches follow.
constexpr std::array<std::string_view, 26> kStandardSwitches = {
    "--no-first-run",
    "--no-default-browser-check",
    "--headless",
    "--hide-scrollbars",
    "--mute-audio",
    "--disable-background-networking",
    "--enable-features=NetworkService,NetworkServiceInProcess",
    "--disable-background-timer-throttling",
    "--disable-backgrounding-occluded-windows",
    "--disable-breakpad",
    "--disable-client-side-phishing-detection",
    "--disable-default-apps",
    "--disable-dev-shm-usage",
    "--disable-extensions",
    "--disable-features=LazyImageLoading,LazyFrameLoading",
    "--disable-hang-monitor",
    "--disable-ipc-flooding-protection",
    "--disable-popup-blocking",
    "--disable-prompt-on-repost",
    "--disable-renderer-backgrounding",
    "--disable-sync",
    "--force-color-profile=srgb",
    "--metrics-recording-only",
    "--safebrowsing-disable-auto-update",
    "--enable-automation",
    "--password-store=basic",
};

bool usable(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> launchArgs(const std::string& executable, const BrowserRuntimeRequest& req) {
  std::vector<std::string> argv = {executable};
  for (auto s : kStandardSwitches) argv.emplace_back(s);
  argv.push_back("--use-mock-keychain");
  argv.push_back("--user-data-dir=" + req.ScratchDir);
  argv.push_back(fmt::format("--window-size={},{}", req.Environment.viewport.width, req.Environment.viewport.height));
  argv.push_back("--lang=" + req.Environment.locale);
  argv.push_back("--disable-component-update");
  argv.push_back("--remote-debugging-pipe");
  if (::geteuid() == 0) argv.push_back("--no-sandbox");  // Chromium refuses to start as root without it
  argv.push_back("about:blank");
  return argv;
}

std::vector<std::string> browserEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with(kCredentialPrefix) || entry.starts_with("TMPDIR=")) continue;
    env.emplace_back(entry);
  }
  env.push_back("TMPDIR=" + std::string(kTempDir));
  return env;
}

// Repeated for a while, looking only after a pause: a process that was just killed may still have
// had a file being created.
base::Status removeBrowserProfile(const std::string& path) {
  const auto until = base::Clock::now() + kProfileRemovalBudget;
  std::optional<base::Error> remembered;
  while (true) {
    base::Status removed = base::RemoveTree(path);
    std::this_thread::sleep_for(kProfileRemovalPause);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return {};
      remembered = base::Error("lstat " + path + ": " + base::ErrnoText(errno));
    } else if (!removed) {
      remembered = removed.error();
    }
    if (base::Clock::now() >= until) break;
  }
  return base::Fail(remembered ? *remembered : base::Error("browser profile still exists after cleanup"));
}

std::string cwdOf(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec).string();
}

// Processes the browser started that left its group (its crash handler makes a session of its
// own) still work in the browser's directory: each is killed through a pidfd, which names that
// very process whatever happens to its number.
std::vector<base::UniqueFd> killStragglers(const std::string& browserCwd) {
  std::vector<base::UniqueFd> killed;
  if (browserCwd.empty()) return killed;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    if (pid == ::getpid() || cwdOf(pid) != browserCwd) continue;
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    if (fd.Valid() && ::syscall(SYS_pidfd_send_signal, fd.Get(), SIGKILL, nullptr, 0) == 0) {
      killed.push_back(std::move(fd));
    }
  }
  return killed;
}

// Reaped, by us when it is ours (it was handed to us as its parent died), else by its parent.
bool reaped(const base::UniqueFd& fd) {
  siginfo_t info{};
  ::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(fd.Get()), &info, WEXITED | WNOHANG);
  return ::syscall(SYS_pidfd_send_signal, fd.Get(), 0, nullptr, 0) != 0 && errno == ESRCH;
}

// The browser's group, and what it started outside it: killed at once (its processes linger
// after a polite close), then every one reaped. Members whose parent died are handed to us (we are
// their subreaper), but only once that parent is gone, and a member whose other threads are still
// exiting is not waitable yet: so this waits until nothing is left, for a few seconds at most.
void killBrowser(base::Child& child) {
  const pid_t group = child.ProcessGroup();
  // Found while they run: a dead process has no working directory to look at.
  std::vector<base::UniqueFd> stragglers = killStragglers(group > 0 ? cwdOf(group) : "");
  child.Kill();
  if (group <= 0) return;
  const auto until = base::Clock::now() + kGroupReapBudget;
  while (base::Clock::now() < until) {
    while (::waitpid(-group, nullptr, WNOHANG) > 0) {
    }
    bool left = !(::kill(-group, 0) != 0 && errno == ESRCH);
    std::erase_if(stragglers, [](const base::UniqueFd& fd) { return reaped(fd); });
    if (!left && stragglers.empty()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

struct Launched {
  base::Child child;
  std::unique_ptr<Connection> conn;
};

base::Expected<Launched> launch(const base::Context& ctx, const std::string& executable,
                                const BrowserRuntimeRequest& req) {
  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
  base::UniqueFd toRead(toBrowser[0]), toWrite(toBrowser[1]);
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) return base::Fail("pipe: " + base::ErrnoText(errno));
  base::UniqueFd fromRead(fromBrowser[0]), fromWrite(fromBrowser[1]);
  // Members of the group whose parent dies are handed to us, so that we can reap them all.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  base::ProcessOptions opts{
      .path = executable,
      .argv = launchArgs(executable, req),
      .env = browserEnvironment(),
      .dir = req.ScratchDir,
      .stdoutTo = base::Output::kDiscard,
      .stderrTo = base::Output::kDiscard,
      .fds = {{toRead.Get(), 3}, {fromWrite.Get(), 4}},
      .parentDeathSignal = SIGKILL,
  };
  TX_TRY(auto child, base::StartProcess(ctx, opts));
  return Launched{.child = std::move(child),
                  .conn = std::make_unique<Connection>(std::move(toWrite), std::move(fromRead))};
}

base::Status classified(const base::Context& ctx, base::Status s, const std::string& fallback) {
  if (s) return s;
  return base::Fail(ClassifyError(ctx, s.error(), fallback));
}

// A page that navigates itself away can make any page operation fail (its document replaced
// under it, the style or probe evaluated in the next document): when the page has left the
// target's origin, that is the answer, not the failure it caused.
base::Status inPage(const base::Context& ctx, Tab& tab, const std::string& target, base::Status s,
                    const std::string& fallback) {
  if (s) return s;
  const auto* code = s.error().Find<localaction::BrowserRuntimeError>();
  if (!ctx.Done() && (code == nullptr || code->Code == "browser_environment_unfixed")) {
    TX_TRY_STATUS(EnsureSafeLocation(ctx, tab, target));
  }
  return base::Fail(ClassifyError(ctx, s.error(), fallback));
}

// Steps 6 onwards of a run, on an attached page.
base::Expected<BrowserRuntimeResponse> runPage(const base::Context& ctx, Connection& conn,
                                               const BrowserRuntimeRequest& req) {
  const auto& env = req.Environment;
  auto attached = [&]() -> base::Expected<std::string> {
    TX_TRY(auto target, conn.Call(ctx, "", "Target.createTarget", Params().Str("url", "about:blank").Done()));
    const json::Value* id = target.Find("targetId");
    TX_TRY(auto session, conn.Call(ctx, "", "Target.attachToTarget",
                                   Params().Str("targetId", id != nullptr ? id->text : "").Bool("flatten", true).Done()));
    const json::Value* sid = session.Find("sessionId");
    if (sid == nullptr || !sid->IsString() || sid->text.empty()) return base::Fail("no session for the page");
    return sid->text;
  }();
  if (!attached) return base::Fail(ClassifyError(ctx, attached.error(), "browser_action_failed"));
  Tab tab(conn, *attached);
  TX_TRY_STATUS(classified(ctx,
                           [&]() -> base::Status {
                             TX_TRY_STATUS(tab.Call(ctx, "Page.enable"));
                             TX_TRY_STATUS(tab.Call(ctx, "Network.enable"));
                             TX_TRY_STATUS(tab.Call(ctx, "Page.setLifecycleEventsEnabled", Params().Bool("enabled", true).Done()));
                             TX_TRY_STATUS(tab.Call(ctx, "Emulation.setDeviceMetricsOverride",
                                                    Params()
                                                        .Int("width", env.viewport.width)
                                                        .Int("height", env.viewport.height)
                                                        .Int("deviceScaleFactor", 1)
                                                        .Bool("mobile", false)
                                                        .Done()));
                             TX_TRY_STATUS(tab.Call(ctx, "Emulation.setTouchEmulationEnabled",
                                                    Params().Bool("enabled", false).Done()));
                             TX_TRY_STATUS(tab.Call(ctx, "Emulation.setTimezoneOverride",
                                                    Params().Str("timezoneId", env.timezone).Done()));
                             TX_TRY_STATUS(tab.Call(ctx, "Emulation.setLocaleOverride",
                                                    Params().Str("locale", env.locale).Done()));
                             TX_TRY_STATUS(tab.Call(ctx, "Page.addScriptToEvaluateOnNewDocument",
                                                    Params().Str("source", DeterministicEnvironmentScript(env)).Done()));
                             return {};
                           }(),
                           "browser_action_failed"));
  TX_TRY_STATUS(classified(ctx, tab.Navigate(ctx, req.URL), "target_unreachable"));
  TX_TRY_STATUS(EnsureSafeLocation(ctx, tab, req.URL));
  const std::string failed = "browser_action_failed";
  TX_TRY_STATUS(inPage(ctx, tab, req.URL, StabilizeDocument(ctx, tab, env), failed));
  RecordingFrames frames;
  TX_TRY_STATUS(inPage(ctx, tab, req.URL, CaptureRecordingFrames(ctx, tab, req.Captures, frames), failed));
  for (const auto& step : req.Steps) {
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, RunStep(ctx, tab, req.URL, step), failed));
    // A page may navigate itself while a step waits: what follows must still be the target's.
    TX_TRY_STATUS(EnsureSafeLocation(ctx, tab, req.URL));
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, StabilizeDocument(ctx, tab, env), failed));
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, CaptureRecordingFrames(ctx, tab, req.Captures, frames), failed));
  }
  BrowserRuntimeResponse resp;
  for (const auto& c : req.Checks) {
    auto measured = EvaluateCheck(ctx, tab, c);
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, measured ? base::Status() : base::Fail(measured.error()), failed));
    resp.Checks[c.id] = *std::move(measured);
  }
  for (const auto& e : req.Extract) {
    auto text = Extract(ctx, tab, e);
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, text ? base::Status() : base::Fail(text.error()), failed));
    resp.Extracted[e.id] = *std::move(text);
  }
  for (const auto& c : req.Captures) {
    auto artifact = CaptureArtifact(ctx, tab, c, frames[c.id]);
    TX_TRY_STATUS(inPage(ctx, tab, req.URL, artifact ? base::Status() : base::Fail(artifact.error()), failed));
    resp.Artifacts[c.id] = *std::move(artifact);
  }
  TX_TRY_STATUS(EnsureSafeLocation(ctx, tab, req.URL));
  return resp;
}

}  // namespace

std::string DiscoverExecutable() {
  for (auto p : kPrograms) {
    if (usable(std::string(p))) return std::string(p);
  }
  return "";
}

Runtime::Runtime(const std::string& executable) {
  if (!executable.empty() && executable.starts_with('/') && usable(executable)) {
    executable_ = executable;
    browserVersion_ = "unknown";
  }
}

localaction::BrowserRuntimeDescriptor Runtime::Descriptor() {
  std::shared_lock lock(mu_);
  if (executable_.empty()) {
    return {std::string(kDriver), std::string(kDriverVersion), "unavailable", false,
            "supported Chrome installation is unavailable"};
  }
  return {std::string(kDriver), std::string(kDriverVersion), browserVersion_, true, ""};
}

base::Expected<BrowserRuntimeResponse> Runtime::Run(const base::Context& ctx, const BrowserRuntimeRequest& req) {
  if (executable_.empty()) return base::Fail(NewBrowserRuntimeError("browser_missing", false));
  if (req.ScratchDir.empty() || !req.ScratchDir.starts_with('/') || base::HasNul(req.ScratchDir) ||
      !base::MakeDirs(req.ScratchDir, 0700) ||
      !base::MakeDirs(base::Join({req.ScratchDir, kTempDir}), 0700)) {
    return base::Fail(NewBrowserRuntimeError("browser_start_failed", false));
  }
  auto [runCtx, release] = base::Context::WithTimeout(ctx, kRunBudget);
  auto result = [&, &runCtx = runCtx]() -> base::Expected<BrowserRuntimeResponse> {
    auto launched = launch(runCtx, executable_, req);
    if (!launched) return base::Fail(ClassifyError(runCtx, launched.error(), "browser_start_failed"));
    auto outcome = [&]() -> base::Expected<BrowserRuntimeResponse> {
      auto version = launched->conn->Call(runCtx, "", "Browser.getVersion");
      if (!version) return base::Fail(ClassifyError(runCtx, version.error(), "browser_start_failed"));
      const json::Value* product = version->Find("product");
      std::string text(base::TrimSpace(product != nullptr && product->IsString() ? product->text : ""));
      {
        std::unique_lock lock(mu_);
        browserVersion_ = text.empty() ? "unknown" : text;
      }
      return runPage(runCtx, *launched->conn, req);
    }();
    launched->conn.reset();
    killBrowser(launched->child);
    return outcome;
  }();
  // Removed even after a failed start; a profile that stays replaces any other outcome.
  if (!removeBrowserProfile(req.ScratchDir)) result = base::Fail(NewBrowserRuntimeError("browser_cleanup_failed", true));
  release();
  return result;
}

std::shared_ptr<localaction::BrowserRuntime> NewRuntime() { return NewRuntime(DiscoverExecutable()); }

std::shared_ptr<localaction::BrowserRuntime> NewRuntime(const std::string& executable) {
  return std::make_shared<Runtime>(executable);
}

}  // namespace tarvinex::browser
