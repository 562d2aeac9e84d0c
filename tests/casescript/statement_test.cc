// Statements in scripts against the MariaDB stand-in: echo, expected errors,
// explain protocol, warnings, send/reap, session commands and query values.
#include "casescript/session/statement.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "casescript/interpreter/interpreter.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/one_shot_signal.h"
#include "casescript/session/session.h"
#include "mysql/server_error.h"
#include "script_runner.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

// Runs short scripts through the interpreter and compares two things with fixed text: what they
// print and the error that stops them. The fixture looks up the shared server before each test,
// runner() gives a script its own interpreter with one open session called "default", and
// runCases() passes a table of scripts through that pair. Tests that need several runs on one
// session, or need to look at the session itself, keep a runner and call run() on it directly. The
// statement shape and signal tests use no server and call their functions alone.
base::Context bg() { return base::Context::background(); }

// Success becomes the empty string, so a single comparison with wantError checks both whether a
// script failed and with which text.
std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

// Holds the server pointer and the helpers for the tests that run scripts. Tests written with
// plain TEST do not pass through SetUp and so need no server.
class StatementTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    // A fatal failure here keeps the test body from running, so runner() can use server_ without a
    // null check.
    ASSERT_NE(server_, nullptr) << why;
  }

  // A runner whose "default" session runs over TCP, as case sessions do.
  std::unique_ptr<testing::ScriptRunner> runner() {
    auto r = std::make_unique<testing::ScriptRunner>();
    r->in.sessions.config = server_->tcpSettings();
    r->in.vars.put("tvmysql_port", server_->port());
    // The session is added straight to the session table, not by a script's connect command, so
    // the variable that names the current connection is set by hand. Its value must match the name
    // given to add() below.
    r->in.vars.put("current_connection", "default");
    auto s = openSession(bg(), r->in.sessions.config);
    // ASSERT_TRUE is not possible in a function that returns a value. The check therefore only
    // records the failure, and the next line must test again before it moves the session out.
    EXPECT_TRUE(s) << s.error().text();
    if (s) r->in.sessions.add("default", std::move(*s));
    return r;
  }

  // Runs each script on a fresh runner and compares error text and output.
  struct ScriptCase {
    std::string name;
    std::string script;
    std::string wantError;  // empty: success
    std::string wantOutput;
  };
  // A new runner for each case keeps variables, switches and sessions of one script out of the
  // next. The comparisons are not fatal, so one wrong case does not hide the others, and the trace
  // puts the case name into the failure message.
  void runCases(const std::vector<ScriptCase>& cases) {
    for (const ScriptCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = runner();
      base::Status st = r->run(c.script);
      EXPECT_EQ(errorText(st), c.wantError);
      EXPECT_EQ(r->output(), c.wantOutput);
      // A script may stop while a sent statement is still unreaped, as the "unreaped query" case
      // does. It is released here, before the runner goes out of scope.
      r->in.releasePending(bg());
    }
  }

  testing::SharedServer* server_ = nullptr;
};

