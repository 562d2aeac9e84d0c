/*
 * Deletes directory trees on threads of their own and keeps the errors until `finish` reports them
 * joined. `removeInBackground` first renames the tree, so its old path is free as soon as the call
 * returns. `mu_` guards the list of removals, their `done` flags and the errors.
 */
#include "driver/background_remover.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/temp_dirs.h"

namespace vantrel::driver {

// Waits for running removals, since their threads use this object; errors not yet collected are
// dropped.
BackgroundRemover::~BackgroundRemover() { (void)finish(); }

void BackgroundRemover::remove(std::string path) {
  std::lock_guard lock(mu_);
  joinEndedLocked();
  // The thread keeps a reference to this element, which works because a std::list never moves its
  // elements.
  Removal& removal = removals_.emplace_back();
  try {
    removal.thread = std::thread([this, &removal, path] {
      base::Status removed = base::removeTree(path);
      std::lock_guard lock(mu_);
      if (!removed) errors_.push_back(removed.error());
      removal.done = true;
    });
  } catch (const std::system_error&) {
    // No thread could be started, so the entry goes and the tree is deleted on the caller's thread
    // instead.
    removals_.pop_back();
    if (auto err = base::removeTree(path).optionalError()) errors_.push_back(*err);
  }
}

base::Status BackgroundRemover::finish() {
  std::list<Removal> running;
  {
    std::lock_guard lock(mu_);
    // Swapping keeps the elements in place and lets the joins run without `mu_`, which each thread
    // needs to finish; joining under the lock would deadlock.
    running.swap(removals_);
  }
  for (Removal& removal : running) removal.thread.join();
  std::lock_guard lock(mu_);
  std::optional<base::Error> joined = base::joinErrors(errors_);
  errors_.clear();
  return joined;
}

void BackgroundRemover::joinEndedLocked() {
  for (auto it = removals_.begin(); it != removals_.end();) {
    // `done` is set as the last step under `mu_`, so seeing it true here means the thread no
    // longer needs the lock.
    if (!it->done) {
      ++it;
      continue;
    }
    // Its thread has nothing left to do but end.
    it->thread.join();
    it = removals_.erase(it);
  }
}

base::Status removeInBackground(BackgroundRemover& remover, const std::string& path) {
  // If "x.removing-1" is taken, the next try is "x.removing-2"; any error other than an existing
  // name ends the loop.
  for (int n = 1;; ++n) {
    const std::string aside = fmt::format("{}.removing-{}", path, n);
    // Never onto an existing name: a plain rename would replace an empty
    // directory that a removal still under way is about to delete.
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, aside.c_str(), RENAME_NOREPLACE) != 0) {
      if (errno == EEXIST) continue;
      return base::systemError("rename " + path + " " + aside, errno);
    }
    remover.remove(aside);
    return base::ok();
  }
}

}  // namespace vantrel::driver
