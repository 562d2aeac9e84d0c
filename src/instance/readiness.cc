#include "instance/readiness.h"

#include <poll.h>

#include "mysql/connection.h"

namespace vantrel::instance {

base::Status probeServer(const base::Context& ctx, const mysql::ConnectionSettings& settings) {
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, settings));
  base::Status pinged = conn->ping(ctx);
  base::Status closed = conn->close();
  if (!pinged) return pinged;
  return closed;
}

base::Status waitUntilReady(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                            const ServerProcess& process, const std::string& consolePath,
                            const ReadinessWait& wait) {
  base::Context ready = ctx.withTimeout(wait.limit);
  for (;;) {
    base::Status probe = probeServer(ready, settings);
    if (probe) return base::ok();
    const base::Error lastErr = probe.error();

    // Wait for the first of: the interval, the server's end, the context's end.
    auto woke = ready.poll(process.doneFd(), POLLIN, base::Clock::now() + wait.interval);
    if (woke) {
      return base::errorf("dovrix exited before SQL readiness ({}), see {}", process.stateText(),
                          consolePath);
    }
    if (woke.error().kind() == base::ErrorKind::kTimeout) continue;
    if (auto err = ready.err()) {
      return base::wrapf(*err, "SQL readiness: {} (last error: {})", *err, lastErr);
    }
    return woke.error();
  }
}

}  // namespace vantrel::instance
