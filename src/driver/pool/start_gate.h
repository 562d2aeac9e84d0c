// When the workers of a pool start their server instances.
//
// Starting an instance keeps more than a core busy for about a tenth of a
// second, and servers that start at the same time compete for the cores:
// eight starting at once on two cores make the first result come twice as
// late as with a lone start. So the
// pool does not start every worker's instance at once. A first wave starts
// right away; every further worker waits until its instance would pay off:
// until the cases still queued would keep the workers that already serve
// busy for longer than a start takes. A suite of quick cases thus runs on
// the first instances while the others are never started, and a suite of
// slow cases soon has every worker busy.
#pragma once

#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::driver {

struct StartPolicy {
  // Instances that may start before any has come up.
  int firstWave = 1;
  // Instances that may be starting at the same time later on.
  int concurrentStarts = 1;
  // A further instance starts when the queued work per serving worker is
  // longer than this many start durations: it only helps with what is left
  // once it is up, and its start slows the others down meanwhile.
  double payoff = 2.0;
};

// The policy for a machine with `usableCores` cores: half of them for the
// first wave and for concurrent starts, at least one.
StartPolicy defaultStartPolicy(int usableCores);

// The cores this process may run on (its CPU affinity), at least 1.
int usableCores();

// What the gate knows when a worker asks to start.
struct PoolLoad {
  size_t pending = 0;  // cases in the queue
  int serving = 0;     // workers with an instance up
  int starting = 0;    // workers whose instance is starting
  bool startFailed = false;
  std::optional<base::Duration> startCost;  // how long starts took so far
  // The estimated duration of a queued case: the mean duration of the
  // attempts so far, the running ones counted with the time they have taken
  // until now. While attempts run it grows by itself, by perCaseGrowth per
  // unit of time, so a waiting worker knows when to look again.
  base::Duration perCase{};
  double perCaseGrowth = 0;
};

// The decision for a worker without an instance.
struct StartDecision {
  enum Kind { kStart, kWait, kNothingLeft } kind = kWait;
  // With kWait: how soon to ask again without another event; none to wait
  // for one.
  std::optional<base::Duration> askAgainIn;
};

// Whether a worker without an instance starts one now: always in the first
// wave and once a start has failed (so that failing starts fail together);
// later only within the limit of concurrent starts, for more queued cases
// than instances already on their way, and when the start pays off.
StartDecision decideStart(const PoolLoad& load, const StartPolicy& policy);

// The shared state behind the decisions: the workers report their instances
// and attempts, and a worker without an instance waits in awaitTurn.
// Safe for concurrent use by the workers.
class StartGate {
 public:
  // `pending` tells how many cases the queue holds (it has a lock of its own
  // and never calls back into the gate).
  StartGate(StartPolicy policy, int workers, std::function<size_t()> pending);

  // Blocks until worker `worker` (1-based) may start an instance: true. False
  // when the queue is empty, so that there is nothing left to start for:
  // `drained` is the context that the queue cancels when its last case is
  // taken, derived from `runCtx`, whose cancellation ends the wait with its
  // error.
  base::Result<bool> awaitTurn(const base::Context& runCtx, const base::Context& drained,
                               int worker);

  // The start that awaitTurn allowed has ended: `took` is its duration when the
  // instance is up, nullopt when it failed or was abandoned (`failed` says
  // which: a failure opens the gate, so that the other workers' starts fail or
  // succeed at once instead of one after the other).
  void startEnded(int worker, std::optional<base::Duration> took, bool failed);
  // The worker's instance is gone (torn down, or the worker ended).
  void instanceGone(int worker);
  // A worker that rebuilds its instance for a retry starts without asking.
  void rebuildBegan(int worker);
  void attemptBegan(int worker);
  void attemptEnded(int worker, base::Duration took);

 private:
  enum class State { kIdle, kStarting, kServing };

  // A waiting worker's wake-up call. One that waits with a time to look
  // again already accounts for the attempts under way, so only the start and
  // end of instances wake it; one without such a time waits for any event.
  struct Waiter {
    base::Context wake;
    bool timed = false;
  };

  PoolLoad loadLocked(base::TimePoint now) const;
  void setStateLocked(int worker, State state);
  // Wakes every waiting worker, or only those without a time to look again.
  void wakeLocked(bool untimedOnly = false);

  const StartPolicy policy_;
  const std::function<size_t()> pending_;
  mutable std::mutex mu_;
  std::vector<State> states_;                                 // by worker - 1
  std::vector<std::optional<base::TimePoint>> attemptSince_;  // by worker - 1, while running
  base::Duration finishedTotal_{};
  int64_t finishedCount_ = 0;
  base::Duration startTotal_{};
  int64_t startCount_ = 0;
  bool startFailed_ = false;
  std::vector<std::optional<Waiter>> waiters_;  // by worker - 1
};

}  // namespace vantrel::driver
