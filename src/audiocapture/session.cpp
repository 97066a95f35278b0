#include "audiocapture/session.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "audiocapture/error.h"
#include "base/file.h"
#include "base/path.h"
#include "base/process.h"
#include "base/text.h"
#include "base/unique_fd.h"

namespace tarvinex::audiocapture {

namespace {

using namespace std::chrono_literals;

constexpr int64_t kMaxSampleRate = 384000;
constexpr int64_t kMaxChannels = 8;
// A bare WAV header: a file no larger holds no sound.
constexpr off_t kHeaderBytes = 44;
constexpr std::chrono::nanoseconds kDefaultStopLimit = 15s;
// Recorders print a line or two; a chatty one must not grow the program without bound.
constexpr size_t kMaxStderrBytes = 64 * 1024;
constexpr size_t kMaxDetailRunes = 400;

constexpr const char* kEnvironmentNames[] = {
    "PATH",         "HOME",          "USER",        "LOGNAME",           "LANG",
    "LC_ALL",       "TMPDIR",        "XDG_RUNTIME_DIR", "PULSE_SERVER",  "PULSE_RUNTIME_PATH",
    "ALSA_CONFIG_PATH", "DISPLAY",   "WAYLAND_DISPLAY", "DYLD_LIBRARY_PATH", "SYSTEMROOT",
    "windir",       "TEMP",          "TMP",
};

// The recorder's standard error, trimmed, or its exit code when it printed nothing; at most 400
// characters and an ellipsis.
std::string failureDetail(const base::ProcessResult& r) {
  std::string detail(base::TrimSpace(r.stderrData));
  if (detail.empty() && r.exitCode && *r.exitCode > 0) detail = "录音程序返回 " + std::to_string(*r.exitCode);
  size_t pos = 0;
  size_t runes = 0;
  while (pos < detail.size() && runes < kMaxDetailRunes) {
    base::DecodeRune(detail, pos);
    ++runes;
  }
  if (pos < detail.size()) {
    detail.resize(pos);
    detail += "…";
  }
  return detail;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

std::vector<std::string> RecordingEnvironment() {
  std::vector<std::string> env;
  for (const char* name : kEnvironmentNames) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  return env;
}

struct Session::State {
  audiocapture::Recorder recorder;
  std::string outputPath;
  base::Time startedAt;
  base::Context ctx = base::Context::Background();
  base::Child child;  // the waiter's alone once it runs
  pid_t pid = -1;
  // A copy of the child's pidfd that lives as long as the session: after the reap it still names
  // that very process, and a signal through it fails with ESRCH instead of reaching another.
  base::UniqueFd pidfd;

  std::mutex mu;
  std::condition_variable cv;
  base::UniqueFd stdinEnd;     // "stdin-quit" recorders
  bool stopSignalled = false;  // the stop request went out (or was tried); releases the watcher
  bool closing = false;        // aborted or dropped: the watcher leaves without a stop request
  bool exited = false;         // the waiter has reaped the recorder
  base::ProcessResult result;
  std::thread waiter;
  std::thread watcher;

  // A recorder already gone needs no signal: that is no failure.
  base::Status sendLocked(int sig) {
    if (pidfd.Valid()) {
      if (syscall(SYS_pidfd_send_signal, pidfd.Get(), sig, nullptr, 0) == 0 || errno == ESRCH) return {};
      return base::Fail("signal recorder: " + base::ErrnoText(errno));
    }
    // Kernels without pidfds: the number is only used until the waiter has seen the end.
    if (exited || ::kill(pid, sig) == 0 || errno == ESRCH) return {};
    return base::Fail("signal recorder: " + base::ErrnoText(errno));
  }

  base::Status killLocked() {
    stdinEnd.Reset();
    return sendLocked(SIGKILL);
  }

  base::Status interruptLocked() {
    if (sendLocked(SIGINT)) return {};
    return killLocked();
  }

  // The stop request, once per recording; later calls do nothing and report no error.
  base::Status signalStop() {
    std::lock_guard lock(mu);
    if (stopSignalled) return {};
    stopSignalled = true;
    cv.notify_all();
    if (recorder.stop == StopMode::kInterrupt) return interruptLocked();
    base::Status st;
    if (!stdinEnd.Valid() || !writeAll(stdinEnd.Get(), "q\n")) st = interruptLocked();
    stdinEnd.Reset();
    return st;
  }

  void killAndAwait() {
    std::unique_lock lock(mu);
    closing = true;
    cv.notify_all();
    (void)killLocked();
    cv.wait(lock, [&] { return exited; });
  }

  void join() {
    {
      std::lock_guard lock(mu);
      closing = true;
      cv.notify_all();
    }
    if (watcher.joinable()) watcher.join();
    if (waiter.joinable()) waiter.join();
  }
};

Session::Session() = default;
Session::Session(Session&&) noexcept = default;
Session& Session::operator=(Session&& other) noexcept {
  if (this != &other) {
    Session dropped(std::move(*this));
    s_ = std::move(other.s_);
  }
  return *this;
}

Session::~Session() {
  if (!s_ || (!s_->waiter.joinable() && !s_->watcher.joinable())) return;
  s_->killAndAwait();
  s_->join();
}

const Recorder& Session::Recorder() const { return s_->recorder; }
base::Time Session::StartedAt() const { return s_->startedAt; }

base::Expected<std::string> Session::Stop(std::chrono::nanoseconds limit) {
  if (!s_) return base::Fail("stop: the session holds no recording");
  State& s = *s_;
  TX_TRY_STATUS(s.signalStop());
  if (limit <= std::chrono::nanoseconds::zero()) limit = kDefaultStopLimit;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, limit, [&] { return s.exited; })) {
    (void)s.killLocked();
    s.cv.wait(lock, [&] { return s.exited; });
    lock.unlock();
    s.join();
    return base::Fail(MakeError(kUnavailable, "audio_recorder_stop_timeout", "录音程序没有在预期时间内收尾"));
  }
  const base::ProcessResult result = s.result;
  lock.unlock();
  s.join();
  // What the recorder's exit status says does not matter once the file holds sound.
  struct stat st {};
  if (::stat(s.outputPath.c_str(), &st) == 0 && st.st_size > kHeaderBytes) return s.outputPath;
  ::unlink(s.outputPath.c_str());
  std::string message = "没有录到声音。检查麦克风是否插好、是否被静音，或者是否被其它程序占用。";
  if (std::string detail = failureDetail(result); !detail.empty()) message += "（" + detail + "）";
  return base::Fail(MakeError(kUnavailable, "audio_recording_empty", std::move(message)));
}

void Session::Abort() {
  if (!s_) return;
  if (s_->waiter.joinable()) s_->killAndAwait();
  s_->join();
  ::unlink(s_->outputPath.c_str());
}

base::Expected<Session> Start(const base::Context& ctx, const Options& o) {
  if (o.sampleRateHz < 1 || o.sampleRateHz > kMaxSampleRate) {
    return base::Fail(MakeError(kInvalid, "audio_sample_rate_invalid", "the requested sample rate is not usable"));
  }
  if (o.channels < 1 || o.channels > kMaxChannels) {
    return base::Fail(MakeError(kInvalid, "audio_channels_invalid", "the requested channel count is not usable"));
  }
  if (o.outputPath.empty() || o.outputPath[0] != '/') {
    return base::Fail(MakeError(kInvalid, "audio_output_path_invalid", "the recording path must be absolute"));
  }
  if (!ValidDeviceName(o.device)) {
    return base::Fail(MakeError(kInvalid, "audio_device_name_invalid",
                                "the device name contains characters that are not accepted"));
  }
  TX_TRY(audiocapture::Recorder recorder, SelectRecorder(o.recorderID, o.device));
  const std::string device(base::TrimSpace(o.device));
  if (recorder.requiresDevice && device.empty()) {
    return base::Fail(MakeError(kUnavailable, "audio_device_required", recorder.deviceHint));
  }
  auto program = FindProgram(recorder.program);
  if (!program) {
    return base::Fail(MakeError(kUnavailable, "audio_recorder_unavailable",
                                "找不到录音程序 " + recorder.program + "，安装后再试"));
  }
  if (!base::MakeDirs(base::Dir(o.outputPath), 0700)) {
    return base::Fail(MakeError(kUnavailable, "audio_output_directory_unavailable", "录音目录无法创建"));
  }

  base::ProcessOptions po;
  po.path = *program;
  po.argv = {*program};
  const Spec spec{o.outputPath, static_cast<int>(o.sampleRateHz), static_cast<int>(o.channels), device};
  for (auto& a : recorder.buildArguments(spec, device)) po.argv.push_back(std::move(a));
  po.env = RecordingEnvironment();
  po.stdinPipe = recorder.stop == StopMode::kStdinQuit;
  po.stdoutTo = base::Output::kDiscard;
  po.stderrTo = base::Output::kCapture;
  po.maxOutputBytes = kMaxStderrBytes;
  po.callerProcessGroup = true;
  // Started on the caller's thread, so the recorder dies with it, not with some helper thread.
  po.parentDeathSignal = SIGKILL;
  // The sample is a voice print: private, like every file of the program's own.
  po.umask = 077;
  auto child = base::StartProcess(ctx, po);
  if (!child) {
    return base::Fail(MakeError(kUnavailable, "audio_recorder_start_failed", "录音进程无法启动：" + recorder.program));
  }

  Session session;
  session.s_ = std::make_unique<Session::State>();
  Session::State& s = *session.s_;
  s.recorder = std::move(recorder);
  s.outputPath = o.outputPath;
  s.ctx = ctx;
  s.pid = child->Pid();
  if (child->PidFd() >= 0) s.pidfd.Reset(fcntl(child->PidFd(), F_DUPFD_CLOEXEC, 3));
  s.stdinEnd = child->TakeStdin();
  s.child = std::move(*child);
  s.startedAt = o.now ? o.now() : base::Time::Now();

  Session::State* st = &s;
  // Reads the recorder's standard error while it runs and reaps it; the context's end kills it.
  s.waiter = std::thread([st] {
    base::ProcessResult r = st->child.Wait(st->ctx);
    std::lock_guard lock(st->mu);
    st->result = std::move(r);
    st->exited = true;
    st->cv.notify_all();
  });
  if (o.maxDuration > std::chrono::nanoseconds::zero()) {
    const auto until = base::Clock::now() + o.maxDuration;
    s.watcher = std::thread([st, until] {
      std::unique_lock lock(st->mu);
      bool released = st->cv.wait_until(lock, until, [&] { return st->stopSignalled || st->closing || st->exited; });
      lock.unlock();
      if (!released) (void)st->signalStop();
    });
  }
  return session;
}

}  // namespace tarvinex::audiocapture
