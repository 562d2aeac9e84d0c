/*
 * Tests sessions, the translation of lost connections into client error codes, and the connect,
 * connection, disconnect and dirty_close commands. The fixtures take one live server shared by the
 * whole process, while the plain TEST cases work on values alone and need none. Statements go
 * through submit() or its wrappers, which read a reply to its end. SessionCommandsTest builds on
 * SessionTest by adding an interpreter that already has a "default" session. Tests that kill or
 * cut a connection open it themselves, so the shared server stays usable for the others.
 */
#include "casescript/session/session.h"

#include <gtest/gtest.h>

#include <thread>

#include "casescript/interpreter/command_table.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/session_commands.h"
#include "casescript/results/result_rendering.h"
#include "mysql/server_error.h"
#include "script_runner.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

using Row = std::vector<std::optional<std::string>>;
using Sets = std::vector<std::vector<Row>>;

base::Context bg() { return base::Context::background(); }

// Submits `sql` the way statement execution does and reads every result
// through the cursor. Returns the rows per result set; `reply` gets what the
// client recorded of the reply.
base::Result<Sets> submit(Session& s, std::string_view sql, mysql::ReplyRecord& reply) {
  base::Context ctx = bg();
  mysql::QueryOptions options;
  // The record belongs to the caller, so it can still be read after one of the early error returns
  // below; statement() depends on that for readFailed.
  options.record = &reply;
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, s.conn->query(ctx, sql, std::move(options)));
  Sets sets;
  while (true) {
    std::vector<Row> set;
    Row row;
    while (true) {
      VT_ASSIGN(bool more, rows->next(ctx, &row));
      if (!more) break;
      // Copied, not moved, because the same row is the destination of the next read.
      set.push_back(row);
    }
    // A result without columns, such as the OK packet of a SET, adds no entry, while a SELECT that
    // finds nothing adds an empty set. The sets returned can therefore be fewer than the results
    // read.
    if (!rows->columns().empty()) sets.push_back(std::move(set));
    VT_ASSIGN(bool next, rows->nextResultSet(ctx));
    if (!next) break;
  }
  VT_TRY(rows->close(ctx));
  return sets;
}

// One statement's outcome after error translation.
base::Status statement(Session& s, std::string_view sql) {
  mysql::ReplyRecord reply;
  base::Result<Sets> r = submit(s, sql, reply);
  // readFailed lets queryError tell a reply that broke off while being read (2013) from a
  // connection that was already unusable (2006).
  return queryError(bg(), r ? base::ok() : base::Status(r.error()), reply.readFailed);
}

// Gives the first column of the first row of the first result set as text. Errors, empty results
// and SQL NULL become text too, so a failure shows up as a readable mismatch in the caller's
// comparison. The string 'NULL' and SQL NULL look the same here.
std::string single(Session& s, std::string_view sql) {
  mysql::ReplyRecord reply;
  base::Result<Sets> r = submit(s, sql, reply);
  if (!r) return "error: " + r.error().text();
  // Checked from the outside in, since front() on an empty vector is undefined: no result set,
  // then no rows, then no columns.
  if (r->empty() || r->front().empty() || r->front().front().empty()) return "no rows";
  const std::optional<std::string>& v = r->front().front().front();
  return v ? *v : "NULL";
}

class SessionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use server_
    // without checking it.
    ASSERT_NE(server_, nullptr) << why;
  }
  // Returns null after recording the failure without ending the test, so callers assert the
  // pointer before they use it.
  std::unique_ptr<Session> open(const mysql::ConnectionSettings& s) {
    auto opened = openSession(bg(), s);
    EXPECT_TRUE(opened) << opened.error().text();
    return opened ? std::move(*opened) : nullptr;
  }

  testing::SharedServer* server_ = nullptr;
};

