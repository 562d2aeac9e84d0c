// Case runs on servers that run already: the test starts MariaDB itself
// through the adapter and hands the built vantrel binary only the address
// (--server). Nothing may be started or stopped by vantrel, a retry must
// stay on its server, and a server that cannot be used must be named with
// what failed.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <netinet/in.h>

#include "base/unique_fd.h"
#include "e2e_util.h"
#include "running_server_util.h"
#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunningServer;
using testing::VantrelRun;

// A case that leaves a mark on the server it ran on, then sleeps a little so
// that every worker gets cases.
constexpr std::string_view kVisit =
    "--disable_query_log\nINSERT INTO test.visits VALUES ('visit');\nSELECT SLEEP(0.3) AS s;\n";
// The query log is off, so the output holds only the result of the SELECT: the column name, then
// the 0 that SLEEP returns when it is not interrupted.
constexpr std::string_view kVisitResult = "s\n0\n";

class ExternalServerTest : public testing::ExternalRunTest {};

// One case passes and one fails on purpose, so a single run shows the pass, the retry and the
// summary. The marks in test.visits, and not just the log, prove where the attempts ran.
TEST_F(ExternalServerTest, CasesRunOnTheServerAndARetryStaysOnIt) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  // The default session and connections to localhost or no host all reach
  // the server, over TCP, with the port the scripts know.
  addCase("s", "good",
          "--disable_query_log\n"
          "eval SELECT @@port = $tvmysql_port AS same, '$tvmysql_ms0' AS host;\n"
          "connect (c1,localhost,root,,);\n"
          "eval SELECT @@port = $tvmysql_port AS c1;\n"
          "connect (c2,,root,,);\n"
          "eval SELECT @@port = $tvmysql_port AS c2;\n"
          "connect (c3,$tvmysql_ms0,root,,test);\n"
          "SELECT DATABASE() AS c3;\n",
          "same\thost\n1\t127.0.0.1\nc1\n1\nc2\n1\nc3\ntest\n");
  // The INSERT prints nothing, so the recorded result cannot match and both attempts fail. The row
  // is written before the comparison, which makes the number of rows equal to the number of
  // attempts.
  addCase("s", "bad", "--disable_query_log\nINSERT INTO test.visits VALUES ('bad');\n",
          "something else\n");
  Outcome o = testing::runVantrel(externalRun({"--server", server->address()}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.good attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("[RETRY] [worker=1 s.bad attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.bad attempt=2]"));
  // One case was retried and still failed, hence retried=1 with recovered=0. The retry does not
  // raise the total, which counts cases and not attempts.
  EXPECT_THAT(o.err, HasSubstr("[SERVERS] external " + server->address() +
                               " (no instance started; retries ran on the same server)\n"
                               "[SUMMARY] total=2 passed=1 failed=1 skipped=0 interrupted=0 "
                               "not_run=0 startup_errors=0 retried=1 recovered=0"));
  // Both attempts ran on the one server, which is still up.
  EXPECT_EQ(visits(*server, "bad"), 2);
  // The lines name the server, not an instance of vantrel's own.
  EXPECT_THAT(o.err, HasSubstr("[RUN] [worker=1 s.good attempt=1] server=" + server->address()));
  EXPECT_THAT(o.err, HasSubstr("(case files kept: "));
  // These words belong to runs that start instances of their own; any of them here would mean that
  // the external server was reported as one of those.
  EXPECT_THAT(o.err, Not(HasSubstr("instance=")));
  EXPECT_THAT(o.err, Not(HasSubstr("instance kept")));
  EXPECT_THAT(o.err, Not(HasSubstr("starts=")));
}