// Each row gives a statement text and the flags expected from it. The rows come in near pairs that
// mark the borders: "CALL p()" sets multiResult, but "callx()" and a quoted 'call' do not.
TEST(StatementShape, OneScanTellsHowAStatementRuns) {
  struct Case {
    std::string text;
    bool multiResult, showOrExplain, explain, dml, mentionsLocal;
  };
  // One leading comment is skipped, but two in a row, or one that is not closed, leave all flags
  // false. A bracket straight after EXPLAIN sets showOrExplain without explain. A text that starts
  // with a variable, such as "$q", has no flags either, and the ExplainProtocol test depends on
  // that.
  const std::vector<Case> cases = {
      {"  CALL p()", true, false, false, false, false},
      {"SELECT 1; SELECT 2", true, false, false, true, false},
      {"SELECT 'call'", false, false, false, true, false},
      {"callx()", false, false, false, false, false},
      {"execute\ts", true, false, false, false, false},
      {"/* c */ SHOW TABLES", false, true, false, false, false},
      {"explain\nselect 1", false, true, true, false, false},
      {"EXPLAIN(SELECT 1)", false, true, false, false, false},
      {"SELECT 'show'", false, false, false, true, false},
      {"/* x * y */ EXPLAIN SELECT 1", false, true, true, false, false},
      {"/* unclosed SELECT 1", false, false, false, false, false},
      {"/* a */ /* b */ SELECT 1", false, false, false, false, false},
      {"EXPLAINS", false, false, false, false, false},
      {"select\t1", false, false, false, true, false},
      {"/**/ REPLACE INTO t VALUES (1)", false, false, false, true, false},
      {"$q", false, false, false, false, false},
      {"SET @a = 1", false, false, false, false, false},
      {"LOAD DATA LoCaL INFILE 'f' INTO TABLE t", false, false, false, false, true},
      {"", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    StatementShape got = statementShape(c.text);
    EXPECT_EQ(got.multiResult, c.multiResult);
    EXPECT_EQ(got.showOrExplain, c.showOrExplain);
    EXPECT_EQ(got.explain, c.explain);
    EXPECT_EQ(got.dml, c.dml);
    EXPECT_EQ(got.mentionsLocal, c.mentionsLocal);
  }
  // The EXPLAIN form of a data statement.
  StatementShape explained = statementShape("SELECT 1; SELECT 2").explained();
  // explained() moves a data statement from dml to explain and keeps multiResult, because the text
  // after the prefix still holds two statements.
  EXPECT_TRUE(explained.explain && explained.showOrExplain && explained.multiResult);
  EXPECT_FALSE(explained.dml);
  // Level 0 means the protocol is off and adds nothing. Level 2 is the plain EXPLAIN whose output
  // the ExplainProtocol test compares.
  EXPECT_EQ(explainPrefix(0), "");
  EXPECT_EQ(explainPrefix(1), "EXPLAIN BASIC ");
  EXPECT_EQ(explainPrefix(2), "EXPLAIN ");
  EXPECT_EQ(explainPrefix(3), "EXPLAIN EXTENDED_NOADDR ");
}

// The signal a background statement fires once it is on the wire: the
// interpreter's wait for it still ends with its context.
TEST(OneShotSignal, WaitEndsWithTheContext) {
  base::Result<std::shared_ptr<OneShotSignal>> signal = OneShotSignal::make();
  ASSERT_TRUE(signal);
  base::Context ctx = base::Context::background().withCancel();
  // The cancel may land before or after wait() begins, and the wait has to end in both orders.
  std::thread canceller([&] { ctx.cancel(); });
  base::Status waited = (*signal)->wait(ctx);
  // Joined before the first assertion that can leave the function: destroying a thread that is
  // still joinable would end the whole process.
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().has(base::ErrorKind::kCanceled));
  // A cancelled wait does not count as a firing, so the same signal can still be fired afterwards.
  EXPECT_FALSE((*signal)->fired());
  (*signal)->fire();
  (*signal)->fire();  // once is what counts
  EXPECT_TRUE((*signal)->fired());
  // The background context is not cancelled here, so this wait can return only because the signal
  // has already fired.
  EXPECT_TRUE((*signal)->wait(base::Context::background()));
}

