#include "driver/pool/signals.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantrel::driver {

base::Result<std::unique_ptr<SignalWatch>> SignalWatch::start(base::Context ctx) {
  auto w = std::make_unique<SignalWatch>(Token{});
  w->ctx_ = std::move(ctx);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a lost session asks the run to stop as well; the
  // servers must still be stopped in order rather than left behind.
  sigaddset(&set, SIGHUP);
  w->stop_.reset(::eventfd(0, EFD_CLOEXEC));
  if (!w->stop_) return base::systemError("eventfd", errno);
  if (int err = ::pthread_sigmask(SIG_BLOCK, &set, &w->previous_); err != 0)
    return base::systemError("pthread_sigmask", err);
  w->signals_.reset(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!w->signals_) {
    int err = errno;
    ::pthread_sigmask(SIG_SETMASK, &w->previous_, nullptr);
    return base::systemError("signalfd", err);
  }
  w->thread_ = std::thread([raw = w.get()] { raw->watch(); });
  return w;
}

void SignalWatch::watch() {
  bool cancelled = false;
  for (;;) {
    pollfd fds[2] = {{signals_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if (fds[0].revents != 0) {
      signalfd_siginfo info;
      if (::read(signals_.get(), &info, sizeof info) == ssize_t(sizeof info) && !cancelled) {
        cancelled = true;
        ctx_.cancel();
      }
    }
  }
}

SignalWatch::~SignalWatch() {
  uint64_t one = 1;
  // An eventfd write fails only when its counter would overflow, which one
  // write cannot cause.
  ssize_t n = ::write(stop_.get(), &one, sizeof one);
  (void)n;
  if (thread_.joinable()) thread_.join();
  // Signals that arrived while watching belong to the watch: consume them
  // rather than let them end the process once unblocked.
  signalfd_siginfo info;
  while (::read(signals_.get(), &info, sizeof info) == ssize_t(sizeof info)) {
  }
  ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr);
}

}  // namespace vantrel::driver