TEST_F(SessionTest, SQLPortAndBothTransports) {
  auto port = sqlPort(bg(), server_->unixSettings());
  ASSERT_TRUE(port) << port.error().text();
  EXPECT_EQ(*port, server_->port());
  EXPECT_GT(std::stoi(*port), 0);

  // The same checks run over the Unix socket and over TCP, and a failure is traced with the name
  // of the transport.
  for (const auto& settings : {server_->unixSettings(), server_->tcpSettings()}) {
    SCOPED_TRACE(settings.network);
    auto s = open(settings);
    ASSERT_TRUE(s);
    EXPECT_TRUE(s->conn->sessionTrack());  // MariaDB offers session tracking
    // CONCAT with a NULL argument is NULL as a whole. The second column is there but single()
    // looks only at the first.
    EXPECT_EQ(single(*s, "SELECT CONCAT('a', NULL, 'b'), 'x'"), "NULL");
    // The C++ escape puts a real tab character into the SQL text, and it must come back as that
    // character and not as a backslash sequence.
    EXPECT_EQ(single(*s, "SELECT 'tab\there'"), "tab\there");
    EXPECT_TRUE(s->conn->close());
  }
}

TEST_F(SessionTest, SQLPortFailsWithoutServer) {
  mysql::ConnectionSettings s = server_->unixSettings();
  s.address = "/nonexistent/sql.sock";
  auto port = sqlPort(bg(), s);
  ASSERT_FALSE(port);
  // Only the kind is checked here. The client code 2002 for an unreachable socket is checked in
  // FailedReconnectKeepsTheOldConnection, which goes through ensureConnected.
  EXPECT_TRUE(port.error().has(base::ErrorKind::kNetwork)) << port.error().text();
}

