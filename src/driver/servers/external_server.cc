/*
 * Lets the worker pool run cases on servers that are already up. prepareExternalRun checks the
 * servers one after another through checkServer and then installs the functions built by
 * externalBackend. When a worker starts, ServerAssignment picks its server, checkServer tries it
 * again, and the worker receives an ExternalServer, which holds nothing but connection settings.
 * What is done with a server after that is taken over from realBackend. A failed check gets its
 * wording from namedConnectFailure, unless the run itself was ended.
 */
#include "driver/servers/external_server.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "driver/config/tls_options.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"

namespace vantrel::driver {
namespace {

// The server handed to a worker, for the whole run: closing it leaves it
// running, since vantrel did not start it.
class ExternalServer : public CaseServer {
 public:
  explicit ExternalServer(mysql::ConnectionSettings settings) : settings_(std::move(settings)) {}
  const mysql::ConnectionSettings& settings() const override { return settings_; }
  base::Status close() override { return base::ok(); }
  base::Status closeAfterFailure() override { return base::ok(); }
  bool external() const override { return true; }

 private:
  // Const, so the reference that settings() returns shows the same values for as long as the
  // object lives.
  const mysql::ConnectionSettings settings_;
};

// Which server each worker (known by its directory) was given; the next
// worker gets the next server, round the list. Shared by the copies of the
// backend's functions, and safe for the workers' concurrent starts.
class ServerAssignment {
 public:
  // The list must not be empty, because serverFor takes a remainder by its size.
  explicit ServerAssignment(std::vector<ServerAddress> servers) : servers_(std::move(servers)) {}

  const ServerAddress& serverFor(const std::string& workerDirectory) {
    std::lock_guard lock(mu_);
    // The index is computed before the insertion, so it counts the workers seen so far: with two
    // servers, the third new directory gets 2 % 2 = 0, the first server again. For a known
    // directory emplace inserts nothing and the earlier index stands.
    auto [it, fresh] = given_.emplace(workerDirectory, given_.size() % servers_.size());
    // The reference outlives the lock without harm, since servers_ is const and its elements never
    // move.
    return servers_[it->second];
  }

 private:
  const std::vector<ServerAddress> servers_;
  std::mutex mu_;
  std::map<std::string, size_t> given_;  // worker directory → index into servers_
};

// The port part of an external server's settings (host:port or [v6]:port).
std::string addressPort(const std::string& address) {
  // The last colon is the one before the port, so those inside an IPv6 address do no harm:
  // "[::1]:3307" gives "3307".
  return address.substr(address.rfind(':') + 1);
}

}  // namespace

std::string_view connectFailureText(mysql::ConnectFailure failure) {
  using mysql::ConnectFailure;
  switch (failure) {
    case ConnectFailure::kRefused:
      return "connection refused, nothing listens there";
    case ConnectFailure::kUnknownHost:
      return "unknown host";
    case ConnectFailure::kUnreachable:
      return "host unreachable";
    case ConnectFailure::kNoSocket:
      return "no server socket there";
    case ConnectFailure::kTimedOut:
      return "timed out";
    case ConnectFailure::kClosedDuringHandshake:
      return "the server closed the connection during the handshake";
    case ConnectFailure::kTurnedAway:
      return "the server turned the connection away (too many connections, or this host is "
             "blocked or not allowed)";
    case ConnectFailure::kAuthentication:
      return "authentication failed (check --user and the password)";
    case ConnectFailure::kTls:
      return "TLS failed (check --ssl-mode and --ssl-ca)";
    case ConnectFailure::kUnknownDatabase:
      return "the database test, where cases run, does not exist";
    // These two have no words of their own and get the general text below; the error that
    // namedConnectFailure appends carries the detail.
    case ConnectFailure::kCanceled:
    case ConnectFailure::kOther:
      break;
  }
  return "connection failed";
}

mysql::ConnectionSettings externalSettings(const ServerAddress& server,
                                           const mysql::ConnectionSettings& client) {
  mysql::ConnectionSettings s = client;
  s.network = "tcp";
  s.address = server.text();
  s.dialTimeout = kExternalDialTimeout;
  return s;
}

base::Status checkServer(const base::Context& ctx, const ServerAddress& server,
                         const mysql::ConnectionSettings& settings, base::Duration limit) {
  // A case limit of 5 minutes leaves the check 30 seconds, one of 10 seconds leaves it 10.
  base::Context bounded = ctx.withTimeout(std::min(limit, kExternalCheckTimeout));
  mysql::ConnectionSettings s = settings;
  // Set on the copy only, so that a missing database shows up in this check while the caller's
  // settings stay as they were.
  s.database = "test";
  // The lambda gives VT_ASSIGN something to return from, so a failed connect still reaches the
  // cancel and the naming of the error below.
  base::Status st = [&]() -> base::Status {
    VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(bounded, s));
    base::Status pinged = conn->ping(bounded);
    base::Status closed = conn->close();
    // The connection is closed even after a failed ping, and both errors are kept.
    return base::joinErrors({pinged.optionalError(), closed.optionalError()});
  }();
  // The test further down asks ctx and not this context, so running out of the check's own time
  // still counts as a failure of the server.
  bounded.cancel();
  if (st) return st;
  // An interrupted run is no failure of the server.
  if (ctx.done()) return st;
  return namedConnectFailure(server, st.error(), settings.sslMode);
}

