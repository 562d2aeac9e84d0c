#include "instance/readiness.h"

#include <optional>

#include <poll.h>

#include "mysql/connection.h"
#include "mysql/stream.h"

namespace vantrel::instance {

base::Status probeServer(const base::Context& ctx, const mysql::ConnectionSettings& settings) {
  // Dial through our own hook to learn whether a connect failure came after
  // the dial, i.e. in the handshake.
  bool dialed = false;
  mysql::ConnectionSettings probe = settings;
  probe.dial = [&dialed, dial = mysql::effectiveDial(settings)](const base::Context& dialCtx,
                                                                const std::string& network,
                                                                const std::string& address) {
    auto stream = dial(dialCtx, network, address);
    dialed = stream.has_value();
    return stream;
  };
  auto conn = mysql::Connection::connect(ctx, probe);
  if (!conn) {
    if (!dialed) return conn.error();
    return base::wrapf(conn.error(), "handshake: {}", conn.error());
  }
  base::Status pinged = (*conn)->ping(ctx);
  base::Status closed = (*conn)->close();
  if (!pinged) return base::wrapf(pinged.error(), "ping: {}", pinged.error());
  return closed;
}

base::Status waitUntilReady(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                            const ServerProcess& process, const std::string& consolePath,
                            const ReadinessWait& wait) {
  base::Context ready = ctx.withTimeout(wait.limit);
  std::optional<base::Error> lastErr;
  for (;;) {
    base::Status probe = probeServer(ready, settings);
    if (probe) return base::ok();
    // An attempt cut short by the deadline itself tells less than the one
    // before it (a server that hung up, say), so that one is kept.
    if (!lastErr || !ready.err()) lastErr = probe.error();

    // Wait for the first of: the interval, the server's end, the context's end.
    auto woke = ready.poll(process.doneFd(), POLLIN, base::Clock::now() + wait.interval);
    if (woke) {
      return base::errorf("dovrix exited before SQL readiness ({}), see {}", process.stateText(),
                          consolePath);
    }
    if (woke.error().kind() == base::ErrorKind::kTimeout) continue;
    if (auto err = ready.err()) {
      return base::wrapf(*err, "SQL readiness: {} (last error: {})", *err, *lastErr);
    }
    return woke.error();
  }
}

}  // namespace vantrel::instance