TEST_F(SessionTest, AutocommitChangeYieldsSystemVariableTracker) {
  auto s = open(server_->tcpSettings());
  ASSERT_TRUE(s);
  mysql::ReplyRecord reply;
  ASSERT_TRUE(submit(*s, "SET autocommit=0", reply));
  // The statement is tested at two levels: first the OK packet as the client recorded it, rendered
  // directly by appendFooter, then the same change through a whole script.
  ASSERT_EQ(reply.okPackets.size(), 1u);
  std::string out;
  const mysql::OkPacket& ok = reply.okPackets[0];
  appendFooter(out, {.info = true, .track = true}, ok.affectedRows, ok.info, ok.trackers);
  EXPECT_EQ(out,
            "affected rows: 0\n"
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n");
  // Carried into the next statement: its result sets show them again.
  testing::ScriptRunner r;
  r.in.sessions.config = server_->tcpSettings();
  // Replaces the session that already has autocommit off, so the script starts from the server's
  // default.
  s = open(r.in.sessions.config);
  ASSERT_TRUE(s);
  r.in.sessions.add("default", std::move(s));
  base::Status st =
      r.run("--enable_session_track_info\nSET autocommit=0;\nSELECT 1 AS a;\nSET autocommit=1;\n");
  ASSERT_TRUE(st) << st.error().text();
  // The script turns on only the tracker output, so the "affected rows" line of the footer above
  // is absent. SELECT 1 changes no variable, yet the OFF block appears after its rows; the last
  // SET then shows ON.
  EXPECT_EQ(r.output(),
            "SET autocommit=0;\n"
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n"
            "SELECT 1 AS a;\na\n1\n"
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- OFF\n\n"
            "SET autocommit=1;\n"
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit\n-- ON\n\n");
}

TEST_F(SessionTest, CallWithTwoResultSetsGivesThreeResultsInOrder) {
  auto s = open(server_->unixSettings());
  ASSERT_TRUE(s);
  // The procedure stays in the shared server's database after the test, so a repeated run in the
  // same process would otherwise fail at CREATE.
  ASSERT_TRUE(s->conn->exec(bg(), "DROP PROCEDURE IF EXISTS two_sets"));
  ASSERT_TRUE(s->conn->exec(
      bg(), "CREATE PROCEDURE two_sets() BEGIN SELECT 1 AS a; SELECT 'x' AS b, NULL AS c; END"));
  base::Context ctx = bg();
  auto rows = s->conn->query(ctx, "CALL two_sets()");
  ASSERT_TRUE(rows) << rows.error().text();
  // The cursor is driven by hand here instead of through submit(), which drops results without
  // columns and would hide the third one.
  mysql::Rows& cursor = **rows;
  ASSERT_EQ(cursor.columns().size(), 1u);
  EXPECT_EQ(cursor.columns()[0].name, "a");
  ASSERT_TRUE(*cursor.nextRow(ctx));
  ASSERT_EQ(cursor.row().size(), 1u);
  EXPECT_EQ(cursor.row()[0], "1");
  EXPECT_FALSE(*cursor.nextRow(ctx));
  ASSERT_TRUE(*cursor.nextResultSet(ctx));
  ASSERT_EQ(cursor.columns().size(), 2u);
  EXPECT_EQ(cursor.columns()[1].name, "c");
  ASSERT_TRUE(*cursor.nextRow(ctx));
  ASSERT_EQ(cursor.row().size(), 2u);
  EXPECT_EQ(cursor.row()[0], "x");
  // SQL NULL arrives as an empty optional, distinct from an empty string and from the text "NULL".
  EXPECT_EQ(cursor.row()[1], std::nullopt);
  // The procedure's own OK packet ends the reply.
  ASSERT_TRUE(*cursor.nextResultSet(ctx));
  EXPECT_TRUE(cursor.columns().empty());
  // With the OK packet consumed nothing is left in the reply, so moving on reports false.
  EXPECT_FALSE(*cursor.nextResultSet(ctx));
  EXPECT_TRUE(cursor.close(ctx));
}

TEST_F(SessionTest, SkippedRowLeavesTheNextRowsInStep) {
  auto s = open(server_->unixSettings());
  ASSERT_TRUE(s);
  base::Context ctx = bg();
  auto rows = s->conn->query(ctx, "SELECT 'a' UNION ALL SELECT 'b' UNION ALL SELECT 'c'");
  ASSERT_TRUE(rows) << rows.error().text();
  // Folds an error and the end of the rows into false, so the asserts below fail on either.
  auto advanced = [&](Row* dest) {
    base::Result<bool> more = (*rows)->next(ctx, dest);
    return more && *more;
  };
  Row row;
  // A null destination passes over a row without storing it. Here 'a' is dropped, the next call
  // must deliver 'b', and nextRow() must then give 'c', which shows that both ways of reading
  // share one position.
  ASSERT_TRUE(advanced(nullptr));
  ASSERT_TRUE(advanced(&row));
  EXPECT_EQ(row, Row{"b"});
  ASSERT_TRUE(*(*rows)->nextRow(ctx));
  EXPECT_EQ((*rows)->row()[0], "c");
  EXPECT_FALSE(advanced(&row));
  EXPECT_TRUE((*rows)->close(ctx));
}

TEST_F(SessionTest, KilledConnectionIsLostThenGoneThenReconnected) {
  // Over TCP, as case connections run: the statement is still written to the
  // dead connection and the read of its reply fails.
  auto victim = open(server_->tcpSettings());
  auto killer = open(server_->unixSettings());
  ASSERT_TRUE(victim && killer);
  // Kept to prove further down that the reconnect really produced a different connection.
  uint32_t id = victim->conn->connectionId();
  ASSERT_TRUE(killer->conn->exec(bg(), "KILL " + std::to_string(id)));

  // Without reconnect: the read of the next reply fails (2013); after that
  // the connection is unusable (2006).
  ASSERT_TRUE(victim->ensureConnected(bg()));  // reconnect off: no ping
  base::Status lost = statement(*victim, "SELECT 1");
  ASSERT_FALSE(lost);
  // asServerError gives null for an error that is not a server error, so the pointer is asserted
  // before the code is read.
  const mysql::ServerError* se = mysql::asServerError(lost.error());
  ASSERT_NE(se, nullptr) << lost.error().text();
  EXPECT_EQ(se->code, 2013);
  EXPECT_EQ(se->sqlState, "HY000");
  EXPECT_EQ(se->message, "Lost connection to MySQL server during query");
  // Nothing was repaired in between: the same dead connection now fails before any reply is read,
  // which is why the code changes from 2013 to 2006.
  base::Status gone = statement(*victim, "SELECT 1");
  ASSERT_FALSE(gone);
  se = mysql::asServerError(gone.error());
  ASSERT_NE(se, nullptr) << gone.error().text();
  EXPECT_EQ(se->code, 2006);
  EXPECT_EQ(se->message, "Tirnavale server has gone away");

  // With reconnect: a fresh connection with the session's settings.
  victim->reconnect = true;
  // This and the tracker entry are state of the old connection, set on purpose so that the checks
  // below can show the reconnect clearing both. The reconnect flag itself must survive.
  victim->noBackslashEscapes = true;
  victim->trackers.append(mysql::kTrackSchema, "test");
  ASSERT_TRUE(victim->ensureConnected(bg()));
  EXPECT_NE(victim->conn->connectionId(), id);
  EXPECT_FALSE(victim->noBackslashEscapes);
  EXPECT_TRUE(victim->trackers.empty());
  // The database name comes from the settings kept in the session, since no statement selected one
  // on the new connection.
  EXPECT_EQ(single(*victim, "SELECT DATABASE()"), "test");
  EXPECT_TRUE(victim->reconnect);
  // A live connection is only pinged.
  uint32_t fresh = victim->conn->connectionId();
  ASSERT_TRUE(victim->ensureConnected(bg()));
  EXPECT_EQ(victim->conn->connectionId(), fresh);
}

TEST_F(SessionTest, FailedReconnectKeepsTheOldConnection) {
  auto s = open(server_->unixSettings());
  auto killer = open(server_->unixSettings());
  ASSERT_TRUE(s && killer);
  ASSERT_TRUE(killer->conn->exec(bg(), "KILL " + std::to_string(s->conn->connectionId())));
  s->reconnect = true;
  // Changed after the session was opened, so the old connection exists while any attempt to
  // replace it must fail.
  s->cfg.address = "/nonexistent/sql.sock";
  // Used only for comparison: a reconnect that gave up the old connection before the new one was
  // open would change this pointer.
  mysql::Connection* old = s->conn.get();
  base::Status r = s->ensureConnected(bg());
  ASSERT_FALSE(r);
  // A server that cannot be reached is the client error a script expects.
  const mysql::ServerError* unreached = mysql::asServerError(r.error());
  ASSERT_NE(unreached, nullptr) << r.error().text();
  // 2002 is the code for a Unix socket, and the 2 in parentheses in the message is ENOENT, as the
  // path does not exist.
  EXPECT_EQ(unreached->code, 2002);
  EXPECT_EQ(unreached->message,
            "Can't connect to local server through socket '/nonexistent/sql.sock' (2)");
  EXPECT_EQ(s->conn.get(), old);
}

TEST(QueryError, PassesThroughWhatIsNotALostConnection) {
  base::Error bad(base::ErrorKind::kBadConnection, "bad");
  base::Error plain("something else");
  base::Error server = mysql::serverError(1146, "42S02", "no table");
  base::Context canceled = bg().withCancel();
  canceled.cancel();

  EXPECT_TRUE(queryError(bg(), base::ok(), false));
  EXPECT_EQ(queryError(bg(), plain, false).error().text(), "something else");
  // A canceled context wins over both other signs: the error is a bad connection and the read
  // failed, yet it comes back untranslated.
  EXPECT_EQ(queryError(canceled, bad, true).error().text(), "bad");
  // Without a failed read, each connection kind maps to 2006, the code for a connection that was
  // unusable from the start.
  EXPECT_EQ(mysql::asServerError(queryError(bg(), bad, false).error())->code, 2006);
  for (auto kind : {base::ErrorKind::kClosedConnection, base::ErrorKind::kInvalidConnection,
                    base::ErrorKind::kNetwork}) {
    EXPECT_EQ(mysql::asServerError(queryError(bg(), base::Error(kind, "x"), false).error())->code,
              2006);
  }
  // A failed read does not hide an error that already says what happened: the server's own 1146
  // stays, and so does the script error below.
  EXPECT_EQ(mysql::asServerError(queryError(bg(), server, true).error())->code, 1146);
  base::Error script(base::ErrorKind::kScript, "over the budget");
  EXPECT_EQ(queryError(bg(), script, true).error().text(), "over the budget");
  // The same plain error passed through unchanged above; only the failed read turns it into 2013.
  EXPECT_EQ(mysql::asServerError(queryError(bg(), plain, true).error())->code, 2013);
}

// --- Session commands -------------------------------------------------------

TEST(ConnectSettings, ArgumentForms) {
  mysql::ConnectionSettings base;
  base.user = "root";
  base.password = "pw";
  base.network = "unix";
  base.address = "/run/sql.sock";
  base.database = "test";
  // The arguments are, in order: name, host, user, password, database, port, socket and option. An
  // empty string means the same as an argument left out.
  struct Case {
    std::vector<std::string> args;
    std::string network, address, user, database;
  };
  const Case cases[] = {
      {{"c1", "localhost"}, "unix", "/run/sql.sock", "", "test"},
      {{"c1", ""}, "unix", "/run/sql.sock", "", "test"},
      {{"c1", "127.0.0.1", "root", "", "test"}, "tcp", "127.0.0.1:4000", "root", "test"},
      {{"c1", "::1", "root", "", "test", "3306"}, "tcp", "[::1]:3306", "root", "test"},
      {{"c1", "localhost", "root", "", "*NO-ONE*"}, "unix", "/run/sql.sock", "root", ""},
      {{"c1", "localhost", "root", "", "", "", "", "tcp"}, "tcp", "localhost:4000", "root", "test"},
      {{"c1", "", "u", "", "other", "", "/x.sock"}, "unix", "/x.sock", "u", "other"},
      {{"c1", "db.example", "u", "", "", "9", "/s", "Socket"}, "unix", "/s", "u", "test"},
      {{"c1", "", "u", "", "", "", "", "TCP"}, "tcp", ":4000", "u", "test"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto s = connectSettings(base, c.args, "4000");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->network, c.network);
    EXPECT_EQ(s->address, c.address);
    EXPECT_EQ(s->user, c.user);
    // User and password are never inherited: the base has root and pw, but a connect that leaves
    // them out gets empty ones.
    EXPECT_EQ(s->password, c.args.size() > 3 ? c.args[3] : "");
    EXPECT_EQ(s->database, c.database);
  }
  // Options are matched without regard to case, and the message quotes the option in capitals, so
  // pipe is reported as PIPE.
  auto bad = connectSettings(base, {"c1", "h", "", "", "", "", "", "pipe"}, "1");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().has(base::ErrorKind::kScript));
  EXPECT_EQ(bad.error().text(), "unsupported connect option \"PIPE\"");

  // TLS and character-set options, alone or with the transport.
  struct OptionCase {
    std::string options;
    mysql::SslMode mode;
    uint16_t collation;
    std::string network;
  };
  // CHARSET sets the collation id sent at connect, 8 for latin1 and 33 for UTF8. The last row
  // combines three options in one argument, with two spaces between the first two, and its TCP
  // overrides localhost as before.
  const OptionCase options[] = {
      {"SSL", mysql::SslMode::kRequired, mysql::kClientDefaultCollation, "unix"},
      {"nossl", mysql::SslMode::kDisabled, mysql::kClientDefaultCollation, "unix"},
      {"CHARSET=latin1", mysql::SslMode::kPreferred, 8, "unix"},
      {"TCP  CHARSET=UTF8 SSL", mysql::SslMode::kRequired, 33, "tcp"},
  };
  for (const OptionCase& c : options) {
    SCOPED_TRACE(c.options);
    auto s = connectSettings(base, {"c1", "localhost", "", "", "", "", "", c.options}, "1");
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->sslMode, c.mode);
    EXPECT_EQ(s->collation, c.collation);
    EXPECT_EQ(s->network, c.network);
  }
  auto verifying = base;
  verifying.sslMode = mysql::SslMode::kVerifyIdentity;
  auto kept = connectSettings(verifying, {"c1", "localhost", "", "", "", "", "", "SSL"}, "1");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->sslMode, mysql::SslMode::kVerifyIdentity) << "SSL never weakens the check";
  // Unlike an unknown option, an unknown character set is quoted as the script wrote it.
  auto charset = connectSettings(base, {"c1", "h", "", "", "", "", "", "CHARSET=klingon"}, "1");
  ASSERT_FALSE(charset);
  EXPECT_EQ(charset.error().text(), "unsupported connect character set \"klingon\"");
}