// Covers what a statement prints: its echo, then rows or an ERROR line, then warnings or the info
// footer. The cases also fix which formatting commands touch the echo: replace_result turns 42
// into X in echo and row alike, while replace_column changes the row only and the echo keeps its
// 5.
TEST_F(StatementTest, EchoResultsAndExpectedErrors) {
  const std::string noTable = "ERROR 42S02: Table 'test.no_such_table' doesn't exist\n";
  // One expected error prints the server's message, but a list such as 1062,1146 prints only "Got
  // one of the listed errors", with the number left in $mysql_errno. When the expectation misses,
  // the ERROR line is printed and the script stops as well; with no expectation and abort on, the
  // message appears only in the returned error. The line in that error is the statement's own, so
  // after one --error line it is 2.
  runCases({
      {"echo with pending replacement and delimiter",
       "--replace_result 42 X\nSELECT 42 AS a;\ndelimiter //;\nSELECT 1 AS b//\n", "",
       "SELECT X AS a;\na\nX\nSELECT 1 AS b//\nb\n1\n"},
      {"sorted_result and replace_column",
       "--sorted_result\nSELECT 2 AS n UNION ALL SELECT 1;\n--replace_column 1 #\nSELECT 5 AS n;\n",
       "", "SELECT 2 AS n UNION ALL SELECT 1;\nn\n1\n2\nSELECT 5 AS n;\nn\n#\n"},
      {"query and eval", "let $v = 7;\nquery SELECT '$v' AS q;\neval SELECT '$v' AS e;\n", "",
       "SELECT '$v' AS q;\nq\n$v\nSELECT '7' AS e;\ne\n7\n"},
      {"by number, name, SQLSTATE and list",
       "--error 1146\nSELECT * FROM no_such_table;\n"
       "--error ER_NO_SUCH_TABLE\nSELECT * FROM no_such_table;\n"
       "--error S42S02\nSELECT * FROM no_such_table;\n"
       "--error 1062,1146\nSELECT * FROM no_such_table;\n"
       "echo $mysql_errno;\n",
       "",
       "SELECT * FROM no_such_table;\n" + noTable + "SELECT * FROM no_such_table;\n" + noTable +
           "SELECT * FROM no_such_table;\n" + noTable +
           "SELECT * FROM no_such_table;\nGot one of the listed errors\n1146\n"},
      {"a miss", "--error 1062\nSELECT * FROM no_such_table;\necho not reached;\n",
       "t.test:2: expected MySQL error 1062: Error 1146 (42S02): Table 'test.no_such_table' "
       "doesn't exist",
       "SELECT * FROM no_such_table;\n" + noTable},
      {"unexpected error, abort on", "SELECT * FROM no_such_table;\necho not reached;\n",
       "t.test:1: query failed: SELECT * FROM no_such_table\n"
       "Error 1146 (42S02): Table 'test.no_such_table' doesn't exist",
       "SELECT * FROM no_such_table;\n"},
      {"unexpected error, abort off",
       "--disable_abort_on_error\nSELECT * FROM no_such_table;\necho reached;\n", "",
       "SELECT * FROM no_such_table;\n" + noTable + "reached\n"},
      {"no session", "disconnect default;\n--error 2006\nSELECT 1;\n", "",
       "SELECT 1;\nERROR HY000: Tirnavale server has gone away\n"},
      {"two warnings",
       "SELECT CAST('1a' AS SIGNED) AS x, CAST('2b' AS SIGNED) AS y;\n"
       "--disable_result_log\nSELECT CAST('3c' AS SIGNED) AS z;\n",
       "",
       "SELECT CAST('1a' AS SIGNED) AS x, CAST('2b' AS SIGNED) AS y;\nx\ty\n1\t2\nWarnings:\n"
       "Warning\t1292\tTruncated incorrect INTEGER value: '1a'\n"
       "Warning\t1292\tTruncated incorrect INTEGER value: '2b'\n"
       "SELECT CAST('3c' AS SIGNED) AS z;\n"},
      {"second statement fails after the first's footer",
       "--enable_info\ndelimiter //;\n--error 1146\nDO 1; SELECT * FROM no_such_table//\n", "",
       "DO 1; SELECT * FROM no_such_table//\naffected rows: 0\n" + noTable},
  });
}

TEST_F(StatementTest, NoBackslashEscapesFollowsTheLastStatus) {
  auto r = runner();
  ASSERT_TRUE(r->run("SET SESSION sql_mode='NO_BACKSLASH_ESCAPES';\n"));
  // The script does not ask for the mode. The flag has to follow from the reply to the SET, and
  // the next run's reader depends on it.
  EXPECT_TRUE(r->in.sessions.current()->noBackslashEscapes.load());
  // The reader now takes the backslash as an ordinary character.
  base::Status st = r->run("--disable_query_log\nSELECT 'a\\' AS b;\nSET SESSION sql_mode='';\n");
  // With the mode on, the quote after the backslash closes 'a\' and the SELECT ends at its
  // semicolon. Were the backslash still an escape, that quote would be part of the text and the
  // literal would run on into the next line.
  EXPECT_TRUE(st) << st.error().text();
  EXPECT_FALSE(r->in.sessions.current()->noBackslashEscapes.load());
  // Output collects over both runs of the runner, so the echo of the first SET is still at the
  // front.
  EXPECT_EQ(r->output(), "SET SESSION sql_mode='NO_BACKSLASH_ESCAPES';\nb\na\\\n");
}

