// Server restarts inside a case, end to end: the case stops its instance,
// asks through the expect file for a restart with options of its own, finds
// its data and its port again, and the next case runs on an instance with
// the suite's options.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "e2e_util.h"
#include "restart_script_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::kWaitUntilConnected;
using testing::Outcome;

using RestartTest = testing::CaseRunTest;

// Writes `request` into the expect file the way the restart includes do.
std::string expectRequest(const std::string& request) {
  return "--error 0,1\n"
         "--remove_file $MYSQLTEST_VARDIR/tmp/mysqld.1.expect\n"
         "--write_file $MYSQLTEST_VARDIR/tmp/mysqld.1.expect\n" +
         request + "\nEOF\n";
}

// Polls until the server has gone, as the includes do.
constexpr char kWaitUntilDisconnected[] =
    "--disable_query_log\n"
    "--disable_result_log\n"
    "let $counter= 600;\n"
    "let $mysql_errno= 0;\n"
    "while (!$mysql_errno)\n"
    "{\n"
    "  --error 0,1053,1927,2002,2006,2013\n"
    "  SHOW STATUS;\n"
    "  dec $counter;\n"
    "  if (!$counter)\n"
    "  {\n"
    "    --die Server failed to disappear\n"
    "  }\n"
    "  --real_sleep 0.1\n"
    "}\n"
    "--enable_result_log\n"
    "--enable_query_log\n";

// A case stops its server, asks for a restart with an option of its own,
// and finds its table and its port again; a send_shutdown that the server
// acts on by itself is noticed the same way. The case after it runs on an
// instance with the suite's options and none of that data.
TEST_F(RestartTest, RestartKeepsDataAndPortAndTheNextCaseGetsAFreshInstance) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  const std::string restarted =
      expectRequest("wait") +
      "--shutdown_server 30\n"
      "--error 2006,2013\n"
      "SELECT 1;\n" +
      expectRequest("restart: --auto-increment-increment=7") + kWaitUntilConnected +
      "--disable_query_log\n"
      "eval SELECT a, @@port = $MASTER_MYPORT AS same_port,\n"
      "  @@auto_increment_increment AS inc FROM t;\n"
      "--enable_query_log\n" +
      expectRequest("wait") + "--send_shutdown\n" + kWaitUntilDisconnected +
      expectRequest("restart") + kWaitUntilConnected +
      "SELECT a, @@auto_increment_increment AS inc FROM t;\n"
      "DROP TABLE t;\n";
  addCase("s", "a_restart",
          "CREATE TABLE t (a INT) ENGINE=InnoDB;\nINSERT INTO t VALUES (5);\n" + restarted,
          std::nullopt);
  addCase("s", "b_after", "SELECT @@auto_increment_increment AS inc;\nSHOW TABLES;\n",
          "SELECT @@auto_increment_increment AS inc;\ninc\n1\nSHOW TABLES;\nTables_in_test\n");
  Outcome o = testing::runVantrel(caseRun({"--record", "-j", "1", "s.a_restart"}));
  ASSERT_EQ(o.status, 0) << o.err;
  o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0"}));
  EXPECT_EQ(o.status, 0) << o.err;
  const std::string result = testing::readFile(resultPath("s", "a_restart"));
  EXPECT_THAT(result, HasSubstr("same_port\tinc\n5\t1\t7\n"));
  EXPECT_THAT(result,
              HasSubstr("SELECT a, @@auto_increment_increment AS inc FROM t;\na\tinc\n5\t1\n"));
  EXPECT_TRUE(runsEmpty());
}

// While the stopped server waits for its restart, every reconnect fails at
// once with the client error a script expects (2002 through the socket, 2003
// over TCP): fifty attempts fit in a case time limit that fifty dial
// timeouts would not. The restart request is appended to the "wait" line,
// as the includes' write_line does, and the session then reconnects.
TEST_F(RestartTest, ReconnectsWhileTheServerIsDownFailWithClientErrors) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  addCase("s", "down",
          "--write_line wait $MYSQLTEST_VARDIR/tmp/mysqld.1.expect\n"
          "--shutdown_server 30\n"
          "--enable_reconnect\n"
          "--disable_query_log\n"
          "--disable_result_log\n"
          "let $i= 50;\n"
          "while ($i)\n"
          "{\n"
          "  --error 2002,2003\n"
          "  SELECT 1;\n"
          "  dec $i;\n"
          "}\n"
          "if ($mysql_errno)\n"
          "{\n"
          "  --echo unreachable: client error\n"
          "}\n"
          "--error 2002\n"
          "connect (c1,localhost,root,,test);\n"
          "--echo socket: $mysql_errno\n"
          "--enable_result_log\n"
          "--enable_query_log\n"
          "--write_line restart $MYSQLTEST_VARDIR/tmp/mysqld.1.expect\n" +
              std::string(kWaitUntilConnected) + "SELECT 1 AS back;\n",
          "unreachable: client error\nsocket: 2002\nSELECT 1 AS back;\nback\n1\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0", "--case-timeout", "40s"}));
  EXPECT_EQ(o.status, 0) << o.err;
}

// A stop the expect file does not explain, a request the runner does not
// know and a bad timeout each fail their case with a message that says why;
// the cases after them run on fresh instances.
TEST_F(RestartTest, StopsWithoutAUsableRequestFailTheCase) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  struct Case {
    std::string name;
    std::string script;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"unexplained",
       "--error 0,1\n--remove_file $MYSQLTEST_VARDIR/tmp/mysqld.1.expect\n"
       "--shutdown_server 0\nSELECT 1;\n",
       "with no request in "},
      {"aborted",
       expectRequest("wait") + "--shutdown_server 0\n" + expectRequest("restart_abort: --x") +
           "SELECT 1;\n",
       "unsupported request \"restart_abort: --x\" in the expect file"},
      {"badoption",
       expectRequest("wait") + "--shutdown_server 0\n" + expectRequest("restart: innodb=OFF") +
           "SELECT 1;\n",
       "invalid server option \"innodb=OFF\" in restart request"},
      {"badtimeout", "--shutdown_server soon\n", "invalid shutdown_server timeout \"soon\""},
  };
  for (const Case& c : cases) addCase("s", c.name, c.script, "SELECT 1;\n1\n1\n");
  addCase("s", "zlast", "SELECT 1 AS one;\n", "SELECT 1 AS one;\none\n1\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  for (const Case& c : cases) EXPECT_THAT(o.err, HasSubstr(c.message)) << c.name;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.zlast"));
}

}  // namespace
}  // namespace vantrel::driver