// What a refused connect writes: the database and socket it used.
TEST(ConnectSettings, FailedConnectLine) {
  mysql::ConnectionSettings base;
  base.network = "unix";
  base.address = "/run/sql.sock";
  base.database = "test";
  // What the script left out is filled in from the base settings and the default port, except the
  // password, which stays empty between two commas. With every argument given, as in the second
  // call, nothing is filled in.
  EXPECT_EQ(failedConnectLine(base, {"c1", "localhost", "u"}, "4000"),
            "connect(localhost,u,,test,4000,/run/sql.sock);");
  EXPECT_EQ(failedConnectLine(base, {"c1", "127.0.0.1", "u", "pw", "db", "9", "/s"}, "4000"),
            "connect(127.0.0.1,u,pw,db,9,/s);");
}

class SessionCommandsTest : public SessionTest {
 protected:
  void SetUp() override {
    SessionTest::SetUp();
    // The assertion in the base SetUp returns only from that function, so the server has to be
    // checked again before it is used here.
    if (!server_) return;
    in_.sessions.config = server_->unixSettings();
    // ConnectSwitchAndDisconnect expects this port in the address of a TCP connect that names
    // none.
    in_.vars.put("tvmysql_port", server_->port());
    in_.vars.put("current_connection", "default");
    auto s = open(in_.sessions.config);
    ASSERT_TRUE(s);
    in_.sessions.add("default", std::move(s));
  }
  // Runs a command through its command-table entry.
  base::Status run(std::string_view name, std::string_view args) {
    // Calls the handler directly, so the script parser takes no part: the arguments arrive exactly
    // as the test wrote them, and the status returned is the handler's own.
    const CommandEntry* e = findCommand(name);
    if (!e) return base::Error("no such command");
    ScriptItem item;
    ErrorList expected;
    base::Context ctx = bg();
    std::string text = std::string(name) + " " + std::string(args);
    CommandCall call{ctx, name, args, text, item, 0, expected};
    return e->handler(in_, call);
  }
  Session* named(const std::string& name) { return in_.sessions.find(name); }

