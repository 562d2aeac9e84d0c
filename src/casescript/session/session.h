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

  std::unique_ptr<mysql::Connection> conn;  // statements, pings, user changes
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
  // the ping's error when it is not a lost connection, openScriptSession's
  // error when reconnecting fails (the old connection then stays), so a
  // server that is still down reads as client error 2002 or 2003.
  base::Status ensureConnected(const base::Context& ctx);

  // Reconnects first when asked to (ensureConnected), reads the connection's
  // collation id, then changes the user (Connection::changeUser, which
  // answers the password request). On success `cfg` takes the new user,
  // password and database, so a reconnect uses them. Errors: those of the
  // collation query and of Connection::changeUser.
  base::Status changeUser(const base::Context& ctx, const std::string& user,
                          const std::string& password, const std::string& database);

  // Connection::resetConnection, with no reconnection first. The session's
  // no-backslash-escapes state and trackers stay as they were.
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

// Opens one client connection, asking for session tracking. The settings'
// own `dial`, when set, opens the transport; otherwise a plain dial of its
// network and address. Errors of the dial, handshake and login are returned
// unchanged. Sessions that run a case's statements are opened with
// `localInfile` set, so that LOAD DATA LOCAL INFILE works; each statement
// then allows exactly the files it names (see submitSql).
base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings);

// Opens a session for the script, as `connect` and a reconnect do:
// openSession, with a failure to reach the server turned into the client
// error a script expects (2002, 2003, 2005 or 2013, see
// mysql::clientConnectError). Every other error is openSession's.
base::Result<std::unique_ptr<Session>> openScriptSession(const base::Context& ctx,
                                                         const mysql::ConnectionSettings& settings);

// Opens a session, runs "SELECT mysql_port()" and returns its single value
// as text; the connection is closed on every way out. A server without that
// function (error 1305, 1046 or 1064) is asked "SELECT @@port" instead. A
// result without rows or with NULL is an error.
base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings);

}  // namespace vantrel::casescript
