#include "casescript/session/session.h"

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/session/statement.h"
#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

bool connectionGone(const base::Error& err) {
  return err.has(base::ErrorKind::kBadConnection) || err.has(base::ErrorKind::kClosedConnection) ||
         err.has(base::ErrorKind::kInvalidConnection);
}

// The ping failures after which a reconnect is worth trying.
bool lostConnectionError(const base::Error& err) {
  if (connectionGone(err) || err.has(base::ErrorKind::kNetwork) ||
      err.has(base::ErrorKind::kEndOfStream) || err.has(base::ErrorKind::kUnexpectedEndOfStream)) {
    return true;
  }
  const mysql::ServerError* se = mysql::asServerError(err);
  return se && (se->code == mysql::kServerGoneCode || se->code == mysql::kServerLostCode);
}

constexpr std::string_view kCollationQuery =
    "SELECT ID FROM information_schema.COLLATIONS WHERE COLLATION_NAME=@@collation_connection";

// The single value of the collation query.
base::Result<uint16_t> connectionCollation(const base::Context& ctx, mysql::Connection& conn) {
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn.query(ctx, kCollationQuery));
  std::vector<std::optional<std::string>> row;
  base::Result<bool> more = rows->next(ctx, &row);
  base::Status closed = rows->close(ctx);
  if (!more) return std::move(more).error();
  VT_TRY(closed);
  if (!*more || row.empty() || !row[0]) return base::Error("no collation id for the connection");
  uint16_t id = 0;
  const std::string& text = *row[0];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::errorf("invalid collation id {}", base::quote(text));
  return id;
}

}  // namespace

Session::Session() = default;
Session::~Session() = default;

base::Status queryError(const base::Context& ctx, base::Status err, bool readFailed) {
  // What the script itself caused (a result past the memory budget, after
  // which the reply is given up) is not a lost connection.
  if (err || ctx.done() || mysql::asServerError(err.error()) ||
      err.error().has(base::ErrorKind::kScript))
    return err;
  if (readFailed) return mysql::serverLostError();
  // A stream failure that no read saw is a failed write: the request never
  // reached a server that had already closed the connection (an idle
  // timeout, completion_type=RELEASE).
  if (connectionGone(err.error()) || err.error().has(base::ErrorKind::kNetwork))
    return mysql::serverGoneError();
  return err;
}

base::Status Session::ensureConnected(const base::Context& ctx) {
  if (!reconnect) return base::ok();
  base::Status ping = conn->ping(ctx);
  if (ping || ctx.done()) return ping;
  if (!lostConnectionError(ping.error())) return ping;
  VT_ASSIGN(std::unique_ptr<Session> fresh, openScriptSession(ctx, cfg));
  // The old connection is dead; its close error says nothing new.
  (void)conn->close();
  conn = std::move(fresh->conn);
  noBackslashEscapes = false;
  trackers = {};
  forgetClientCharset();
  return base::ok();
}

base::Status Session::changeUser(const base::Context& ctx, const std::string& user,
                                 const std::string& password, const std::string& database) {
  VT_TRY(ensureConnected(ctx));
  VT_ASSIGN(uint16_t collation, connectionCollation(ctx, *conn));
  VT_TRY(conn->changeUser(
      ctx, mysql::UserChange{
               .user = user, .password = password, .database = database, .collation = collation}));
  cfg.user = user;
  cfg.password = password;
  cfg.database = database;
  // A new user starts a new session state on the server.
  forgetClientCharset();
  return base::ok();
}

base::Status Session::reset(const base::Context& ctx) {
  VT_TRY(conn->resetConnection(ctx));
  forgetClientCharset();
  return base::ok();
}

void Session::noteTrackers(const mysql::TrackerValues& reported) {
  // System variables come as name, value, name, value...
  const std::vector<std::string>& vars = reported.values(mysql::kTrackSystemVariables);
  for (size_t i = 0; i + 1 < vars.size(); i += 2) {
    if (!base::equalFold(vars[i], "character_set_client")) continue;
    clientCharset = findMultiByteCharset(base::asciiLowered(vars[i + 1]));
    clientCharsetKnown = true;
  }
}

void Session::forgetClientCharset() {
  clientCharset = nullptr;
  clientCharsetKnown = false;
}

namespace {

constexpr std::string_view kPortQuery = "SELECT mysql_port()";
constexpr std::string_view kPortVariableQuery = "SELECT @@port";

// Whether the port query failed because the server has no mysql_port()
// function: a stock server says the function does not exist (1305), or,
// without a default database, that none is selected (1046); a server that
// cannot even parse the call says 1064.
bool lacksPortFunction(const base::Error& err) {
  const mysql::ServerError* server = mysql::asServerError(err);
  if (server == nullptr) return false;
  return server->code == 1305 || server->code == 1046 || server->code == 1064;
}

// The first value of the first row of `query`'s result, as text. Errors:
// the query's, "<query> returned no rows", "<query> returned NULL".
base::Result<std::string> singleValue(const base::Context& ctx, mysql::Connection& conn,
                                      std::string_view query) {
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn.query(ctx, query));
  std::vector<std::optional<std::string>> row;
  base::Result<bool> more = rows->next(ctx, &row);
  base::Status closed = rows->close(ctx);
  if (!more) return std::move(more).error();
  if (!closed) return std::move(closed).error();
  if (!*more || row.empty()) return base::errorf("{} returned no rows", query);
  if (!row[0]) return base::errorf("{} returned NULL", query);
  return std::move(*row[0]);
}

}  // namespace

base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings) {
  auto s = std::make_unique<Session>();
  s->cfg = settings;
  mysql::ConnectionSettings connector = settings;
  // Our statements print the session-state trackers, so every session asks
  // for them when the server offers them.
  connector.sessionTrack = true;
  // Metadata output shows MariaDB's extended type information.
  connector.extendedMetadata = true;
  // Unless the script chose one, a session speaks the server's default
  // character set, as the server's own clients do.
  if (connector.collation == mysql::kClientDefaultCollation)
    connector.collation = mysql::kServerDefaultCollation;
  VT_ASSIGN(s->conn, mysql::Connection::connect(ctx, connector));
  return s;
}

base::Result<std::unique_ptr<Session>> openScriptSession(
    const base::Context& ctx, const mysql::ConnectionSettings& settings) {
  base::Result<std::unique_ptr<Session>> opened = openSession(ctx, settings);
  if (opened) return opened;
  if (auto unreached =
          mysql::clientConnectError(opened.error(), settings.network, settings.address))
    return *unreached;
  return opened;
}

base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings) {
  VT_ASSIGN(std::unique_ptr<Session> s, openSession(ctx, settings));
  base::Result<std::string> port = singleValue(ctx, *s->conn, kPortQuery);
  if (!port && lacksPortFunction(port.error()))
    port = singleValue(ctx, *s->conn, kPortVariableQuery);
  base::Status closed = s->conn->close();
  if (!port) {
    if (!closed) return base::Error::joined({std::move(port).error(), std::move(closed).error()});
    return port;
  }
  if (!closed) return std::move(closed).error();
  return port;
}

}  // namespace vantrel::casescript
