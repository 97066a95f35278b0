#pragma once
// Context carries cancellation and a deadline into every call that waits. Cancelling a context
// cancels every context derived from it. Its errors read "context canceled" and
// "context deadline exceeded".

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "base/error.h"

namespace tarvinex::base {

using Clock = std::chrono::steady_clock;

class Context {
 public:
  // The root context: never cancelled, no deadline.
  static Context Background();

  // A child that can be cancelled with the returned function (safe to call more than once).
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child cancelled at the deadline (or earlier, with its parent or the returned function).
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent, Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent, Clock::duration timeout);

  // The reason the context ended, or nothing while it is live.
  std::optional<Error> Err() const;
  bool Done() const { return Err().has_value(); }
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns early (false) when the context ends. True when the full time passed.
  bool Sleep(Clock::duration d) const;

  // A descriptor that becomes readable (POLLIN) when the context is cancelled or its deadline
  // passes, and stays readable; a poll loop waits on it beside its own descriptors. Owned by the
  // context: never read or close it. -1 for a context that can never end (Background), which
  // poll ignores.
  int WaitFd() const;

  static bool IsCanceled(const Error& e);
  static bool IsDeadlineExceeded(const Error& e);

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

inline constexpr const char* kContextCanceled = "context canceled";
inline constexpr const char* kContextDeadlineExceeded = "context deadline exceeded";

}  // namespace tarvinex::base