TEST_F(StatementTest, ExplainProtocol) {
  auto r = runner();
  // An expectation of error 0 means success, yet it is enough to leave out the EXPLAIN form of
  // SELECT 2. The eval is judged by its text before expansion, "$q", which has no dml flag.
  base::Status st = r->run(
      "--explain_protocol 2\n--enable_sorted_result\nSELECT 1 AS x;\n--error 0\nSELECT 2 AS y;\n"
      "let $q = SELECT 3 AS z;\neval $q;\n--explain_protocol 0\n");
  ASSERT_TRUE(st) << st.error().text();
  // The EXPLAIN form runs first, unsorted, then the statement; under `error`
  // and for an eval that only becomes a SELECT through a variable, only the
  // statement runs.
  EXPECT_EQ(r->output(),
            "explain_protocol: 2\n"
            "EXPLAIN SELECT 1 AS x;\n"
            "id\tselect_type\ttable\ttype\tpossible_keys\tkey\tkey_len\tref\trows\tExtra\n"
            "1\tSIMPLE\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNULL\tNo tables used\n"
            "SELECT 1 AS x;\nx\n1\n"
            "SELECT 2 AS y;\ny\n2\n"
            "SELECT 3 AS z;\nz\n3\n"
            "explain_protocol: 0\n");
}

// send prints the echo at once and the rows come out at reap, so output of another session can
// stand between them. Formatting and error expectations for the reply belong in front of reap:
// there "0" becomes "zero".
TEST_F(StatementTest, SendAndReap) {
  // A bare send takes the next statement as its text, so a second bare send is an error. While a
  // statement is pending, ping answers with error 2014 and a value query stops the script even
  // under --error 0. Disconnecting drops the pending statement, and its rows are not printed.
  runCases({
      {"another session runs while one is pending",
       "send SELECT SLEEP(0.2) AS s;\n"
       "connect (c2,127.0.0.1,root,,test);\nSELECT 2 AS b;\n"
       "connection default;\n--replace_result 0 zero\nreap;\nSELECT 3 AS c;\n",
       "", "SELECT SLEEP(0.2) AS s;\nSELECT 2 AS b;\nb\n2\ns\nzero\nSELECT 3 AS c;\nc\n3\n"},
      {"unreaped query", "send SELECT 1 AS a;\nSELECT 2;\n",
       "t.test:2: connection has an unreaped query", "SELECT 1 AS a;\n"},
      {"no pending query", "reap;\n", "t.test:1: no pending query on current connection", ""},
      {"bare send twice", "send;\nsend;\n", "t.test:2: already waiting for SQL after send", ""},
      {"bare send then statement, error at reap",
       "send;\nSELECT * FROM no_such_table;\n--error 1146\nreap;\n", "",
       "SELECT * FROM no_such_table;\n"
       "ERROR 42S02: Table 'test.no_such_table' doesn't exist\n"},
      {"send_eval expands, ping refused while pending",
       "let $v = 5;\nsend_eval SELECT $v AS v;\n--error 2014\nping;\n"
       "--error 0\nlet $x = `SELECT 1`;\n",
       "t.test:6: query_get_value requires an active connection without a pending query",
       "SELECT 5 AS v;\n"
       "ERROR HY000: Commands out of sync; you can't run this command now\n"},
      {"disconnect a session with a pending statement",
       "connect (c3,127.0.0.1,root,,test);\nsend SELECT SLEEP(5);\n"
       "connection default;\ndisconnect c3;\nSELECT 1 AS one;\n",
       "", "SELECT SLEEP(5);\nSELECT 1 AS one;\none\n1\n"},
  });
}