  Interpreter in_;
};

TEST_F(SessionCommandsTest, ConnectSwitchAndDisconnect) {
  ASSERT_TRUE(run("connect", "(c1,localhost,root)"));
  ASSERT_NE(named("c1"), nullptr);
  EXPECT_EQ(in_.sessions.current(), named("c1"));
  EXPECT_EQ(in_.vars.value("current_connection"), "default");  // connect leaves it
  EXPECT_EQ(single(*in_.sessions.current(), "SELECT CONCAT(CURRENT_USER(), ' ', DATABASE())"),
            "root@localhost test");

  // Spaces around the arguments are dropped, and the empty fourth argument is the password.
  // *NO-ONE* shows up below as a NULL current database.
  ASSERT_TRUE(run("connect", "(c2, 127.0.0.1, root,, *NO-ONE*)"));
  EXPECT_EQ(named("c2")->cfg.network, "tcp");
  EXPECT_EQ(named("c2")->cfg.address, "127.0.0.1:" + server_->port());
  EXPECT_EQ(single(*in_.sessions.current(), "SELECT DATABASE()"), "NULL");

  // The option is the eighth argument, so the empty password, database, port and socket must each
  // keep their comma.
  ASSERT_TRUE(run("connect", "(c3,localhost,root,,,,,tcp)"));
  EXPECT_EQ(named("c3")->cfg.network, "tcp");

  // Unlike connect, connection updates the variable along with the current session.
  ASSERT_TRUE(run("connection", "c1"));
  EXPECT_EQ(in_.sessions.current(), named("c1"));
  EXPECT_EQ(in_.vars.value("current_connection"), "c1");

  // Disconnecting another session keeps the current one.
  ASSERT_TRUE(run("disconnect", "c2"));
  EXPECT_EQ(named("c2"), nullptr);
  EXPECT_EQ(in_.sessions.current(), named("c1"));
  // Disconnecting the current one leaves none.
  ASSERT_TRUE(run("disconnect", "c1"));
  // No other session takes over, although default and c3 are still open; a script has to choose
  // one with connection.
  EXPECT_EQ(in_.sessions.current(), nullptr);
  EXPECT_EQ(in_.vars.value("current_connection"), "-closed_connection-");
  EXPECT_EQ(in_.sessions.size(), 2u);  // default and c3
}

