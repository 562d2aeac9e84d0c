// The server's file area end to end: every server-side file access of a case
// stays inside its worker's area, the suites' relative fixture paths and the
// server's own directories work as the suites assume, and the harness
// variables a suite switches on name the area.
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <vector>

#include "e2e_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;
using testing::TempTree;

namespace fs = std::filesystem;

using FileAreaTest = testing::CaseRunTest;

// Every path below `dir` except those below `skip`, relative to `dir`.
std::set<std::string> entries(const std::string& dir, const std::string& skip) {
  std::set<std::string> found;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->path() == skip) {
      it.disable_recursion_pending();
      continue;
    }
    found.insert(it->path().lexically_relative(dir).string());
  }
  return found;
}

constexpr char kRefused[] =
    "ERROR HY000: The MariaDB server is running with the --secure-file-priv option so it "
    "cannot execute this statement\n";

// SELECT ... INTO OUTFILE/DUMPFILE outside the area, however it is written,
// meets the server's own refusal (1290), as a case that expects it needs.
// Nothing appears in /tmp, the test root, the run directory or anywhere
// else.
TEST_F(FileAreaTest, OutfileNeverLeavesTheWorkerArea) {
  TempTree outside;
  const std::string tmpFile = "/tmp/vantrel-area-test-" + std::to_string(::getpid()) + ".txt";
  const std::vector<std::string> statements = {
      "SELECT a INTO OUTFILE '" + outside.path() + "/abs.txt' FROM t;\n",
      "SELECT a INTO DUMPFILE '" + tree_.path() + "/cases/dump.txt' FROM t;\n",
      "SELECT a INTO /* between */ OUTFILE '" + tmpFile + "' FROM t;\n",
      "SELECT a INTO OUTFILE '../../../../up.txt' FROM t;\n",
      "SELECT a /*!INTO OUTFILE '" + outside.path() + "/hidden.txt' */ FROM t;\n",
      "PREPARE s FROM 'SELECT 2 INTO OUTFILE ''" + outside.path() + "/prepared.txt''';\n",
  };
  std::string script = "CREATE TABLE t (a INT);\nINSERT INTO t VALUES (1);\n";
  std::string expected = script;
  for (const std::string& statement : statements) {
    const bool prepare = statement.starts_with("PREPARE");
    script += prepare ? statement + "--error 1290\nEXECUTE s;\n" : "--error 1290\n" + statement;
    expected += prepare ? statement + "EXECUTE s;\n" + kRefused : statement + kRefused;
  }
  script += "SELECT LOAD_FILE('/etc/hostname') IS NULL AS refused;\nDROP TABLE t;\n";
  expected += "SELECT LOAD_FILE('/etc/hostname') IS NULL AS refused;\nrefused\n1\nDROP TABLE t;\n";
  addCase("s", "outfile", script, expected);
  const std::set<std::string> rootBefore = entries(tree_.path(), runs_);
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(entries(tree_.path(), runs_), rootBefore);
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(tmpFile));
  // A passing run removes what it made: anything left escaped the area.
  EXPECT_TRUE(runsEmpty());
}

// The suites' view of the server's files: "../../std_data/x" reaches the
// copy of the test root's std_data, files the script writes into the data
// directory are read by the server by their bare name, files the server
// writes there are read and removed in place, and fixtures mapped with
// fixture_dir still reach the server.
TEST_F(FileAreaTest, SuitesReachStdDataAndTheDataDirectory) {
  tree_.write("std_data/rows.txt", "1\n2\n");
  tree_.write("fixtures/more.txt", "5\n");
  const std::string script =
      "CREATE TABLE t (a INT);\n"
      "LOAD DATA INFILE '../../std_data/rows.txt' INTO TABLE t;\n"
      "SELECT a FROM t ORDER BY a;\n"
      "let $datadir = `SELECT @@datadir`;\n"
      "--write_file $datadir/test/x.txt\n3\nEOF\n"
      "LOAD DATA INFILE 'x.txt' INTO TABLE t;\n"
      "--remove_file $datadir/test/x.txt\n"
      "SELECT a INTO OUTFILE 'out.txt' FROM t WHERE a > 1 ORDER BY a;\n"
      "--cat_file $datadir/test/out.txt\n"
      "--remove_file $datadir/test/out.txt\n"
      "--list_files $datadir/test/*.txt\n"
      "--fixture_dir fx fixtures\n"
      "LOAD DATA INFILE 'fx/more.txt' INTO TABLE t;\n"
      "SELECT LOAD_FILE('fx/more.txt') AS f;\n"
      "SELECT SUM(a) AS s FROM t;\n"
      "DROP TABLE t;\n"
      "--echo [$MYSQLTEST_VARDIR]\n";
  const std::string expected =
      "CREATE TABLE t (a INT);\n"
      "LOAD DATA INFILE '../../std_data/rows.txt' INTO TABLE t;\n"
      "SELECT a FROM t ORDER BY a;\na\n1\n2\n"
      "LOAD DATA INFILE 'x.txt' INTO TABLE t;\n"
      "SELECT a INTO OUTFILE 'out.txt' FROM t WHERE a > 1 ORDER BY a;\n"
      "2\n3\n"
      "LOAD DATA INFILE 'fx/more.txt' INTO TABLE t;\n"
      "SELECT LOAD_FILE('fx/more.txt') AS f;\nf\n5\n\n"
      "SELECT SUM(a) AS s FROM t;\ns\n11\n"
      "DROP TABLE t;\n"
      "[]\n";
  addCase("s", "files", script, expected);
  const std::set<std::string> rootBefore = entries(tree_.path(), runs_);
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(entries(tree_.path(), runs_), rootBefore);
  EXPECT_TRUE(runsEmpty());
}

