// The client tools end to end: with harness variables on, $MYSQL,
// $MYSQL_DUMP and $MYSQL_TEST reach the case's own instance from a confined
// step, and a tool the adapter does not name skips the case instead of
// running something else.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "e2e_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

using ClientToolsTest = testing::CaseRunTest;

TEST_F(ClientToolsTest, ToolsReachTheCasesInstance) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  const std::string script =
      "CREATE TABLE t (a INT);\n"
      "INSERT INTO t VALUES (1);\n"
      "--exec $MYSQL test -e \"SELECT a FROM t\"\n"
      "--exec $MYSQL_DUMP --compact --no-create-info test t\n"
      "--write_file $MYSQL_TMP_DIR/inner.test\n"
      "SELECT COUNT(*) AS n FROM t;\n"
      "EOF\n"
      "--exec $MYSQL_TEST < $MYSQL_TMP_DIR/inner.test\n"
      "--perl\n"
      "print \"vardir set\\n\" if -d $ENV{MYSQLTEST_VARDIR};\n"
      "EOF\n"
      "--error 1\n"
      "--exec $MYSQL test -e \"SELECT * FROM missing\" 2>/dev/null\n"
      // Steps are confined: the tools write in the worker's area, never in
      // the test root, and the suite's directory is where its cases lie.
      "--exec $MYSQL_DUMP --compact --no-create-info test t > $MYSQL_TMP_DIR/dump.sql\n"
      "--exec grep -c INSERT $MYSQL_TMP_DIR/dump.sql\n"
      "--error 1,2\n"
      "--exec echo x > $MYSQL_TEST_DIR/written.txt\n"
      "--exec ls $MTR_SUITE_DIR/t\n"
      "DROP TABLE t;\n";
  const std::string expected =
      "CREATE TABLE t (a INT);\n"
      "INSERT INTO t VALUES (1);\n"
      "a\n1\n"
      // The dump as Debian's MariaDB 10.11 writes it.
      "/*M!999999\\- enable the sandbox mode */ \n"
      "INSERT INTO `t` VALUES\n(1);\n"
      "SELECT COUNT(*) AS n FROM t;\nn\n1\n"
      "vardir set\n"
      "1\n"
      "tools.test\n"
      "DROP TABLE t;\n";
  addCase("s", "tools", script, expected);
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_FALSE(std::filesystem::exists(tree_.path() + "/written.txt"));
}

TEST_F(ClientToolsTest, ASecondServerIsNeverStarted) {
  tree_.write("vantrel.yaml", "harness-variables: true\n");
  addCase("s", "mysqld", "--exec $MYSQLD --datadir=x\n", "");
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("needs $MYSQLD, which this server's adapter does not provide"));
}

TEST(ScriptMode, RefusesWhatItCannotRun) {
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"--script", "x.test"}, "--script needs one running server: --server HOST:PORT\n"},
      {{"--script", "", "--server", "127.0.0.1:1"},
       "--script needs a file name, or - for standard input\n"},
      {{"--result", "out", "--query", "SELECT 1"}, "--result applies to --script\n"},
      // The TLS options are checked as for a run, not dropped.
      {{"--script", "x.test", "--server", "127.0.0.1:1", "--ssl-ca", "/no/such.pem"},
       "--ssl-ca \"/no/such.pem\": no such file or directory\n"},
  };
  for (const auto& c : cases) {
    testing::VantrelRun run;
    run.args = c.args;
    Outcome o = testing::runVantrel(run);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err, c.err);
  }
}

}  // namespace
}  // namespace vantrel::driver
