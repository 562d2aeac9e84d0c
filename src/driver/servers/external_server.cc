#include "driver/servers/external_server.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "base/ascii.h"
#include "driver/config/tls_options.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"
#include "mysql/server_error.h"

namespace vantrel::driver {
namespace {

// Server errors of a refused login: access denied (to the server or to the
// database), a user that must log in another way, an authentication method
// the client cannot speak, an expired password.
bool authenticationCode(uint16_t code) {
  switch (code) {
    case 1044:  // ER_DBACCESS_DENIED_ERROR
    case 1045:  // ER_ACCESS_DENIED_ERROR
    case 1251:  // ER_NOT_SUPPORTED_AUTH_MODE
    case 1275:  // ER_SERVER_IS_IN_SECURE_AUTH_MODE
    case 1698:  // ER_ACCESS_DENIED_NO_PASSWORD_ERROR
    case 1862:  // ER_MUST_CHANGE_PASSWORD_LOGIN
      return true;
    default:
      return false;
  }
}

bool mentions(const base::Error& err, std::string_view word) {
  return base::asciiLowered(err.text()).find(word) != std::string::npos;
}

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
  const mysql::ConnectionSettings settings_;
};

// Which server each worker (known by its directory) was given; the next
// worker gets the next server, round the list. Shared by the copies of the
// backend's functions, and safe for the workers' concurrent starts.
class ServerAssignment {
 public:
  explicit ServerAssignment(std::vector<ServerAddress> servers) : servers_(std::move(servers)) {}

  const ServerAddress& serverFor(const std::string& workerDirectory) {
    std::lock_guard lock(mu_);
    auto [it, fresh] = given_.emplace(workerDirectory, given_.size() % servers_.size());
    return servers_[it->second];
  }

 private:
  const std::vector<ServerAddress> servers_;
  std::mutex mu_;
  std::map<std::string, size_t> given_;  // worker directory → index into servers_
};

// The port part of an external server's settings (host:port or [v6]:port).
std::string addressPort(const std::string& address) {
  return address.substr(address.rfind(':') + 1);
}

}  // namespace

// The client's own classification (TLS failures and its refusals of a
// login carry details of their own) refined with what a person at the start
// of a run needs told apart: why nothing answered, and which server errors
// refuse the login.
ConnectFailure classifyConnectFailure(const base::Error& err) {
  const mysql::ConnectFailure client = mysql::classifyConnectFailure(err);
  if (const mysql::ServerError* server = mysql::asServerError(err)) {
    if (server->code == 1049) return ConnectFailure::kDatabase;  // ER_BAD_DB_ERROR
    if (authenticationCode(server->code)) return ConnectFailure::kAuthentication;
    if (client == mysql::ConnectFailure::kTls) return ConnectFailure::kTls;
    return ConnectFailure::kOther;
  }
  switch (err.systemErrno()) {
    case ECONNREFUSED:
      return ConnectFailure::kRefused;
    case EHOSTUNREACH:
    case ENETUNREACH:
      return ConnectFailure::kUnreachable;
    case ETIMEDOUT:
      return ConnectFailure::kTimeout;
    default:
      break;
  }
  if (err.has(base::ErrorKind::kDeadlineExceeded) || err.has(base::ErrorKind::kTimeout) ||
      mentions(err, "i/o timeout"))
    return ConnectFailure::kTimeout;
  if (mentions(err, ": lookup ")) return ConnectFailure::kUnknownHost;
  if (client == mysql::ConnectFailure::kTls) return ConnectFailure::kTls;
  if (client == mysql::ConnectFailure::kAuthentication) return ConnectFailure::kAuthentication;
  return ConnectFailure::kOther;
}

std::string_view connectFailureText(ConnectFailure failure) {
  switch (failure) {
    case ConnectFailure::kRefused:
      return "connection refused, nothing listens there";
    case ConnectFailure::kUnknownHost:
      return "unknown host";
    case ConnectFailure::kUnreachable:
      return "host unreachable";
    case ConnectFailure::kTimeout:
      return "timed out";
    case ConnectFailure::kAuthentication:
      return "authentication failed (check --user and the password)";
    case ConnectFailure::kTls:
      return "TLS failed (check --ssl-mode and --ssl-ca)";
    case ConnectFailure::kDatabase:
      return "the database test, where cases run, does not exist";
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
  base::Context bounded = ctx.withTimeout(std::min(limit, kExternalCheckTimeout));
  mysql::ConnectionSettings s = settings;
  s.database = "test";
  base::Status st = [&]() -> base::Status {
    VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(bounded, s));
    base::Status pinged = conn->ping(bounded);
    base::Status closed = conn->close();
    return base::joinErrors({pinged.optionalError(), closed.optionalError()});
  }();
  bounded.cancel();
  if (st) return st;
  // An interrupted run is no failure of the server.
  if (ctx.done()) return st;
  return namedConnectFailure(server, st.error(), settings.sslMode);
}

base::Error namedConnectFailure(const ServerAddress& server, const base::Error& err,
                                mysql::SslMode mode) {
  const ConnectFailure failure = classifyConnectFailure(err);
  // MariaDB refuses a plain login to a server that requires TLS as it
  // refuses a wrong password (1045), so only the mode can hint at it.
  if (failure == ConnectFailure::kAuthentication && mode == mysql::SslMode::kDisabled) {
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
  for (const ServerAddress& server : request.servers)
    VT_TRY(
        checkServer(request.ctx, server, externalSettings(server, client), request.setup.timeout));
  env.backend = externalBackend(request.servers, client, request.setup.timeout);
  env.startPolicy.firstWave = int(request.workers);
  env.startPolicy.concurrentStarts = int(request.workers);
  return base::ok();
}

WorkerBackend externalBackend(std::vector<ServerAddress> servers,
                              const mysql::ConnectionSettings& client, base::Duration limit) {
  auto assignment = std::make_shared<ServerAssignment>(std::move(servers));
  const WorkerBackend real = realBackend();
  WorkerBackend b;
  b.start = [assignment, client, limit](
                const base::Context& ctx, const std::string&, const std::string& directory,
                const std::vector<std::string>&) -> base::Result<std::unique_ptr<CaseServer>> {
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