// No -j is given: two servers mean two workers, each with its own server.
TEST_F(ExternalServerTest, TwoServersServeTwoWorkersAndARetryStaysOnItsServer) {
  RunningServer* first = startServer();
  RunningServer* second = startServer();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  for (const char* name : {"a", "b", "c", "d"})
    addCase("s", name, std::string(kVisit), std::string(kVisitResult));
  addCase("s", "bad", "--disable_query_log\nINSERT INTO test.visits VALUES ('bad');\n", "x\n");
  Outcome o = testing::runVantrel(
      externalRun({"--server", first->address(), "--server", second->address()}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err,
              HasSubstr("[SERVERS] external " + first->address() + "," + second->address() + " "));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=5 passed=4 failed=1"));
  EXPECT_GT(visits(*first, "visit"), 0);
  EXPECT_GT(visits(*second, "visit"), 0);
  // The passing cases are not retried, so the four of them leave exactly four marks over both
  // servers.
  EXPECT_EQ(visits(*first, "visit") + visits(*second, "visit"), 4);
  // Which worker picks the failing case is not fixed, so both 2 and 0 and 0 and 2 are right. A
  // result of 1 and 1 would mean that the retry moved to the other server.
  const int bad[] = {visits(*first, "bad"), visits(*second, "bad")};
  EXPECT_TRUE((bad[0] == 2 && bad[1] == 0) || (bad[0] == 0 && bad[1] == 2))
      << bad[0] << " and " << bad[1];
}

// The same command runs twice, and only vantrel.yaml differs between the two runs.
TEST_F(ExternalServerTest, WorkersShareAServerOnlyWhenTheSuiteSaysSo) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  for (const char* name : {"a", "b", "c", "d"})
    addCase("s", name, std::string(kVisit), std::string(kVisitResult));
  Outcome o = testing::runVantrel(externalRun({"--server", server->address(), "-j", "2"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err,
            "-j 2 with 1 servers: each worker needs a server of its own; give as many --server "
            "options, or set shared-server: true in vantrel.yaml if the cases may share one\n");
  // The refusal must come before any case touches the server, so the table has no marks yet. That
  // also lets the count of 4 below belong to the second run alone.
  EXPECT_EQ(visits(*server, "visit"), 0);

  tree_.write("vantrel.yaml", "shared-server: true\n");
  o = testing::runVantrel(externalRun({"--server", server->address(), "-j", "2"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[worker=1 "));
  EXPECT_THAT(o.err, HasSubstr("[worker=2 "));
  // Each case ran once, although two workers took cases for the same server.
  EXPECT_EQ(visits(*server, "visit"), 4);
  EXPECT_TRUE(runsEmpty());
}

// The user is created with a password, and the case itself confirms the login: CURRENT_USER()
// returns the account the server matched, here tester@%, so a login as root would fail the
// comparison.
TEST_F(ExternalServerTest, PasswordFromTheEnvironmentOrAFileAndNeverShown) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  const std::string secret = "pw-s3cret";
  ASSERT_TRUE(server->sql("CREATE USER tester@'%' IDENTIFIED BY '" + secret +
                          "'; GRANT ALL ON *.* TO tester@'%'"));
  addCase("s", "who", "--disable_query_log\nSELECT CURRENT_USER() AS u;\n", "u\ntester@%\n");
  const std::vector<std::string> base = {"--server", server->address(), "--user", "tester"};
  // Gives a fresh run without a password each time, so each step below tests only the source it
  // adds.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), base.begin(), base.end());
    return externalRun(extra);
  };

  VantrelRun run = with({});
  run.env["VANTREL_PASSWORD"] = secret;
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 0) << o.err;

  // The line break at the end is not part of the password; if it were sent along, the login would
  // fail.
  const std::string file = tree_.write("secret/pw", secret + "\n");
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  o = testing::runVantrel(with({"--password-file", file}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("warning")));
  // Only the permissions change. The run still passes, so the warning does not stop the cases.
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  o = testing::runVantrel(with({"--password-file", file}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("vantrel: warning: password file \"" + file +
                               "\" may be read by other users (mode 0644); chmod 600 it\n"));

  // A wrong password stops the run before any case, naming the login.
  run = with({});
  run.env["VANTREL_PASSWORD"] = "wrong";
  // The login is tried before the cases start, so the status is 1 and the log has no [RUN] line.
  o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + server->address() +
                               ": authentication failed (check --user and the password): Error "
                               "1045 (28000): Access denied for user 'tester'"));
  EXPECT_THAT(o.err, Not(HasSubstr("[RUN]")));

  // A password on the command line still works, and no line shows it, not
  // even the command that reruns a failed case.
  addCase("s", "fails", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n2\n");
  // Status 1 comes from the case added just above, whose result expects 2 where the query gives 1.
  // A failure is needed to get the rerun command printed, the line where a password from the
  // command line could most easily appear.
  o = testing::runVantrel(with({"--password", secret}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.who attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("rerun with: vantrel "));
  EXPECT_THAT(o.err, Not(HasSubstr(secret)));
}

// Three ways to fail are tried in turn: nobody listens, the login is refused, and the server stays
// silent. Each message must name the address and the reason.
TEST_F(ExternalServerTest, TheStartUpCheckNamesWhatFailed) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  addCase("s", "a", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n1\n");

  // The expected text holds the address twice: once from the prefix that names the server and once
  // from the error of the dialer behind it.
  const std::string closed = "127.0.0.1:" + testing::unusedPort();
  Outcome o = testing::runVantrel(externalRun({"--server", closed}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + closed +
                               ": connection refused, nothing listens there: dial tcp " + closed +
                               ": connect: connection refused"));

  o = testing::runVantrel(externalRun({"--server", server->address(), "--password", "wrong"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + server->address() +
                               ": authentication failed (check --user and the password): Error "
                               "1045 (28000): Access denied for user 'root'"));

  // A port that accepts connections but never greets: the check gives up
  // within the case time limit.
  base::UniqueFd silent(::socket(AF_INET, SOCK_STREAM, 0));
  // Zeroed, so the port is 0 and bind lets the kernel choose a free one; no fixed port can clash
  // with another process.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Nothing ever calls accept. The kernel completes the TCP connection from the backlog by itself,
  // so the client connects and then waits for a greeting that does not come.
  ASSERT_EQ(::listen(silent.get(), 8), 0);
  // Reads back the port the kernel chose; before this call addr still holds 0.
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string mute = "127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  // The short limit is what ends the wait, and it keeps the test quick.
  o = testing::runVantrel(externalRun({"--server", mute, "--case-timeout", "1s"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + mute + ": timed out: "));

  // Nothing was run, and nothing was left in the run directory.
  EXPECT_THAT(o.err, Not(HasSubstr("[RUN]")));
  EXPECT_TRUE(runsEmpty());
}

// The script creates its table without naming a database, and the case reads test.made_by_init, so
// the case passes only if the script ran in the database that init-database names.
TEST_F(ExternalServerTest, InitFilesRunInTheDatabaseTheSuiteNames) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  tree_.write("init.sql", "CREATE TABLE IF NOT EXISTS made_by_init (a INT);\n");
  tree_.write("vantrel.yaml", "init-files: [init.sql]\ninit-database: test\n");
  addCase("s", "a", "--disable_query_log\nSELECT COUNT(*) AS n FROM test.made_by_init;\n",
          "n\n0\n");
  Outcome o = testing::runVantrel(externalRun({"--server", server->address()}));
  EXPECT_EQ(o.status, 0) << o.err;

  // Only the database name changes. The server has no nosuch, and the message must lead back to
  // the setting in vantrel.yaml while keeping the server's error 1049.
  tree_.write("vantrel.yaml", "init-files: [init.sql]\ninit-database: nosuch\n");
  o = testing::runVantrel(externalRun({"--server", server->address()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("init-database \"nosuch\": the server has no such database; "
                               "create it, or name an existing one as init-database in "
                               "vantrel.yaml: Error 1049 (42000): Unknown database 'nosuch'"));
}

// The row goes to stdout as plain tab-separated values without a header, and the endpoint goes to
// stderr, so the output can be piped on. The port in the row proves that the query reached this
// server.
TEST_F(ExternalServerTest, QueryModeOnTheServer) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  Outcome o = testing::runVantrel(
      externalRun({"--server", server->address(), "--query", "SELECT @@port, CURRENT_USER()"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, server->port() + "\troot@127.0.0.1\n");
  EXPECT_THAT(o.err, HasSubstr("vantrel: endpoint=" + server->address() + " (external server)"));

  // A query goes through the same naming of failures as a case run, so a wrong password is
  // reported with the server and the reason.
  o = testing::runVantrel(
      externalRun({"--server", server->address(), "--query", "SELECT 1", "--password", "wrong"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("server " + server->address() + ": authentication failed"));
}

}  // namespace
}  // namespace vantrel::driver
