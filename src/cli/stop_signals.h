#pragma once
// SIGINT, SIGTERM and SIGHUP as a request to stop: the first one taken cancels the program's root
// context, so the command ends its work (the process runner kills and reaps every child group it
// runs) and writes no document; the program then ends by that signal, as its parent asked.

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <functional>

#include "base/context.h"
#include "base/unique_fd.h"

namespace tarvinex::cli {

class StopSignals {
 public:
  // Blocks the three signals in the calling thread, whose mask every thread started later
  // inherits, and takes them with a signalfd on a thread of its own; no code of ours runs in a
  // signal handler. Construct it in main before any other thread starts. A signal that was
  // ignored when the program started stays ignored (nohup, a background job's SIGINT). A second
  // signal, while the work is still ending, ends the process at once.
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

  // The root context: cancelled when a stop signal is taken, never otherwise.
  const base::Context& Root() const { return ctx_; }
  // The signal taken, or 0.
  int Taken() const { return taken_.load(); }
  // When a signal was taken: stops the thread, restores that signal's default disposition,
  // unblocks it and raises it, so the parent sees the process end by it (a shell's 130, 143,
  // 129). Returns only when no signal was taken.
  void EndIfTaken();

 private:
  static void* threadMain(void* self);
  void takeSignals();
  void stopThread();

  base::Context ctx_ = base::Context::Background();
  std::function<void()> cancel_;
  sigset_t set_;
  base::UniqueFd signalFd_;
  base::UniqueFd stopFd_;
  std::atomic<int> taken_{0};
  pthread_t thread_{};
  bool running_ = false;
};

}  // namespace tarvinex::cli