TEST_F(StatementTest, UnreapedStatementIsReleasedPromptly) {
  // A statement blocked in the server: the release cuts the stream, so it
  // neither waits for the reply nor leaves a task behind.
  auto r = runner();
  // run() comes back with success while the server is still sleeping, since send does not wait for
  // the reply.
  ASSERT_TRUE(r->run("send SELECT SLEEP(30);\n"));
  auto started = std::chrono::steady_clock::now();
  r->in.releasePending(bg());
  // Ten seconds leaves ample room for a slow machine and is still far below the 30 seconds that
  // waiting for the reply would take.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(r->in.sessions.current()->pending, nullptr);
}

TEST_F(StatementTest, SessionCommands) {
  auto setup = runner();
  // Accounts live in the server, not in the runner, so the one created here is visible to the
  // separate sessions of the cases below. The leading DROP lets the script run again on a server
  // that already has the account.
  ASSERT_TRUE(
      setup->run("DROP USER IF EXISTS stmt_bob;\nCREATE USER stmt_bob IDENTIFIED BY 'pw';\n"
                 "GRANT ALL ON test.* TO stmt_bob;\n"));
  // change_user without arguments logs in again with the values in use, so the user stays stmt_bob
  // and the database test. die, skip and exit all reach the caller as a failed status, with the
  // output so far kept. Their messages are expanded first: the unset $thing leaves just "no ".
  runCases({
      {"change_user to a second user and back",
       "--disable_query_log\nchange_user stmt_bob,pw,test;\nSELECT CURRENT_USER() AS u;\n"
       "change_user;\nSELECT CURRENT_USER() AS u, DATABASE() AS d;\n"
       "change_user root,,test;\nSELECT CURRENT_USER() AS u;\n",
       "", "u\nstmt_bob@%\nu\td\nstmt_bob@%\ttest\nu\nroot@127.0.0.1\n"},
      {"change_user with a wrong password is a server error",
       "--disable_query_log\n--error 1045\nchange_user stmt_bob,wrong;\n", "",
       "ERROR 28000: Access denied for user 'stmt_bob'@'127.0.0.1' (using password: YES)\n"},
      {"change_user argument count", "change_user a,b,c,d;\n",
       "t.test:1: change_user expects user,password,database", ""},
      {"reset_connection clears user variables",
       "--disable_query_log\nSET @x = 5;\nreset_connection;\nSELECT @x AS x;\n", "", "x\nNULL\n"},
      {"ping, reconnect flags without a session",
       "ping;\ndisconnect default;\n--enable_reconnect\n", "t.test:3: no active connection", ""},
      // A set the server has is accepted; any other name skips the case.
      {"character_set",
       "--character_set UTF8MB4\n--character_set gbk\n--character_set Big5\n"
       "--character_set no_such_set\n",
       "t.test:4: test requires charset no_such_set", ""},
      {"character_set name that is no name", "--character_set sjis'\n",
       "t.test:1: test requires charset sjis'", ""},
      {"die", "let $m = boom;\ndie $m here;\n", "t.test:2: case assertion failed: boom here", ""},
      {"skip", "skip no $thing;\n", "t.test:1: no ", ""},
      {"exit", "echo a;\nexit;\nSELECT 1;\n", "t.test:2: exit requested", "a\n"},
  });
}

// Accounts made with the pre-4.1 hash log in with the old method, on
// connect and on change_user alike (the server must allow it: secure_auth
// off).
TEST_F(StatementTest, OldPasswordAccounts) {
  auto setup = runner();
  // The order matters. The password is hashed when the account is created, so old_passwords must
  // be 1 in this same session at that moment, and it goes back to 0 directly after.
  ASSERT_TRUE(
      setup->run("SET GLOBAL secure_auth = 0;\nSET SESSION old_passwords = 1;\n"
                 "DROP USER IF EXISTS stmt_old;\nCREATE USER stmt_old IDENTIFIED BY 'pw3';\n"
                 "SET SESSION old_passwords = 0;\nGRANT ALL ON test.* TO stmt_old;\n"));
  runCases({
      {"connect and change_user",
       "--disable_query_log\nconnect (old,127.0.0.1,stmt_old,pw3,test);\n"
       "SELECT CURRENT_USER() AS u;\nconnection default;\nchange_user stmt_old,pw3,test;\n"
       "SELECT CURRENT_USER() AS u;\n",
       "", "u\nstmt_old@%\nu\nstmt_old@%\n"},
      {"a wrong old password is refused",
       "--disable_query_log\n--error 1045\nconnect (old,127.0.0.1,stmt_old,pw4,test);\n", "",
       "ERROR 28000: Access denied for user 'stmt_old'@'127.0.0.1' (using password: YES)\n"},
  });
  // The global setting and the account outlast the runners, and other tests share the server, so
  // both are undone here.
  EXPECT_TRUE(setup->run("DROP USER stmt_old;\nSET GLOBAL secure_auth = DEFAULT;\n"));
}

