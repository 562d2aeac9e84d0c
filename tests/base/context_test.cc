/*
 * Checks how cancellation and deadlines pass from a context to those derived from it, and how they
 * interrupt sleep and poll. Derived contexts follow an ancestor's end, while the ancestor is
 * untouched by theirs. The poll tests use a pipe as a descriptor whose readiness they control.
 */
#include "base/context.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "base/unique_fd.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenNotParents) {
  Context root = Context::background();
  Context child = root.withCancel();
  Context grandchild = child.withTimeout(1h);
  EXPECT_FALSE(root.err());
  child.cancel();
  ASSERT_TRUE(grandchild.err());
  EXPECT_EQ(grandchild.err()->text(), "context canceled");
  EXPECT_TRUE(grandchild.err()->has(ErrorKind::kCanceled));
  EXPECT_FALSE(root.done());
  // A child of a done context is born done.
  EXPECT_TRUE(child.withCancel().done());
}

TEST(ContextTest, DeadlineEndsSleepAndInheritsEarlier) {
  Context root = Context::background();
  Context shortLived = root.withTimeout(50ms);
  Context longer = shortLived.withTimeout(1h);
  // A child can't outlast its parent: the one hour asked for is cut to the parent's 50 ms.
  EXPECT_EQ(longer.deadline(), shortLived.deadline());
  auto start = Clock::now();
  Status s = longer.sleep(10s);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(shortLived.err()->has(ErrorKind::kDeadlineExceeded));
}

TEST(ContextTest, HugeDurationsSaturateInsteadOfOverflowing) {
  Context root = Context::background();
  Context bounded = root.withTimeout(20ms);
  // Adding this duration to the current time would overflow, so the sleep must saturate and still
  // end at the 20 ms deadline.
  Status s = bounded.sleep(Duration::max());
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().has(ErrorKind::kDeadlineExceeded));
  // A timeout too large to add to "now" means no deadline worth noticing.
  Context forever = root.withTimeout(Duration::max());
  EXPECT_FALSE(forever.done());
  EXPECT_EQ(forever.deadline(), TimePoint::max());
}

TEST(ContextTest, SleepWithoutCancellationCompletes) {
  EXPECT_TRUE(Context::background().sleep(5ms));
}

TEST(ContextTest, PollWakesOnCancelFromAnotherThread) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // The write end stays open and unused, so neither data nor a hang-up can wake the poll; only the
  // cancellation can.
  UniqueFd r(fds[0]), w(fds[1]);
  Context ctx = Context::background().withCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(30ms);
    ctx.cancel();
  });
  auto res = ctx.poll(r.get(), POLLIN);
  // Joined before the assertions: a fatal one returns at once, and destroying a joinable thread
  // terminates the program.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_TRUE(res.error().has(ErrorKind::kCanceled));
}

TEST(ContextTest, PollReportsReadinessAndOwnLimit) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  UniqueFd r(fds[0]), w(fds[1]);
  Context ctx = Context::background();
  // The limit belongs to this call alone, so it reports kTimeout and leaves the context usable for
  // the next poll.
  auto timedOut = ctx.poll(r.get(), POLLIN, Clock::now() + 10ms);
  ASSERT_FALSE(timedOut);
  EXPECT_EQ(timedOut.error().kind(), ErrorKind::kTimeout);
  ASSERT_EQ(write(w.get(), "x", 1), 1);
  auto ready = ctx.poll(r.get(), POLLIN);
  ASSERT_TRUE(ready);
  EXPECT_TRUE(*ready & POLLIN);
}

}  // namespace
}  // namespace vantrel::base
