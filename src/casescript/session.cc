/*
 * Opens server sessions, runs text queries on them and turns connection failures into the errors a
 * script sees. openSession wraps the dial function so that the Session, its TextConn and the
 * transport all work through one shared TrackedSocket. A query hands that socket's observer to its
 * row cursor, which then takes row values from the observer, and queryError consults the same
 * socket's readFailed flag. ensureConnected swaps in a new connection and socket when a ping shows
 * that the old one is lost.
 */
#include "casescript/session.h"

#include <utility>

#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

constexpr uint16_t kServerGoneCode = 2006;
constexpr uint16_t kLostConnectionCode = 2013;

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
  // A failure reported as a server error counts only with code 2006 or 2013; with another code the
  // server did answer, so reconnecting would not help.
  const mysql::ServerError* se = mysql::asServerError(err);
  return se && (se->code == kServerGoneCode || se->code == kLostConnectionCode);
}

}  // namespace

base::Error serverGone() {
  return mysql::serverError(kServerGoneCode, "HY000", "Tirnavale server has gone away");
}

base::Error lostConnection() {
  return mysql::serverError(kLostConnectionCode, "HY000",
                            "Lost connection to MySQL server during query");
}

base::Result<bool> TextRows::next(const base::Context& ctx,
                                  std::vector<std::optional<std::string>>* dest) {
  // Without an observer the inner cursor fills dest itself. With one, the inner cursor only
  // advances, and the values come from the observer's reply.
  if (!reply_) return inner_->next(ctx, dest);
  VT_ASSIGN(bool more, inner_->next(ctx, nullptr));
  if (!more || !reply_->TextRows) return more;
  if (!dest) {
    // A skipped row still drops its raw copy, so the captured rows stay in
    // step with the rows the client has consumed.
    if (!reply_->rawRows.empty()) reply_->rawRows.pop_front();
    return true;
  }
  // One slot per column, sized before readTextRow fills the row in place.
  dest->resize(inner_->columns().size());
  VT_TRY(reply_->readTextRow(*dest));
  return true;
}

base::Result<std::unique_ptr<TextRows>> TextConn::query(const base::Context& ctx,
                                                        std::string_view sql) {
  // The observer is the one attached when the statement was submitted; it
  // stays bound to the cursor even if the socket's attachment changes later.
  ReplyObserver* reply = socket_->observer;
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, inner_->query(ctx, sql));
  return std::make_unique<TextRows>(std::move(rows), reply);
}

base::Status Session::queryError(const base::Context& ctx, base::Status err) const {
  // Success, a finished context and a genuine server error pass through unchanged.
  if (err || ctx.done() || mysql::asServerError(err.error())) return err;
  // Tested before connectionGone, so a broken connection whose read failed is reported as 2013 and
  // not as 2006.
  if (socket && socket->readFailed) return lostConnection();
  if (connectionGone(err.error())) return serverGone();
  return err;
}

base::Status Session::ensureConnected(const base::Context& ctx) {
  // With reconnect off there is no ping, so ok here does not prove that the connection is alive.
  if (!reconnect) return base::ok();
  base::Status ping = conn->ping(ctx);
  if (ping || ctx.done()) return ping;
  if (!lostConnectionError(ping.error())) return ping;
  // A failed open returns here, before the old connection is closed or replaced.
  VT_ASSIGN(std::unique_ptr<Session> fresh, openSession(ctx, cfg));
  // The old connection is dead; its close error says nothing new.
  (void)conn->close();
  // Both members must change together: queries use the socket held by conn, while queryError reads
  // the Session's own. Server-side state such as user variables and temporary tables does not
  // survive the swap.
  conn = std::move(fresh->conn);
  socket = std::move(fresh->socket);
  return base::ok();
}

base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings) {
  auto s = std::make_unique<Session>();
  s->cfg = settings;  // keeps the caller's dial, so a reconnect wraps it afresh
  s->socket = std::make_shared<TrackedSocket>();

  mysql::ConnectionSettings connector = settings;
  mysql::DialFn dial = settings.dial;
  if (!dial) {
    dial = [timeout = settings.dialTimeout](const base::Context& c, const std::string& network,
                                            const std::string& address) {
      return mysql::dialStream(c, network, address, timeout);
    };
  }
  // The lambda shares ownership of the socket. The dialled stream is stored in it, and the
  // connection receives only a transport built on it, so the Session can still see the state of
  // the socket.
  connector.dial = [socket = s->socket, dial = std::move(dial)](
                       const base::Context& c, const std::string& network,
                       const std::string& address) -> base::Result<std::unique_ptr<mysql::Stream>> {
    VT_ASSIGN(std::unique_ptr<mysql::Stream> stream, dial(c, network, address));
    socket->stream = std::move(stream);
    return TrackedSocket::transport(socket);
  };

  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, connector));
  s->conn = std::make_unique<TextConn>(std::move(conn), s->socket);
  return s;
}

base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings) {
  VT_ASSIGN(std::unique_ptr<Session> s, openSession(ctx, settings));
  // Kept in a lambda so that each of its early returns still reaches the close of the session
  // below.
  auto portQuery = [&]() -> base::Result<std::string> {
    VT_ASSIGN(std::unique_ptr<TextRows> rows, s->conn->query(ctx, "SELECT mysql_port()"));
    std::vector<std::optional<std::string>> row;
    // The result is held until the rows are closed; a fetch error then takes precedence over a
    // close error.
    base::Result<bool> more = rows->next(ctx, &row);
    base::Status closed = rows->close(ctx);
    if (!more) return std::move(more).error();
    if (!closed) return std::move(closed).error();
    if (!*more || row.empty()) return base::Error("SELECT mysql_port() returned no rows");
    if (!row[0]) return base::Error("SELECT mysql_port() returned NULL");
    return std::move(*row[0]);
  };
  base::Result<std::string> port = portQuery();
  base::Status closed = s->conn->close();
  if (!port) {
    // If both the query and the close fail, both errors are reported. If only the close fails, the
    // port already read is dropped and the close error is returned.
    if (!closed) return base::Error::joined({std::move(port).error(), std::move(closed).error()});
    return port;
  }
  if (!closed) return std::move(closed).error();
  return port;
}

}  // namespace vantrel::casescript
