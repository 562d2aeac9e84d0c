#include "instance/client_lock.h"

#include <sys/file.h>

#include <cerrno>
#include <chrono>

namespace vantrel::instance {

base::Status lockClient(const base::Context& ctx, int fd, std::string_view path) {
  using namespace std::chrono_literals;
  // flock has no timed or cancellable form; poll the non-blocking form with a
  // short pause instead, which keeps the wait under the context.
  for (;;) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return base::ok();
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return base::systemError(fmt::format("flock {}", path), errno);
    VT_TRY(ctx.sleep(20ms));
  }
}

}  // namespace vantrel::instance
