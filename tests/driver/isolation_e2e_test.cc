// Case isolation end to end: the built vantrel binary against the MariaDB
// stand-in, with cases that leave state on their instance.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_util.h"
#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::Outcome;
using testing::readFile;

using IsolationTest = testing::CaseRunTest;

// A case that leaves a table, a user, a changed global variable and a
// session running on another connection behind (the interpreter cuts that
// connection at the end of the case, but the server goes on with the
// statement): it fails with each item named, at once, and the next case on
// the same worker starts on a fresh instance.
TEST_F(IsolationTest, WhatACaseLeavesFailsItAndTheNextCaseStartsClean) {
  addCase("s", "a_leaky",
          "--disable_query_log\n"
          "CREATE TABLE t1 (a INT);\n"
          "CREATE USER leaky_user@'%';\n"
          "SET GLOBAL max_connections = 77;\n"
          "connect (extra,127.0.0.1,root,,test,$tvmysql_port);\n"
          "send SELECT SLEEP(30);\n"
          "connection default;\n",
          "");
  addCase("s", "b_next",
          "SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'test';\n"
          "SELECT @@global.max_connections AS m;\n",
          "SELECT COUNT(*) AS n FROM information_schema.TABLES WHERE TABLE_SCHEMA = 'test';\n"
          "n\n0\nSELECT @@global.max_connections AS m;\nm\n151\n");
  const std::string junit = tree_.path() + "/report.xml";
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--junit", junit}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=1 s\\.a_leaky attempt=1\\] left behind: "
                                   "table test\\.t1; user leaky_user@%; global max_connections "
                                   "151 → 77; session [0-9]+ \\(root Query SELECT SLEEP\\(30\\)\\) "
                                   "\\(instance kept: [^)]+/failed-w1-s\\.a_leaky-attempt1\\)\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("[RETRY]")));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.b_next attempt=1]\n"));
  EXPECT_THAT(o.err, HasSubstr("FAILS: s.a_leaky\n"));
  EXPECT_THAT(o.err, HasSubstr("\nLEFT BEHIND: s.a_leaky\n"));
  EXPECT_THAT(readFile(tree_.path() + "/rejects/s/a_leaky.left-behind"),
              MatchesRegex("table test\\.t1\nuser leaky_user@%\nglobal max_connections 151 → 77\n"
                           "session [0-9]+ \\(root Query SELECT SLEEP\\(30\\)\\)\n"));
  const std::string xml = readFile(junit);
  EXPECT_THAT(xml, HasSubstr("type=\"left behind\""));
  EXPECT_THAT(xml,
              HasSubstr("left-behind file: " + tree_.path() + "/rejects/s/a_leaky.left-behind"));
}

// Excluded items are not compared, so the state a suite keeps on purpose
// stays for later cases; with check-state warn a case that leaves something
// else passes, the log says what it left, and the next case gets a new
// instance.
TEST_F(IsolationTest, ExcludedItemsStayAndWarnOnlyReports) {
  tree_.write("vantrel.yaml",
              "check-state: warn\n"
              "check-state-exclude:\n"
              "  - database: keep_*\n"
              "  - variable: max_connections\n");
  addCase("s", "a_keeps",
          "--disable_query_log\n"
          "CREATE DATABASE keep_db;\n"
          "CREATE TABLE keep_db.t (a INT);\n"
          "SET GLOBAL max_connections = 77;\n",
          "");
  const std::string count =
      "SELECT COUNT(*) AS n FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = 'keep_db';\n";
  addCase("s", "b_sees", count, count + "n\n1\n");
  addCase("s", "c_leaks", "--disable_query_log\nCREATE TABLE t2 (a INT);\n", "");
  addCase("s", "d_fresh", count, count + "n\n0\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.a_keeps attempt=1]\n[RUN]"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.b_sees attempt=1]\n"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.c_leaks attempt=1]\n"
                               "[WARN] [worker=1 s.c_leaks attempt=1] left behind: table test.t2 "
                               "(instance replaced)\n"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.d_fresh attempt=1]\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("keep_db")));
  EXPECT_THAT(o.err, Not(HasSubstr("max_connections")));
  EXPECT_THAT(o.err, HasSubstr("LEFT BEHIND: s.c_leaks\n"));
  EXPECT_TRUE(runsEmpty());
}

// check-state: off runs without the check, as before: state stays.
TEST_F(IsolationTest, OffLeavesTheStateToLaterCases) {
  tree_.write("vantrel.yaml", "check-state: off\n");
  addCase("s", "a", "--disable_query_log\nCREATE TABLE t1 (a INT);\n", "");
  addCase("s", "b", "SHOW TABLES;\n", "SHOW TABLES;\nTables_in_test\nt1\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("LEFT BEHIND")));
}

}  // namespace
}  // namespace vantrel::driver
