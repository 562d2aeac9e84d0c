#include "casescript/session/one_shot_signal.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace vantrel::casescript {

base::Result<std::shared_ptr<OneShotSignal>> OneShotSignal::make() {
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::systemError("eventfd", errno);
  return std::make_shared<OneShotSignal>(base::UniqueFd(fd));
}

void OneShotSignal::fire() {
  if (fired_.exchange(true, std::memory_order_acq_rel)) return;
  uint64_t one = 1;
  // The counter cannot overflow with a single increment, so the write only
  // fails if the descriptor is gone; the flag above still records the firing.
  [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
}

base::Status OneShotSignal::wait(const base::Context& ctx) const {
  while (!fired()) {
    VT_ASSIGN(short revents, ctx.poll(fd_.get(), POLLIN));
    (void)revents;  // readable means fired; the loop re-checks the flag
  }
  return base::ok();
}

}  // namespace vantrel::casescript
