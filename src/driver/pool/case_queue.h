// The queue of a run's cases and the channel through which workers report
// how they ended.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/report/case_result.h"

namespace vantrel::driver {

// The key of `options` (of a case, or of a running instance); empty for none.
inline const std::string& optionsKey(const CaseServerOptions* options) {
  static const std::string kNone;
  return options ? options->key : kNone;
}

// A case skipped before any attempt (disabled, or options that cannot be
// passed) runs on no instance.
inline bool needsNoInstance(const CaseResult& record) {
  return record.serverOptions && !record.serverOptions->skipReason.empty();
}

// The cases not yet taken, in the order given; safe for concurrent takers.
// Taking the last case cancels `drained`, which ends the instance starts
// that no case is left for; so does stopTaking (--fail-fast), which leaves
// the cases still queued not run.
class CaseQueue {
 public:
  CaseQueue(std::vector<CaseResult>& records, const std::vector<size_t>& order,
            base::Context drained)
      : drained_(std::move(drained)) {
    for (size_t i : order) pending_.push_back(&records[i]);
    if (pending_.empty()) drained_.cancel();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  // The next case, or null when other workers have emptied the queue. With
  // `serving` (the options key of the taker's instance), the first queued
  // case that can run on that instance comes before the others, so that
  // instances are replaced only when no such case is left.
  CaseResult* take(const std::string* serving = nullptr) {
    CaseResult* next = nullptr;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return nullptr;
      auto at = pending_.begin();
      if (serving != nullptr) {
        auto same = std::find_if(pending_.begin(), pending_.end(), [&](const CaseResult* r) {
          return needsNoInstance(*r) || optionsKey(r->serverOptions) == *serving;
        });
        if (same != pending_.end()) at = same;
      }
      next = *at;
      pending_.erase(at);
      last = pending_.empty();
    }
    if (last) drained_.cancel();
    return next;
  }
  // The server options of the case `take` would hand out first without a
  // preference; null when the queue is empty.
  // Cases skipped without an attempt are passed over: they need no instance.
  const CaseServerOptions* frontOptions() const {
    std::lock_guard lock(mu_);
    auto first = std::find_if(pending_.begin(), pending_.end(),
                              [](const CaseResult* r) { return !needsNoInstance(*r); });
    return first == pending_.end() ? nullptr : (*first)->serverOptions;
  }
  // Hands out no more cases: the queue drains at once.
  void stopTaking() {
    {
      std::lock_guard lock(mu_);
      pending_.clear();
      stopped_ = true;
    }
    drained_.cancel();
  }
  // Whether stopTaking was called.
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  const base::Context drained_;
  mutable std::mutex mu_;
  std::deque<CaseResult*> pending_;
  bool stopped_ = false;  // guarded by mu_
};

// Delivers each worker's final error to the pool, in the order they end.
class ResultChannel {
 public:
  void send(base::Status st) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(st));
    }
    ready_.notify_one();
  }
  base::Status receive() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !results_.empty(); });
    base::Status st = std::move(results_.front());
    results_.pop_front();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<base::Status> results_;
};

}  // namespace vantrel::driver
