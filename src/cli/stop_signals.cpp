#include "cli/stop_signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace tarvinex::cli {
namespace {

constexpr int kStopSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Ends the process by sig, from whichever thread calls it.
[[noreturn]] void endBy(int sig) {
  struct sigaction dfl{};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  // raise sends to the calling thread, in which the signal is now unblocked with its default
  // action, so the process ends before raise returns.
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  _exit(128 + sig);
}

}  // namespace

StopSignals::StopSignals() {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  sigemptyset(&set_);
  for (int sig : kStopSignals) {
    struct sigaction old{};
    if (sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) continue;
    sigaddset(&set_, sig);
  }
  if (sigisemptyset(&set_)) return;

  sigset_t before;
  pthread_sigmask(SIG_BLOCK, &set_, &before);
  signalFd_.Reset(signalfd(-1, &set_, SFD_CLOEXEC));
  stopFd_.Reset(eventfd(0, EFD_CLOEXEC));
  if (signalFd_.Valid() && stopFd_.Valid() && pthread_create(&thread_, nullptr, &StopSignals::threadMain, this) == 0) {
    running_ = true;
    return;
  }
  // Without a thread to take them, the signals keep their default action.
  signalFd_.Reset();
  stopFd_.Reset();
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

StopSignals::~StopSignals() { stopThread(); }

void* StopSignals::threadMain(void* self) {
  static_cast<StopSignals*>(self)->takeSignals();
  return nullptr;
}

void StopSignals::takeSignals() {
  while (true) {
    pollfd fds[2] = {{signalFd_.Get(), POLLIN, 0}, {stopFd_.Get(), POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    signalfd_siginfo info{};
    const ssize_t n = read(signalFd_.Get(), &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info)) continue;
    const int sig = static_cast<int>(info.ssi_signo);
    int none = 0;
    if (taken_.compare_exchange_strong(none, sig)) {
      cancel_();
      continue;
    }
    // Asked again while the work is still ending: end now.
    endBy(sig);
  }
}

void StopSignals::stopThread() {
  if (!running_) return;
  running_ = false;
  const uint64_t one = 1;
  while (write(stopFd_.Get(), &one, sizeof one) < 0 && errno == EINTR) {
  }
  pthread_join(thread_, nullptr);
}

void StopSignals::EndIfTaken() {
  stopThread();
  const int sig = taken_.load();
  if (sig != 0) endBy(sig);
}

}  // namespace tarvinex::cli
