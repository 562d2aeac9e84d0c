// Sessions: the named MySQL client connections of a running case.
//
// Every session talks to its server through a tracked socket (see
// tracked_socket.h), placed between our client and the network by the dial
// hook of the connection settings. Statements run on `session::conn`, whose
// query operation hands back a cursor that takes its row values from the
// statement's reply observer when one is attached to the socket, so the
// values printed are exactly the bytes the server sent.
//
// This module also turns connection failures into the MySQL client errors a
// test expects (2013 for a read that failed during a statement, 2006 for a
// connection that is gone) and reconnects sessions that ask for it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/session/reply_observer.h"
#include "casescript/session/tracked_socket.h"
#include "mysql/connection.h"
#include "mysql/settings.h"

namespace vantrel::casescript {

class PendingStatement;

// A row cursor whose values come from the reply observer: the client consumes
// each row packet without decoding it, and the observer's raw copy of that
// row is decoded instead. Without an observer (`reply` null) or when the
// observer does not capture rows, it behaves as the client's cursor.
class TextRows {
 public:
  TextRows(std::unique_ptr<mysql::Rows> inner, ReplyObserver* reply)
      : inner_(std::move(inner)), reply_(reply) {}

  const std::vector<mysql::ColumnInfo>& columns() const { return inner_->columns(); }
  uint64_t affectedRows() const { return inner_->affectedRows(); }
  uint64_t insertId() const { return inner_->insertId(); }
  uint16_t warnings() const { return inner_->warnings(); }
  uint16_t statusFlags() const { return inner_->statusFlags(); }

  // Moves to the next row of the current result; false at its end. With an
  // observer that captures rows, `dest` (when not null) is resized to the
  // column count and filled from the observer's oldest raw row; its errors
  // are those of replyObserver::readTextRow. A null `dest` skips the row and
  // drops its raw copy.
  base::Result<bool> next(const base::Context& ctx, std::vector<std::optional<std::string>>* dest);
  // Like next with a destination, but hands out views instead of copies:
  // into the observer's raw row when it captures rows, else into a buffer of
  // this cursor. They stay valid until the next call.
  base::Result<bool> nextViews(const base::Context& ctx,
                               std::vector<std::optional<std::string_view>>& dest);
  base::Result<bool> nextResultSet(const base::Context& ctx) { return inner_->nextResultSet(ctx); }
  base::Status close(const base::Context& ctx) { return inner_->close(ctx); }

  mysql::Rows& inner() { return *inner_; }

 private:
  std::unique_ptr<mysql::Rows> inner_;
  ReplyObserver* reply_;
  std::vector<std::optional<std::string>> decoded_;  // nextViews without captured rows
};

// A client connection whose query operation binds its cursor to the
// observer attached to the socket at the time of the query. Every other
// operation is the client's own.
class TextConn {
 public:
  TextConn(std::unique_ptr<mysql::Connection> inner, std::shared_ptr<TrackedSocket> socket)
      : inner_(std::move(inner)), socket_(std::move(socket)) {}

  // The client's query; the cursor is wrapped when an observer is attached.
  // `options` name the files a LOAD DATA LOCAL INFILE of `sql` may send.
  base::Result<std::unique_ptr<TextRows>> query(const base::Context& ctx, std::string_view sql,
                                                mysql::QueryOptions options = {});
  base::Status exec(const base::Context& ctx, std::string_view sql) {
    return inner_->exec(ctx, sql);
  }
  base::Status ping(const base::Context& ctx) { return inner_->ping(ctx); }
  base::Status withRawAccess(const base::Context& ctx,
                             const std::function<base::Status(mysql::RawChannel&)>& fn) {
    return inner_->withRawAccess(ctx, fn);
  }
  base::Status close() { return inner_->close(); }

  mysql::Connection& inner() { return *inner_; }