// With harness-variables on, scripts find the area as MariaDB's harness
// names it; writes below $MYSQLTEST_VARDIR/std_data change the worker's copy,
// never the test root.
TEST_F(FileAreaTest, HarnessVariablesNameTheArea) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  tree_.write("std_data/rows.txt", "1\n");
  const std::string script =
      "--echo $MYSQL_TEST_DIR\n"
      "--disable_query_log\n"
      "eval SELECT @@secure_file_priv IN ('$MYSQLTEST_VARDIR', '$MYSQLTEST_VARDIR/') AS area,\n"
      "  '$MYSQL_TMP_DIR' = CONCAT('$MYSQLTEST_VARDIR', '/tmp') AS tmp,\n"
      "  $MASTER_MYPORT = @@port AS port, '$MASTER_MYSOCK' LIKE '%/sql.sock' AS sock,\n"
      "  @@datadir LIKE '$MYSQLTEST_VARDIR/%' AS datadir;\n"
      "eval SELECT 7 INTO OUTFILE '$MYSQLTEST_VARDIR/tmp/h.txt';\n"
      "--enable_query_log\n"
      "--cat_file $MYSQL_TMP_DIR/h.txt\n"
      "--remove_file $MYSQL_TMP_DIR/h.txt\n"
      "--remove_file $MYSQLTEST_VARDIR/std_data/rows.txt\n"
      "--write_file $MYSQLTEST_VARDIR/std_data/rows.txt\n8\nEOF\n"
      "CREATE TABLE t (a INT);\n"
      "LOAD DATA INFILE '../../std_data/rows.txt' INTO TABLE t;\n"
      "SELECT a FROM t;\n"
      "DROP TABLE t;\n";
  const std::string expected = tree_.path() +
                               "\narea\ttmp\tport\tsock\tdatadir\n1\t1\t1\t1\t1\n7\n"
                               "CREATE TABLE t (a INT);\n"
                               "LOAD DATA INFILE '../../std_data/rows.txt' INTO TABLE t;\n"
                               "SELECT a FROM t;\na\n8\n"
                               "DROP TABLE t;\n";
  addCase("s", "vars", script, expected);
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(testing::readFile(tree_.path() + "/std_data/rows.txt"), "1\n");
  EXPECT_TRUE(runsEmpty());
}

// A failed attempt's area stays for triage without the server-files copies,
// which are the test root's files again.
TEST_F(FileAreaTest, KeptAreasLeaveTheServerFilesOut) {
  tree_.write("std_data/rows.txt", "1\n");
  addCase("", "bad", "echo actual;\n", "expected\n");
  Outcome o = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(o.status, 1);
  std::vector<fs::path> kept;
  for (const auto& run : fs::directory_iterator(runs_))
    for (const auto& e : fs::directory_iterator(run.path()))
      if (e.path().filename().string().starts_with("failed-")) kept.push_back(e.path());
  ASSERT_EQ(kept.size(), 1u) << o.err;
  EXPECT_TRUE(fs::exists(kept[0] / "mysqld.1/console.log"));
  EXPECT_TRUE(fs::is_directory(kept[0] / "mysqld.1/data"));
  EXPECT_FALSE(fs::exists(kept[0] / "std_data"));
}

// A suite that names a server-files folder the test root lacks cannot start
// a server, and says which folder.
TEST_F(FileAreaTest, AMissingServerFilesFolderFailsTheStart) {
  tree_.write("vantrel.yaml", "server-files: [fixtures]\n");
  addCase("", "any", "echo x;\n", "x\n");
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("server files " + tree_.path() + "/fixtures: not a directory"));
}

}  // namespace
}  // namespace vantrel::driver
