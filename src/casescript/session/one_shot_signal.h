// A one-shot signal that one task fires and another waits for under a
// cancellation context.
//
// A statement sent in the background is known to be on the wire when the
// task that submits it starts reading the reply; that task fires the signal
// and the interpreter, waiting for it, goes on. The signal is an eventfd, so
// the wait observes the context's cancellation and deadline like every other
// blocking wait.
#pragma once

#include <atomic>
#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::casescript {

class OneShotSignal {
 public:
  // Errors: the eventfd cannot be created ("eventfd: too many open files").
  static base::Result<std::shared_ptr<OneShotSignal>> make();
  // Takes an eventfd made by make().
  explicit OneShotSignal(base::UniqueFd fd) : fd_(std::move(fd)) {}

  // Fires the signal; later calls do nothing. Safe from any thread.
  void fire();
  bool fired() const { return fired_.load(std::memory_order_acquire); }
  // Returns once the signal has fired, or the context's error when it ends first.
  base::Status wait(const base::Context& ctx) const;

 private:
  base::UniqueFd fd_;
  std::atomic<bool> fired_{false};
};

}  // namespace vantrel::casescript