 private:
  std::unique_ptr<mysql::Connection> inner_;
  std::shared_ptr<TrackedSocket> socket_;
};

struct Session {
  Session();
  // Releases a pending statement first (cancelled, stream cut, task joined),
  // so no background task outlives the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::unique_ptr<TextConn> conn;         // statements, pings and raw exchanges
  std::shared_ptr<TrackedSocket> socket;  // the byte stream under conn
  mysql::ConnectionSettings cfg;          // own copy; a reconnect reopens with it
  bool reconnect = false;                 // enable_reconnect / disable_reconnect
  // The statement sent with `send` and not yet reaped. While it is set, its
  // background task owns `conn` and `socket`: nothing else may use them
  // except to cut the stream (see statement.h). Declared last, so it is
  // destroyed first.
  std::unique_ptr<PendingStatement> pending;

  // Turns a connection failure of a statement into the client error a test
  // expects: success, an ended context and server errors pass unchanged; a
  // failed read since submission is error 2013 "Lost connection to MySQL
  // server during query"; a bad, closed or invalid connection is serverGone().
  // Anything else is returned unchanged.
  base::Status queryError(const base::Context& ctx, base::Status err) const;

  // With `reconnect` set, pings the server and, when the connection is lost,
  // replaces `conn` and `socket` by a new connection opened with `cfg` (the
  // new socket has no trackers and no no-backslash-escapes state). Errors:
  // the ping's error when it is not a lost connection, the new connection's
  // error when reconnecting fails (the old connection then stays).
  base::Status ensureConnected(const base::Context& ctx);

  // COM_CHANGE_USER: reconnects first when asked to (ensureConnected), reads
  // the connection's collation id, then sends the command with an empty
  // auth response and answers a mysql_native_password auth switch request
  // with the scramble of `password`. On success `cfg` takes the new user,
  // password and database, so a reconnect uses them. Errors: the server's
  // ServerError; "unexpected MySQL command reply", "invalid MySQL command
  // reply", "unsupported change_user authentication challenge"; I/O errors
  // (the connection is cut after one, as the exchange is out of step).
  base::Status changeUser(const base::Context& ctx, const std::string& user,
                          const std::string& password, const std::string& database);

  // COM_RESET_CONNECTION, with no reconnection first. The socket's
  // no-backslash-escapes state and trackers stay as they were. Errors as for
  // changeUser.
  base::Status reset(const base::Context& ctx);
};

// The reply to a raw command: OK is success, an ERR packet with an SQL state
// marker the ServerError it carries, anything else "unexpected MySQL command
// reply".
base::Status commandResult(std::string_view reply);

// The COM_CHANGE_USER payload: user, an empty auth response, database,
// collation id and the mysql_native_password plugin name.
std::string changeUserPayload(std::string_view user, std::string_view database, uint16_t collation);

// The answer to a COM_CHANGE_USER auth switch request (`request` is the
// whole reply, 0xFE first): empty for an empty password, else the
// mysql_native_password scramble against the first 20 challenge bytes.
// Error: "unsupported change_user authentication challenge" for another
// plugin, a missing name terminator or a challenge under 20 bytes.
base::Result<std::string> authSwitchResponse(std::string_view request, std::string_view password);

// Opens one client connection through a new tracked socket. The settings'
// own `dial`, when set, opens the transport; otherwise a plain dial of its
// network and address. Errors of the dial, handshake and login are returned
// unchanged. Sessions that run a case's statements are opened with
// `localInfile` set, so that LOAD DATA LOCAL INFILE works; each statement
// then allows exactly the files it names (see submitSql).
base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings);

// Opens a session, runs "SELECT mysql_port()" and returns its single value
// as text; the connection is closed on every way out. A result without rows
// or with NULL is an error.
base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings);

// The ServerError 2006 (SQLSTATE HY000) "Tirnavale server has gone away".
base::Error serverGone();

// Error 2013 (SQLSTATE HY000) "Lost connection to MySQL server during query".
base::Error lostConnection();

}  // namespace vantrel::casescript
