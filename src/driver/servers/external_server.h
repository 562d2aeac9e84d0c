// Cases against servers that are already running (--server HOST:PORT).
//
// vantrel then starts, stops and replaces no server: each worker is handed
// one of the servers for the whole run, reached over TCP with the case
// user's credentials and the run's TLS options, and a retry runs on the
// same server. The workers' directories stay under the run directory, since
// case output files and sandboxes live there. A connection check at start-up
// says what failed: nothing listening, the login, TLS, or no answer in time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/config/server_address.h"
#include "driver/pool/worker_pool.h"
#include "mysql/connect_failure.h"
#include "mysql/settings.h"

namespace vantrel::driver {

// How long dialling an external server may take; it may be farther away
// than the loopback address of an instance of our own.
inline constexpr base::Duration kExternalDialTimeout = std::chrono::seconds(10);

// How long the start-up check of one server may take in all.
inline constexpr base::Duration kExternalCheckTimeout = std::chrono::seconds(30);

// The words that name `failure` in the start-up check's message
// ("connection refused, nothing listens there").
std::string_view connectFailureText(mysql::ConnectFailure failure);

// The settings of a connection to `server`: `client`'s (the user, the
// password and the TLS options) with TCP to its address.
mysql::ConnectionSettings externalSettings(const ServerAddress& server,
                                           const mysql::ConnectionSettings& client);

// `err`, a failed connection to `server` in TLS mode `mode`, wrapped as
// "server <address>: <failure text>: <err>". The failure is the client's
// (mysql::classifyConnectFailure); a deadline that ended the attempt is the
// check's own limit, so it reads as a timeout.
base::Error namedConnectFailure(const ServerAddress& server, const base::Error& err,
                                mysql::SslMode mode);

// Connects with `settings` (database "test", where the cases run), pings and
// closes, within `limit` (the case time limit) or kExternalCheckTimeout,
// whichever is shorter. Error: namedConnectFailure's (the context's own
// error when `ctx` ended).
base::Status checkServer(const base::Context& ctx, const ServerAddress& server,
                         const mysql::ConnectionSettings& settings, base::Duration limit);

// The backend of a run against `servers` (not empty), with connections
// made from `client` (user, password, TLS) as externalSettings says. `start`
// checks the server (within `limit`, see checkServer) and hands it to the worker whose directory it
// is given: the workers are given the servers in turn, in the order in which they first start, and
// a worker that starts again (for a retry) gets the same server. Closing does nothing. `sqlPort`
// checks that the server still answers and returns the port of its address, where the cases
// connect; the server's own idea of its port may differ behind a proxy or a container's port
// mapping.
WorkerBackend externalBackend(std::vector<ServerAddress> servers,
                              const mysql::ConnectionSettings& client, base::Duration limit);

// Readies the pool for a case run on request.servers: checks each server
// once, so that one that cannot be used is named before any case runs, and
// puts the external backend into `env`, with every worker starting at once
// (a start is only a connection check, so there is nothing to pace).
base::Status prepareExternalRun(const RunRequest& request, PoolEnvironment& env);

}  // namespace vantrel::driver
