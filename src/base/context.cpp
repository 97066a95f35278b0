/*
 * Cancellable contexts with deadlines form a tree: each derived context registers a weak link in
 * its parent, and cancelling a parent passes the same error down to every live descendant. A
 * derived context takes the earlier of its own deadline and its parent's, and the deadline turns
 * into an error only when Err or Sleep checks it. A waiter can block in Sleep on the condition
 * variable, or poll the timerfd from WaitFd, which fires at the deadline or at once on
 * cancellation.
 */
#include "base/context.h"

#include <sys/timerfd.h>
#include <unistd.h>

namespace tarvinex::base {
namespace {

// The wake-up descriptor is a timerfd on CLOCK_MONOTONIC (the steady clock): armed at the
// deadline, and re-armed to expire at once on cancellation. An expired timerfd stays readable
// until it is read, which nobody does.
void armAt(int fd, std::optional<Clock::time_point> at) {
  itimerspec spec{};
  if (at) {
    auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(at->time_since_epoch()).count();
    if (ns < 1) ns = 1;  // zero would disarm the timer
    // Splits the count into seconds and the remainder, e.g. 2'500'000'000 ns becomes {2,
    // 500000000}.
    spec.it_value = timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  } else {
    // An absolute expiry of 1 ns is already past, so the timer fires at once; this is how a
    // cancellation shows on the descriptor.
    spec.it_value = timespec{0, 1};
  }
  timerfd_settime(fd, TFD_TIMER_ABSTIME, &spec, nullptr);
}

}  // namespace

struct Context::State {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  // Weak, so the parent never keeps a dropped child alive; expired entries are pruned each time a
  // child is added.
  std::vector<std::weak_ptr<State>> children;
  int wakeFd = -1;  // made on first request
  bool root = false;

  ~State() {
    if (wakeFd >= 0) close(wakeFd);
  }

  void Cancel(const Error& e) {
    std::vector<std::weak_ptr<State>> kids;
    {
      std::lock_guard<std::mutex> lock(mu);
      // Once err is set, by an earlier cancel or by ErrLocked seeing the deadline, later cancels
      // do nothing and children are not visited again.
      if (err) return;
      err = e;
      // Children are cancelled only after mu is released, so no two context locks are held at
      // once.
      kids.swap(children);
      if (wakeFd >= 0) armAt(wakeFd, std::nullopt);
    }
    cv.notify_all();
    for (auto& w : kids) {
      if (auto k = w.lock()) k->Cancel(e);
    }
  }

  // Caller holds mu.
  std::optional<Error> ErrLocked() {
    // Children are not cancelled here; each already carries the same or an earlier deadline.
    if (!err && deadline && Clock::now() >= *deadline) err = Error(kContextDeadlineExceeded).WithCode(kContextDeadlineExceeded);
    return err;
  }
};

Context Context::Background() {
  static const std::shared_ptr<State> root = [] {
    auto s = std::make_shared<State>();
    s->root = true;
    return s;
  }();
  return Context(root);
}

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  // max() means no deadline of its own, so the child takes only the parent's.
  return WithDeadline(parent, Clock::time_point::max());
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent, Clock::time_point deadline) {
  auto child = std::make_shared<State>();
  auto parentDeadline = parent.Deadline();
  if (deadline != Clock::time_point::max()) child->deadline = deadline;
  // Example: parent at 5 s and 10 s asked gives 5 s; 3 s asked stays 3 s.
  if (parentDeadline && (!child->deadline || *parentDeadline < *child->deadline)) child->deadline = parentDeadline;
  std::optional<Error> parentErr;
  {
    std::lock_guard<std::mutex> lock(parent.state_->mu);
    parentErr = parent.state_->ErrLocked();
    // Under the parent's lock, a parent cancel either finds this child in its list or has already
    // set err, which cancels the child below.
    if (!parentErr) {
      auto& kids = parent.state_->children;
      std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
      kids.push_back(child);
    }
  }
  if (parentErr) child->Cancel(*parentErr);
  std::weak_ptr<State> weak = child;
  // Calling it after the context is gone does nothing.
  auto cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(Error(kContextCanceled).WithCode(kContextCanceled));
  };
  return {Context(child), cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent, Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

std::optional<Error> Context::Err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->ErrLocked();
}

std::optional<Clock::time_point> Context::Deadline() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->deadline;
}

bool Context::Sleep(Clock::duration d) const {
  auto until = Clock::now() + d;
  std::unique_lock<std::mutex> lock(state_->mu);
  auto limit = until;
  if (state_->deadline && *state_->deadline < limit) limit = *state_->deadline;
  state_->cv.wait_until(lock, limit, [&] { return state_->err.has_value(); });
  if (state_->ErrLocked()) return false;
  // True only when the whole duration passed with no cancellation and no deadline reached.
  return Clock::now() >= until;
}

int Context::WaitFd() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  if (state_->root) return -1;
  if (state_->wakeFd < 0) {
    int fd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    if (fd < 0) return -1;
    state_->wakeFd = fd;
    // A descriptor made after cancellation fires at once; with neither error nor deadline it stays
    // disarmed until Cancel arms it.
    if (state_->err) {
      armAt(fd, std::nullopt);
    } else if (state_->deadline) {
      armAt(fd, state_->deadline);
    }
  }
  return state_->wakeFd;
}

bool Context::IsCanceled(const Error& e) { return e.HasCode(kContextCanceled); }
bool Context::IsDeadlineExceeded(const Error& e) { return e.HasCode(kContextDeadlineExceeded); }

}  // namespace tarvinex::base
