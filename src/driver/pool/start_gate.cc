/*
 * Decides when a worker may start its instance. Workers report starts and attempts, loadLocked
 * condenses these into a snapshot, and decideStart judges it without touching shared state. A
 * worker told to wait sleeps in awaitTurn until an event or its own deadline, then judges a fresh
 * snapshot. Each granted turn must be followed by startEnded, or the worker keeps counting as
 * starting.
 */
#include "driver/pool/start_gate.h"

#include <sched.h>

#include <algorithm>

namespace vantrel::driver {

StartPolicy defaultStartPolicy(int cores) {
  StartPolicy policy;
  // One core halves to 0; a first wave of 0 would leave all workers waiting for a start to be
  // timed.
  policy.firstWave = std::max(1, cores / 2);
  policy.concurrentStarts = std::max(1, cores / 2);
  return policy;
}

int usableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return std::max(1, CPU_COUNT(&set));
}

StartDecision decideStart(const PoolLoad& load, const StartPolicy& policy) {
  if (load.pending == 0) return {StartDecision::kNothingLeft, std::nullopt};
  if (load.startFailed || load.serving + load.starting < policy.firstWave)
    return {StartDecision::kStart, std::nullopt};
  // Instances on their way take the next cases anyway.
  if (load.starting >= policy.concurrentStarts || load.pending <= size_t(load.starting))
    return {StartDecision::kWait, std::nullopt};
  // Without a completed start there is no cost to weigh; startEnded wakes the waiter.
  if (!load.startCost) return {StartDecision::kWait, std::nullopt};
  // Pays off when pending * perCase / serving > payoff * startCost.
  using Seconds = std::chrono::duration<double>;
  const double serving = std::max(1, load.serving);
  // With a 100 ms start, payoff 2, 2 serving and 10 pending, needed is 40 ms per case.
  const Seconds needed = Seconds(*load.startCost) * policy.payoff * serving / double(load.pending);
  if (Seconds(load.perCase) > needed) return {StartDecision::kStart, std::nullopt};
  if (load.perCaseGrowth <= 0) return {StartDecision::kWait, std::nullopt};
  const Seconds untilNeeded = (needed - Seconds(load.perCase)) / load.perCaseGrowth;
  // At 30 ms per case, growing by 0.5, those 40 ms are reached in 20 ms. Rounding up avoids waking
  // just short of the threshold.
  return {StartDecision::kWait, std::chrono::ceil<base::Duration>(untilNeeded)};
}

StartGate::StartGate(StartPolicy policy, int workers, std::function<size_t()> pending)
    : policy_(policy),
      pending_(std::move(pending)),
      states_(size_t(workers), State::kIdle),
      attemptSince_(size_t(workers)),
      waiters_(size_t(workers)) {}

base::Result<bool> StartGate::awaitTurn(const base::Context& runCtx, const base::Context& drained,
                                        int worker) {
  for (;;) {
    std::unique_lock lock(mu_);
    const auto now = base::Clock::now();
    const StartDecision decision = decideStart(loadLocked(now), policy_);
    if (decision.kind == StartDecision::kNothingLeft) return false;
    if (decision.kind == StartDecision::kStart) {
      // Set under the lock that covered the decision, so no other worker can claim the same slot.
      setStateLocked(worker, State::kStarting);
      return true;
    }
    // Any event of the pool cancels `wake`; so do the queue's draining and
    // the run's cancellation, from which it derives.
    const base::Context wake = drained.withCancel();
    // Registered before unlocking, so an event that comes before the poll still cancels this wake.
    waiters_[size_t(worker - 1)] = Waiter{wake, decision.askAgainIn.has_value()};
    lock.unlock();
    std::optional<base::TimePoint> askAgainAt;
    if (decision.askAgainIn) askAgainAt = now + *decision.askAgainIn;
    (void)wake.poll(-1, 0, askAgainAt);
    // Checked before drained, which the run's cancellation also ends; otherwise a cancelled run
    // would pass for an empty queue.
    if (auto err = runCtx.err()) return *err;
    if (drained.done()) return false;
  }
}

void StartGate::startEnded(int worker, std::optional<base::Duration> took, bool failed) {
  std::lock_guard lock(mu_);
  if (took) {
    startTotal_ += *took;
    ++startCount_;
  }
  // Never reset: from here on, decideStart lets workers start while cases are pending.
  if (failed) startFailed_ = true;
  setStateLocked(worker, took ? State::kServing : State::kIdle);
}

void StartGate::instanceGone(int worker) {
  std::lock_guard lock(mu_);
  setStateLocked(worker, State::kIdle);
}

void StartGate::rebuildBegan(int worker) {
  std::lock_guard lock(mu_);
  setStateLocked(worker, State::kStarting);
}

void StartGate::attemptBegan(int worker) {
  std::lock_guard lock(mu_);
  attemptSince_[size_t(worker - 1)] = base::Clock::now();
  // A running attempt makes the estimate grow, so untimed waiters can now work out a deadline.
  wakeLocked(/*untimedOnly=*/true);
}

void StartGate::attemptEnded(int worker, base::Duration took) {
  std::lock_guard lock(mu_);
  attemptSince_[size_t(worker - 1)].reset();
  finishedTotal_ += took;
  ++finishedCount_;
  wakeLocked(/*untimedOnly=*/true);
}

PoolLoad StartGate::loadLocked(base::TimePoint now) const {
  PoolLoad load;
  load.pending = pending_();
  for (State s : states_) {
    load.serving += s == State::kServing;
    load.starting += s == State::kStarting;
  }
  load.startFailed = startFailed_;
  if (startCount_ > 0) load.startCost = startTotal_ / startCount_;
  base::Duration total = finishedTotal_;
  int64_t running = 0;
  for (const auto& since : attemptSince_) {
    if (!since) continue;
    total += now - *since;
    ++running;
  }
  const int64_t attempts = finishedCount_ + running;
  if (attempts > 0) {
    load.perCase = total / attempts;
    // Each running attempt adds to the total as time passes: with 2 finished and 1 running, the
    // mean grows by a third of elapsed time.
    load.perCaseGrowth = double(running) / double(attempts);
  }
  return load;
}

void StartGate::setStateLocked(int worker, State state) {
  states_[size_t(worker - 1)] = state;
  wakeLocked();
}

void StartGate::wakeLocked(bool untimedOnly) {
  for (std::optional<Waiter>& waiter : waiters_) {
    if (!waiter || (untimedOnly && waiter->timed)) continue;
    waiter->wake.cancel();
    // A woken worker registers again if it still has to wait.
    waiter.reset();
  }
}

}  // namespace vantrel::driver
