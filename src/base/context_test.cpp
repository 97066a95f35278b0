/*
 * Tests the descriptor from WaitFd: absent for the background context, readable after another
 * thread cancels, after a deadline, and at once for a context that had already ended, with Err
 * naming the matching reason each time.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <thread>

namespace tarvinex::base {
namespace {

using namespace std::chrono_literals;

// Polls one descriptor for input; a timeout of 0 only checks the present state without waiting.
bool readable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  return poll(&p, 1, timeoutMs) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ContextTest, BackgroundHasNoWakeDescriptor) { EXPECT_EQ(Context::Background().WaitFd(), -1); }

// A waiter blocked in poll on the descriptor wakes as soon as another thread cancels; the bound is
// generous so that a loaded machine does not fail it, yet far below any polling interval.
TEST(ContextTest, CancelWakesPollingWaiter) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto [child, childCancel] = Context::WithCancel(ctx);
  int fd = child.WaitFd();
  ASSERT_GE(fd, 0);
  // Nothing has cancelled yet, so a zero-wait poll must find the descriptor quiet.
  EXPECT_FALSE(readable(fd, 0));
  Clock::time_point cancelledAt;
  // The 20ms sleep lets the main thread block in poll before cancel runs; the thread holds its own
  // copy of the cancel function.
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(20ms);
    cancelledAt = Clock::now();
    cancel();
  });
  // The parent is cancelled here, so this shows the cancel reaching the child's descriptor.
  ASSERT_TRUE(readable(fd, 5000));
  auto woke = Clock::now();
  canceller.join();
  EXPECT_LT(woke - cancelledAt, 250ms);
  EXPECT_TRUE(readable(fd, 0)) << "stays readable for every later waiter";
  ASSERT_TRUE(child.Err());
  EXPECT_TRUE(Context::IsCanceled(*child.Err()));
  childCancel();
}

TEST(ContextTest, DeadlineMakesDescriptorReadable) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  int fd = ctx.WaitFd();
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(readable(fd, 0));
  ASSERT_TRUE(readable(fd, 5000));
  ASSERT_TRUE(ctx.Err());
  EXPECT_TRUE(Context::IsDeadlineExceeded(*ctx.Err()));
  cancel();
}

TEST(ContextTest, DescriptorOfEndedContextIsReadableAtOnce) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, childCancel] = Context::WithCancel(parent);
  EXPECT_TRUE(readable(child.WaitFd(), 0));
  auto [past, pastCancel] = Context::WithDeadline(Context::Background(), Clock::now() - 1s);
  EXPECT_TRUE(readable(past.WaitFd(), 0));
  childCancel();
  pastCancel();
}

}  // namespace
}  // namespace tarvinex::base
