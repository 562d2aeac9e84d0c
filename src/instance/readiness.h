// The readiness wait of a starting instance: probe the server with a ping
// until it answers, the server process ends, or time runs out.
#pragma once

#include <chrono>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "instance/server_process.h"
#include "mysql/settings.h"

namespace vantrel::instance {

// Limits of the wait: the whole wait, and the pause between failed probes.
// Each probe's dial is bounded by the settings' dial timeout.
inline constexpr base::Duration kReadinessLimit = std::chrono::seconds(30);
inline constexpr base::Duration kProbeInterval = std::chrono::milliseconds(200);

struct ReadinessWait {
  base::Duration limit = kReadinessLimit;
  base::Duration interval = kProbeInterval;
};

// One probe: connect with `settings` (dial, authenticate) and ping, then close
// the connection. Errors say which step failed: the dial's own error (it
// names the socket already), or the client's error wrapped as
// "handshake: ..." or "ping: ...", so that a server that accepts and then
// stalls or hangs up does not read as a bare "EOF".
base::Status probeServer(const base::Context& ctx, const mysql::ConnectionSettings& settings);

// Probes at once and then after every `interval` until a probe succeeds, under
// `ctx` limited to `wait.limit`. Errors:
//  - "dovrix exited before SQL readiness (<state>), see <consolePath>" as soon
//    as `process` has ended;
//  - "SQL readiness: <context error> (last error: <last probe error>)" when
//    the limit passes or `ctx` ends (the context error stays findable).
base::Status waitUntilReady(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                            const ServerProcess& process, const std::string& consolePath,
                            const ReadinessWait& wait);

}  // namespace vantrel::instance
