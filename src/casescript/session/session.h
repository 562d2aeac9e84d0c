// Sessions: the named MySQL client connections of a running case.
//
// Statements run on `Session::conn`, our MySQL client, which is the only
// reader of their replies: it hands out the rows as views of the bytes the
// server sent, the column definitions and the OK packets' info text and
// session-state trackers that rendering prints.
//
// This module also turns connection failures into the MySQL client errors a
// test expects (2013 for a read that failed during a statement, 2006 for a
// connection that is gone) and reconnects sessions that ask for it.
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/script/multibyte_charsets.h"
#include "mysql/connection.h"
#include "mysql/settings.h"

namespace vantrel::casescript {

class PendingStatement;

struct Session {
  Session();
  // Releases a pending statement first (cancelled, stream cut, task joined),
  // so no background task outlives the session.
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::unique_ptr<mysql::Connection> conn;  // statements, pings and raw exchanges
  mysql::ConnectionSettings cfg;            // own copy; a reconnect reopens with it
  bool reconnect = false;                   // enable_reconnect / disable_reconnect
  // The server's SERVER_STATUS_NO_BACKSLASH_ESCAPES as the last statement
  // that finished reported it; read by the script reader while a background
  // statement runs.
  std::atomic<bool> noBackslashEscapes{false};
  // The tracker values of the last OK packet of the last statement rendered
  // in full; a result set carries those of the OK packet before it.
  mysql::TrackerValues trackers;
  // The client character set the server last reported for this connection
  // (its character_set_client tracker), when it is one whose two-byte
  // characters can hold ASCII bytes; null for every other set.
  // `clientCharsetKnown` says whether the server reported one since the
  // connection (or its session state) began: until then the server reads
  // statements in the character set it chose at the handshake.
  const MultiByteCharset* clientCharset = nullptr;
  bool clientCharsetKnown = false;
  // The statement sent with `send` and not yet reaped. While it is set, its
  // background task owns `conn`: nothing else may use it
  // except to cut the stream (see statement.h). Declared last, so it is
  // destroyed first.
  std::unique_ptr<PendingStatement> pending;

  // With `reconnect` set, pings the server and, when the connection is lost,
  // replaces `conn` by a new connection opened with `cfg` (the session then
  // has no trackers and no no-backslash-escapes state). Errors:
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

  // COM_RESET_CONNECTION, with no reconnection first. The session's
  // no-backslash-escapes state and trackers stay as they were. Errors as for
  // changeUser.
  base::Status reset(const base::Context& ctx);

  // Takes the character_set_client that the server reported among the
  // system-variable trackers of an OK packet, if it did.
  void noteTrackers(const mysql::TrackerValues& reported);
  // Forgets the reported client character set (a new connection or a reset
  // session state).
  void forgetClientCharset();
};

// Turns a connection failure of a statement into the client error a test
// expects: success, an ended context, server errors and script errors pass
// unchanged; a failed read since submission (`readFailed`) is error 2013
// "Lost connection to MySQL server during query"; a bad, closed or invalid
// connection, or a failed write, is error 2006. Anything else is returned
// unchanged.
base::Status queryError(const base::Context& ctx, base::Status err, bool readFailed);

// The reply to a raw command: OK is success, an ERR packet with an SQL state
// marker the ServerError it carries, anything else "unexpected MySQL command
// reply".
base::Status commandResult(std::string_view reply);

// The COM_CHANGE_USER payload: user, an empty auth response, database,
// collation id and the mysql_native_password plugin name, then the encoded
// connection attributes when given (a connection that negotiated
// CLIENT_CONNECT_ATTRS must send them: the server reads them).
std::string changeUserPayload(std::string_view user, std::string_view database, uint16_t collation,
                              std::string_view attributes = {});

// The answer to a COM_CHANGE_USER auth switch request (`request` is the
// whole reply, 0xFE first): empty for an empty password, else the
// mysql_native_password scramble against the first 20 challenge bytes, or
// the old method's against the first 8. A bare switch request asks for the
// old method with `loginNonce`, the connection's last nonce of its login.
// Error: "unsupported change_user authentication challenge" for another
// plugin or a challenge too short for its method.
base::Result<std::string> authSwitchResponse(std::string_view request, std::string_view password,
                                             std::string_view loginNonce = {});

// Opens one client connection, asking for session tracking. The settings'
// own `dial`, when set, opens the transport; otherwise a plain dial of its
// network and address. Errors of the dial, handshake and login are returned
// unchanged. Sessions that run a case's statements are opened with
// `localInfile` set, so that LOAD DATA LOCAL INFILE works; each statement
// then allows exactly the files it names (see submitSql).
base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings);

// Opens a session, runs "SELECT mysql_port()" and returns its single value
// as text; the connection is closed on every way out. A server without that
// function (error 1305, 1046 or 1064) is asked "SELECT @@port" instead. A
// result without rows or with NULL is an error.
base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings);

}  // namespace vantrel::casescript
