// Cancellation contexts.
//
// A Context is a shared handle to a cancellation state with an optional
// deadline. Derived contexts are cancelled with their parent and inherit its
// deadline (or an earlier one of their own). Once done, err() reports
// "context canceled" or "context deadline exceeded" and stays that way.
//
// Blocking waits observe a context through poll(): every context owns an
// eventfd that becomes readable when it is cancelled, and its deadline bounds
// the poll timeout, so a socket read, a process wait or a sleep ends promptly.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <optional>

#include "base/error.h"
#include "base/result.h"

namespace vantrel::base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
using Duration = std::chrono::nanoseconds;

class Context {
 public:
  // A new root context: never done until cancelled, no deadline.
  static Context background();

  // A child that can be cancelled on its own (cancel()) and is cancelled with this one.
  Context withCancel() const;
  // A child whose deadline is the earlier of `deadline` and this context's deadline.
  Context withDeadline(TimePoint deadline) const;
  Context withTimeout(Duration timeout) const;

  // Cancels this context and every context derived from it. Idempotent.
  void cancel() const;

  // nullopt while live; otherwise the canceled or deadline-exceeded error.
  std::optional<Error> err() const;
  bool done() const { return err().has_value(); }
  std::optional<TimePoint> deadline() const;

  // Waits until `fd` has one of `events` (POLLIN, POLLOUT...), the context is
  // done, or `limit` passes. Returns the poll revents of `fd`, the context's
  // error, or a kTimeout error "i/o timeout" when only `limit` ran out.
  Result<short> poll(int fd, short events, std::optional<TimePoint> limit = std::nullopt) const;

  // Sleeps for `d` unless the context ends first (then its error).
  Status sleep(Duration d) const;

  // The eventfd that turns readable on cancellation (deadline expiry is seen
  // through the poll timeout, and then marks the context done as well).
  int cancelFd() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vantrel::base
