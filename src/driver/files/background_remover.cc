/*
 * Deletes directory trees on threads of their own and gathers the errors until finish() hands them
 * over and clears them. The removal list, its done flags and the errors share one mutex.
 */
#include "driver/files/background_remover.h"

#include <system_error>

#include "base/temp_dirs.h"

namespace vantrel::driver {

BackgroundRemover::~BackgroundRemover() { (void)finish(); }

void BackgroundRemover::remove(std::string path) {
  std::lock_guard lock(mu_);
  joinEndedLocked();
  // A list keeps its elements in place, so the reference the thread holds stays valid while others
  // are added or erased, and through the swap in finish().
  Removal& removal = removals_.emplace_back();
  try {
    removal.thread = std::thread([this, &removal, path] {
      base::Status removed = base::removeTree(path);
      std::lock_guard lock(mu_);
      if (!removed) errors_.push_back(removed.error());
      removal.done = true;
    });
  } catch (const std::system_error&) {
    removals_.pop_back();
    if (auto err = base::removeTree(path).optionalError()) errors_.push_back(*err);
  }
}

base::Status BackgroundRemover::finish() {
  std::list<Removal> running;
  {
    std::lock_guard lock(mu_);
    running.swap(removals_);
  }
  // The join happens without the mutex, since each thread needs it to record its result; holding
  // it here would deadlock.
  for (Removal& removal : running) removal.thread.join();
  std::lock_guard lock(mu_);
  std::optional<base::Error> joined = base::joinErrors(errors_);
  errors_.clear();
  return joined;
}

void BackgroundRemover::joinEndedLocked() {
  for (auto it = removals_.begin(); it != removals_.end();) {
    if (!it->done) {
      ++it;
      continue;
    }
    // Its thread has nothing left to do but end.
    it->thread.join();
    it = removals_.erase(it);
  }
}

}  // namespace vantrel::driver