// Variables belong to the script and not to a connection, so $id read on victim can be used by the
// KILL sent from default. After the failure victim is still the current session, and the second
// run uses it.
TEST_F(StatementTest, PingAfterKillFailsEvenWithReconnect) {
  auto r = runner();
  base::Status st = r->run(
      "--disable_query_log\nconnect (victim,127.0.0.1,root,,test);\n"
      "let $id = `SELECT CONNECTION_ID()`;\nconnection default;\neval KILL $id;\n"
      "connection victim;\n--enable_reconnect\nping;\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().starts_with("t.test:8: ")) << st.error().text();
  EXPECT_TRUE(st.error().has(base::ErrorKind::kEndOfStream) ||
              st.error().has(base::ErrorKind::kNetwork))
      << st.error().text();
  // The next statement reconnects: ensureConnected's ping finds the
  // connection lost and opens a new one.
  st = r->run("--disable_query_log\nSELECT 'again' AS a;\n");
  EXPECT_TRUE(st) << st.error().text();
  // The first run turned the query log off and printed nothing, so these two lines come from the
  // second run alone.
  EXPECT_EQ(r->output(), "a\nagain\n");
}

// A backquoted query joins its columns with tabs and writes NULL as nothing, so 1, NULL, 3 gives
// "1\t\t3". A NULL in the first column empties the whole value, as does a result without rows.
// query_get_value counts rows from 1, so row 0 and a row past the end both give "No such row", and
// it writes NULL as the word. A pending replace_result is left for the next real statement.
TEST_F(StatementTest, QueryValues) {
  runCases({
      {"backquoted values",
       "let $v = `SELECT 1, NULL, 3`;\necho [$v];\nlet $v = `SELECT NULL, 2`;\necho [$v];\n"
       "let $v = `SELECT 1 FROM DUAL WHERE 0`;\necho [$v];\n"
       "if (`SELECT COUNT(*) FROM (SELECT 1) t`) {\necho counted;\n}\n",
       "", "[1\t\t3]\n[]\n[]\ncounted\n"},
      {"query_get_value",
       "let $v = query_get_value(SELECT 1 AS a, a, 2);\necho $v;\n"
       "let $v = query_get_value(SELECT 1 AS a, a, 0);\necho $v;\n"
       "let $v = query_get_value(SELECT NULL AS a UNION ALL SELECT 'x', a, 1);\necho $v;\n"
       "let $v = query_get_value(SELECT NULL AS a UNION ALL SELECT 'x', a, 2);\necho $v;\n",
       "", "No such row\nNo such row\nNULL\nx\n"},
      {"unknown column", "let $v = query_get_value(SELECT 1 AS a, b, 1);\n",
       "t.test:1: query_get_value: unknown column \"b\"", ""},
      {"server error of a value is expected",
       "--error 1146\nlet $v = `SELECT * FROM no_such_table`;\necho [$mysql_errno];\n", "",
       "ERROR 42S02: Table 'test.no_such_table' doesn't exist\n[1146]\n"},
      {"value query does not take the pending format",
       "--replace_result 1 one\nlet $v = `SELECT 1`;\nSELECT 1 AS b;\n", "",
       "SELECT one AS b;\nb\none\n"},
  });
}

}  // namespace
}  // namespace vantrel::casescript
