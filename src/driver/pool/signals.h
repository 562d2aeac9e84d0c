// Turning SIGINT, SIGTERM and SIGHUP into cancellation of the run.
//
// While a SignalWatch exists, these signals no longer end the process: the
// first one cancels the run's context, so every worker, readiness wait and
// query stops and the servers are shut down in order; later ones have no
// further effect. The signals are blocked and read by a dedicated thread
// through a signalfd, which works whatever thread the kernel would pick.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <memory>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::driver {

class SignalWatch {
  struct Token {};  // only start() can name it, so only start() constructs

 public:
  explicit SignalWatch(Token) {}

  // Blocks SIGINT, SIGTERM and SIGHUP for the calling thread (threads started later
  // inherit that) and starts watching. Must be called before other threads
  // exist. Errors: the failing system call's error.
  static base::Result<std::unique_ptr<SignalWatch>> start(base::Context ctx);

  // Stops watching and restores the previous signal mask, so the signals act
  // as before again.
  ~SignalWatch();

  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

 private:
  void watch();

  base::Context ctx_ = base::Context::background();
  sigset_t previous_{};
  base::UniqueFd signals_;  // signalfd for the watched signals
  base::UniqueFd stop_;     // eventfd that ends the watch thread
  std::thread thread_;
};

}  // namespace vantrel::driver
