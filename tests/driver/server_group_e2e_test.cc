// Cases on a group of servers, end to end: the suite's my.cnf describes two
// instances and the variables that name them; a case sets up replication
// between them and follows it with the sync commands; the group serves the
// next case with the same configuration; a broken group file or a sync
// without a saved position fails with a message that names it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "e2e_util.h"
#include "restart_script_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::kWaitUntilConnected;
using testing::Outcome;

using ServerGroupRunTest = testing::CaseRunTest;

constexpr char kGroupFile[] =
    "[mysqld]\n"
    "max_connections=77\n"
    "[mysqld.1]\n"
    "log-bin=master-bin\n"
    "[mysqld.2]\n"
    "report-port=@mysqld.2.port\n"
    "[ENV]\n"
    "MASTER_MYPORT= @mysqld.1.port\n"
    "SLAVE_MYPORT= @mysqld.2.port\n";

constexpr char kReplicate[] =
    "connect (master,127.0.0.1,root,,test,$MASTER_MYPORT,);\n"
    "connect (slave,127.0.0.1,root,,test,$SLAVE_MYPORT,);\n"
    "--disable_query_log\n"
    "eval CHANGE MASTER TO MASTER_HOST='127.0.0.1', MASTER_PORT=$MASTER_MYPORT,\n"
    "  MASTER_USER='root', MASTER_USE_GTID=no;\n"
    "START SLAVE;\n"
    "--enable_query_log\n"
    "--enable_connect_log\n"
    "connection master;\n"
    "CREATE TABLE t (a INT);\n"
    "INSERT INTO t VALUES (1), (2);\n"
    "--sync_slave_with_master\n"
    "SELECT a FROM t ORDER BY a;\n"
    "--disable_query_log\n"
    "eval SELECT @@server_id, @@max_connections, @@report_port = $SLAVE_MYPORT AS own_port;\n"
    "--enable_query_log\n"
    "connection master;\n"
    "DROP TABLE t;\n"
    "save_master_pos;\n"
    "connection slave;\n"
    "sync_with_master 0;\n"
    "SHOW TABLES;\n"
    "--disable_connect_log\n"
    "--disable_query_log\n"
    "STOP SLAVE;\n"
    "--wait_for_slave_to_stop\n"
    "--disable_warnings\n"
    "RESET SLAVE ALL;\n"
    "SET GLOBAL gtid_slave_pos = '';\n"
    "connection master;\n"
    "RESET MASTER;\n";

TEST_F(ServerGroupRunTest, ReplicationBetweenTheServersOfTheSuiteFile) {
  tree_.write("cases/g/my.cnf", kGroupFile);
  const std::string expected =
      "connection master;\n"
      "CREATE TABLE t (a INT);\n"
      "INSERT INTO t VALUES (1), (2);\n"
      "connection slave;\n"
      "SELECT a FROM t ORDER BY a;\n"
      "a\n1\n2\n"
      "@@server_id\t@@max_connections\town_port\n2\t77\t1\n"
      "connection master;\n"
      "DROP TABLE t;\n"
      "connection slave;\n"
      "SHOW TABLES;\n"
      "Tables_in_test\n";
  addCase("g", "a_replicate", kReplicate, expected);
  addCase("g", "b_again", kReplicate, expected);
  addCase("one", "c_single", "SELECT 1;\n", "SELECT 1;\n1\n1\n");
  Outcome listed = testing::runVantrel(listRun({}));
  ASSERT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "g.a_replicate (2 servers)\ng.b_again (2 servers)\none.c_single\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0", "g.*"}));
  EXPECT_EQ(o.status, 0) << o.err;
  // One start of the group served both cases.
  EXPECT_THAT(o.err, HasSubstr("passed=2"));
  EXPECT_THAT(o.err, HasSubstr("starts=1\n"));
  EXPECT_TRUE(runsEmpty());
}

// The case's -master.opt reaches the first server and its -slave.opt the
// second; the second server stops and restarts through its own expect file
// with options of the restart request, keeping its data and its options.
TEST_F(ServerGroupRunTest, PerServerOptionsAndARestartOfTheSecondServer) {
  tree_.write("cases/g/my.cnf", kGroupFile);
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  tree_.write("cases/g/t/opts-master.opt", "--max_connections=88\n");
  tree_.write("cases/g/t/opts-slave.opt", "--max_connections=99\n");
  const std::string expect = "$MYSQLTEST_VARDIR/tmp/mysqld.2.expect";
  const std::string script =
      "connect (slave,127.0.0.1,root,,test,$SLAVE_MYPORT,);\n"
      "SELECT @@max_connections AS slave_max;\n"
      "connection default;\n"
      "SELECT @@max_connections AS master_max;\n"
      "connection slave;\n"
      "CREATE TABLE t (a INT);\n"
      "INSERT INTO t VALUES (3);\n"
      "--write_file " +
      expect +
      "\nwait\nEOF\n"
      "--shutdown_server 30\n"
      "--remove_file " +
      expect +
      "\n"
      "--write_file " +
      expect + "\nrestart: --auto-increment-increment=5\nEOF\n" + kWaitUntilConnected +
      "SELECT a, @@auto_increment_increment AS inc, @@max_connections AS slave_max FROM t;\n"
      "DROP TABLE t;\n";
  addCase("g", "opts", script,
          "SELECT @@max_connections AS slave_max;\nslave_max\n99\n"
          "SELECT @@max_connections AS master_max;\nmaster_max\n88\n"
          "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (3);\n"
          "SELECT a, @@auto_increment_increment AS inc, @@max_connections AS slave_max FROM t;\n"
          "a\tinc\tslave_max\n3\t5\t99\n"
          "DROP TABLE t;\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("servers=2"));
  EXPECT_TRUE(runsEmpty());
}

TEST_F(ServerGroupRunTest, BrokenGroupsAndSyncsWithoutAPositionFail) {
  tree_.write("cases/g/my.cnf", kGroupFile);
  tree_.write("cases/g/t/gap.cnf", "[mysqld.1]\n[mysqld.3]\n");
  addCase("g", "gap", "SELECT 1;\n", "SELECT 1;\n1\n1\n");
  addCase("g", "nosave", "sync_with_master;\n", "");
  tree_.write("cases/g/t/nobinlog.cnf", "[mysqld.1]\nskip-log-bin\n[mysqld.2]\n");
  addCase("g", "nobinlog", "sync_slave_with_master;\n", "");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("gap.cnf: [mysqld.2] is missing"));
  EXPECT_THAT(o.err, HasSubstr("sync_with_master: no position saved (save_master_pos first)"));
  EXPECT_THAT(o.err, HasSubstr("save_master_pos: SHOW MASTER STATUS returned no position"));
}

}  // namespace
}  // namespace vantrel::driver