base::Error namedConnectFailure(const ServerAddress& server, const base::Error& err,
                                mysql::SslMode mode) {
  const mysql::ConnectFailure failure = err.has(base::ErrorKind::kDeadlineExceeded)
                                            ? mysql::ConnectFailure::kTimedOut
                                            : mysql::classifyConnectFailure(err);
  // MariaDB refuses a plain login to a server that requires TLS as it
  // refuses a wrong password (1045), so only the mode can hint at it.
  if (failure == mysql::ConnectFailure::kAuthentication && mode == mysql::SslMode::kDisabled) {
    return base::wrapf(err,
                       "server {}: authentication failed (check --user and the password, and, "
                       "with --ssl-mode disabled, whether the server requires TLS): {}",
                       server.text(), err);
  }
  return base::wrapf(err, "server {}: {}: {}", server.text(), connectFailureText(failure), err);
}

base::Status prepareExternalRun(const RunRequest& request, PoolEnvironment& env) {
  mysql::ConnectionSettings client;
  client.user = request.setup.user;
  client.password = request.setup.password;
  client = withTls(std::move(client), request.setup.tls);
  // The first server that fails ends the loop, and env is changed only after all of them have
  // passed.
  for (const ServerAddress& server : request.servers)
    VT_TRY(
        checkServer(request.ctx, server, externalSettings(server, client), request.setup.timeout));
  env.backend = externalBackend(request.servers, client, request.setup.timeout);
  // Both values are the worker count, for example 8 and 8 for eight workers, so neither holds a
  // start back.
  env.startPolicy.firstWave = int(request.workers);
  env.startPolicy.concurrentStarts = int(request.workers);
  return base::ok();
}

WorkerBackend externalBackend(std::vector<ServerAddress> servers,
                              const mysql::ConnectionSettings& client, base::Duration limit) {
  // The mutex makes ServerAssignment uncopyable, and separate copies would each hand out servers
  // from the first one again; hence one shared object.
  auto assignment = std::make_shared<ServerAssignment>(std::move(servers));
  const WorkerBackend real = realBackend();
  WorkerBackend b;
  b.start = [assignment, client, limit](
                const base::Context& ctx, const std::string&, const std::string& directory,
                const std::vector<std::string>&) -> base::Result<std::unique_ptr<CaseServer>> {
    // The server is assigned before it is checked, so a worker whose check fails meets the same
    // server at its next start.
    const ServerAddress& server = assignment->serverFor(directory);
    mysql::ConnectionSettings settings = externalSettings(server, client);
    VT_TRY(checkServer(ctx, server, settings, limit));
    return std::unique_ptr<CaseServer>(std::make_unique<ExternalServer>(std::move(settings)));
  };
  b.sqlPort = [](const base::Context& ctx,
                 const mysql::ConnectionSettings& settings) -> base::Result<std::string> {
    VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, settings));
    base::Status pinged = conn->ping(ctx);
    base::Status closed = conn->close();
    // The port is returned only when both the ping and the close succeeded.
    if (auto err = base::joinErrors({pinged.optionalError(), closed.optionalError()})) return *err;
    return addressPort(settings.address);
  };
  b.initialize = real.initialize;
  b.runCase = real.runCase;
  b.stateBaseline = real.stateBaseline;
  b.stateChanges = real.stateChanges;
  return b;
}

}  // namespace vantrel::driver
