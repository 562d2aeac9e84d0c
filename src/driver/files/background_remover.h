// Removing instance directories without waiting for it.
//
// A used instance directory holds the server's data files; removing it takes
// about as long as a hundred trivial cases. The pool hands such directories
// to a BackgroundRemover, which removes each on a thread of its own while the
// workers go on, and waits for all of them before the run reports its end.
#pragma once

#include <list>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

class BackgroundRemover {
 public:
  BackgroundRemover() = default;
  // Waits for the removals still under way.
  ~BackgroundRemover();
  BackgroundRemover(const BackgroundRemover&) = delete;
  BackgroundRemover& operator=(const BackgroundRemover&) = delete;

  // Starts removing `path` and everything below it. When no thread can be
  // started, removes it before returning.
  void remove(std::string path);

  // Waits for every removal started so far; their errors, one per line
  // ("remove <path>: <reason>").
  base::Status finish();

 private:
  struct Removal {
    std::thread thread;
    bool done = false;  // guarded by mu_
  };

  // Joins the threads whose removal has ended, so that a long run with many
  // rebuilds does not keep their stacks.
  void joinEndedLocked();

  std::mutex mu_;
  std::list<Removal> removals_;      // guarded by mu_
  std::vector<base::Error> errors_;  // guarded by mu_
};

}  // namespace vantrel::driver