TEST_F(SessionCommandsTest, ScriptErrors) {
  struct Case {
    std::string name, args, error;
  };
  // Argument counts of one and nine lie on either side of what connect accepts. "default" is
  // refused because the fixture already holds that name, and an empty name gets the same message.
  const Case cases[] = {
      {"connect", "(c1,localhost", "expected connect (name,host,user,password,database,port)"},
      {"connect", "(c1)", "unsupported connect argument count 1"},
      {"connect", "(a,b,c,d,e,f,g,h,i)", "unsupported connect argument count 9"},
      {"connect", "(default,localhost,root)", "invalid or duplicate connection \"default\""},
      {"connect", "(,localhost,root)", "invalid or duplicate connection \"\""},
      {"connect", "(c1,localhost,root,,,,,pipe)", "unsupported connect option \"PIPE\""},
      {"connection", "nope", "unknown connection nope"},
      {"disconnect", "nope", "unknown connection nope"},
      {"dirty_close", "nope", "unknown connection nope"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    base::Status r = run(c.name, c.args);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().has(base::ErrorKind::kScript));
    EXPECT_EQ(r.error().text(), c.error);
  }
  // None of the refused commands may leave a trace: no session was added or closed, and the
  // current one did not change.
  EXPECT_EQ(in_.sessions.size(), 1u);
  EXPECT_EQ(in_.sessions.current(), named("default"));

  // The name is free again once its session is gone.
  ASSERT_TRUE(run("disconnect", "default"));
  ASSERT_TRUE(run("connect", "(default,localhost,root)"));
  // Without parentheses the whole text is the argument list.
  ASSERT_TRUE(run("connect", "bare,localhost,root"));
  EXPECT_NE(named("bare"), nullptr);
}

TEST_F(SessionCommandsTest, FailedConnectKeepsTheCurrentSession) {
  // ::1 at a port where nothing listens: the client error 2003 that a
  // script can expect.
  base::Status r = run("connect", "(c6,::1,root,,test,1)");
  ASSERT_FALSE(r);
  const mysql::ServerError* refused = mysql::asServerError(r.error());
  ASSERT_NE(refused, nullptr) << r.error().text();
  EXPECT_EQ(refused->code, 2003);
  EXPECT_EQ(refused->sqlState, "HY000");
  // 111 is ECONNREFUSED on Linux. A TCP failure names the host, where the socket failure 2002
  // names the path.
  EXPECT_EQ(refused->message, "Can't connect to server on '::1' (111)");
  EXPECT_EQ(named("c6"), nullptr);
  EXPECT_EQ(in_.sessions.current(), named("default"));

  // Here a server does answer and refuses the login, so the code is its own access error, 1045,
  // and not a client error.
  base::Status denied = run("connect", "(c7,localhost,nobody_here,secret)");
  ASSERT_FALSE(denied);
  const mysql::ServerError* se = mysql::asServerError(denied.error());
  ASSERT_NE(se, nullptr) << denied.error().text();
  EXPECT_EQ(se->code, 1045);
}

TEST_F(SessionCommandsTest, DirtyCloseCutsTheConnection) {
  ASSERT_TRUE(run("connect", "(c1,localhost,root)"));
  ASSERT_TRUE(run("connection", "c1"));
  // Read before the close, because the session can no longer be looked up by name afterwards.
  uint32_t id = named("c1")->conn->connectionId();
  ASSERT_TRUE(run("dirty_close", "c1"));
  EXPECT_EQ(named("c1"), nullptr);
  EXPECT_EQ(in_.sessions.current(), nullptr);
  EXPECT_EQ(in_.vars.value("current_connection"), "-closed_connection-");

  // The server notices the dropped connection.
  Session& observer = *named("default");
  std::string query =
      "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE ID=" + std::to_string(id);
  std::string count;
  // The server drops the connection in its own time, so this polls up to 100 times with 50 ms
  // between, about five seconds in all, and stops at the first "0". An error text from single()
  // also counts as not yet gone, and the check below then shows it.
  for (int i = 0; i < 100 && (count = single(observer, query)) != "0"; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_EQ(count, "0");
}

// The commands as a script uses them, with the connect log on.
TEST_F(SessionTest, ScriptConnectsSwitchesAndCloses) {
  testing::ScriptRunner runner;
  runner.in.sessions.config = server_->unixSettings();
  auto s = open(runner.in.sessions.config);
  ASSERT_TRUE(s);
  runner.in.sessions.add("default", std::move(s));
  base::Status r = runner.run(
      "--enable_connect_log\n"
      "connect (c1,localhost,root);\n"
      "let $c = c1;\n"
      "connection $c;\n"
      "echo $current_connection;\n"
      "dirty_close $c;\n"
      "echo $current_connection;\n"
      "connect c2,h(x,root,,test,,,SOCKET;\n"
      "disconnect c2;\n"
      "--connection default\n"
      "--disconnect default\n");
  ASSERT_TRUE(r) << r.error().text();
  // The log shows commands after variable replacement, so connection $c appears as connection c1,
  // and dirty_close is logged as disconnect. Arguments without enclosing parentheses are logged as
  // written, including the stray one in the host h(x, which does not matter for the connection
  // because SOCKET selects the Unix socket.
  EXPECT_EQ(runner.output(),
            "connect  c1,localhost,root;\n"
            "connection c1;\n"
            "c1\n"
            "disconnect c1;\n"
            "-closed_connection-\n"
            "connect c2,h(x,root,,test,,,SOCKET;\n"
            "disconnect c2;\n"
            "connection default;\n"
            "disconnect default;\n");
  // Each session was closed by the script itself: c1 by dirty_close, c2 and default by disconnect.
  EXPECT_TRUE(runner.in.sessions.empty());
  EXPECT_EQ(runner.in.sessions.current(), nullptr);
}

}  // namespace
}  // namespace vantrel::casescript
