// Per-case server options, disabled cases and requirement rules end to end:
// the built vantrel binary against the MariaDB stand-in for dovrix.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;

class CaseOptionsTest : public testing::CaseRunTest {
 protected:
  // A case that prints one server variable, with the value it must show.
  void addVariableCase(const std::string& name, const std::string& variable,
                       const std::string& value) {
    const std::string query = "SELECT @@" + variable + ";";
    addCase("s", name, query + "\n", query + "\n@@" + variable + "\n" + value + "\n");
  }
};

// The case with options sees them; the next case with the same options runs
// on the same instance (taken ahead of the one without), and the case without
// options gets a new instance with the server's default.
TEST_F(CaseOptionsTest, OptionsApplyAndEqualSetsShareAnInstance) {
  addVariableCase("a", "max_connections", "77");
  addVariableCase("b", "max_connections", "151");
  addVariableCase("c", "max_connections", "77");
  // Both spellings of the option file, comments, and a later option winning.
  tree_.write("cases/s/t/a.opt", "# a comment\n--max-connections=70 --max_connections=77\n");
  tree_.write("cases/s/t/c-master.opt", "--max_connections='77'\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  const size_t a = o.err.find("[PASS] [worker=1 s.a attempt=1]");
  const size_t c = o.err.find("[PASS] [worker=1 s.c attempt=1]");
  const size_t b = o.err.find("[PASS] [worker=1 s.b attempt=1]");
  ASSERT_NE(b, std::string::npos);
  EXPECT_LT(a, c);
  EXPECT_LT(c, b);
  EXPECT_THAT(o.err, ContainsRegex("\\[SUMMARY\\] total=3 passed=3 [^\n]* starts=2\n"));
  EXPECT_TRUE(runsEmpty());
}

// An include's .opt applies to the cases that source it, with the worker's
// directories in place of the variables the option names.
TEST_F(CaseOptionsTest, IncludeOptionsApplyWithVariables) {
  tree_.write("include/have_quotes.inc", "--echo quotes on\n");
  tree_.write("include/have_quotes.opt",
              "--sql-mode=ANSI_QUOTES --general-log-file=$MYSQL_TMP_DIR/general.log\n");
  tree_.write("cases/s/r/q.result",
              "quotes on\nSELECT @@global.sql_mode;\n@@global.sql_mode\nANSI_QUOTES\n"
              "SELECT @@general_log_file LIKE '%/worker-1/tmp/general.log';\n"
              "@@general_log_file LIKE '%/worker-1/tmp/general.log'\n1\n");
  tree_.write("cases/s/t/q.test",
              "--source include/have_quotes.inc\nSELECT @@global.sql_mode;\n"
              "SELECT @@general_log_file LIKE '%/worker-1/tmp/general.log';\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.q attempt=1]"));
}

// An option that names a variable vantrel does not have skips the case and
// names it; a start refused by the server fails that case only.
TEST_F(CaseOptionsTest, UnknownVariableSkipsAndARefusedStartFailsTheCase) {
  addVariableCase("plugin", "max_connections", "151");
  tree_.write("cases/s/t/plugin.opt", "--plugin-load-add=$HA_EXAMPLE_SO\n");
  addVariableCase("refused", "max_connections", "151");
  tree_.write("cases/s/t/refused.opt", "--no-such-server-option-anywhere\n");
  addVariableCase("plain", "max_connections", "151");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err,
              HasSubstr("[SKIP] [worker=1 s.plugin attempt=1] option "
                        "--plugin-load-add=$HA_EXAMPLE_SO: unknown variable $HA_EXAMPLE_SO"));
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.refused attempt=1] instance start with the "
                               "case's server options failed: "));
  EXPECT_THAT(o.err, HasSubstr("no-such-server-option-anywhere"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.plain attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=1 failed=1 skipped=1 interrupted=0 "
                               "not_run=0 startup_errors=0 retried=0 recovered=0"));
}

TEST_F(CaseOptionsTest, DisabledCasesSkipWithTheirReasonUnlessRunDisabled) {
  addCase("s", "broken", "--echo ran\n", "ran\n");
  addCase("s", "flaky", "--echo ran\n", "ran\n");
  addCase("s", "fine", "--echo ran\n", "ran\n");
  tree_.write("cases/s/disabled.def",
              "# the cases below are off\n\nbroken : MDEV-1 crashes the server\n");
  tree_.write("vantrel.yaml", "disabled:\n  s.flaky: fails one run in ten\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(
      o.err, HasSubstr("[SKIP] [worker=1 s.broken attempt=1] disabled: MDEV-1 crashes the server"));
  EXPECT_THAT(o.err,
              HasSubstr("[SKIP] [worker=1 s.flaky attempt=1] disabled: fails one run in ten"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=1 failed=0 skipped=2 "));

  o = testing::runVantrel(caseRun({"-j", "1", "--run-disabled"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=3 failed=0 skipped=0 "));
}

TEST_F(CaseOptionsTest, RequirementRulesSkipOrLetTheIncludeRun) {
  tree_.write("include/have_debug.inc", "");
  tree_.write("include/have_latin1.inc", "--echo latin1 here\n");
  tree_.write("vantrel.yaml",
              "requirements:\n"
              "  - include: include/have_debug.inc\n"
              "    query: SELECT version() LIKE '%debug%'\n"
              "    skip: needs a debug build\n"
              "  - include: include/have_latin1.inc\n"
              "    query: SELECT @@character_set_server = 'latin1'\n"
              "    skip: needs latin1\n");
  addCase("s", "debug", "--echo before\n--source include/have_debug.inc\n--echo after\n",
          "before\nafter\n");
  addCase("s", "latin1", "--source include/have_latin1.inc\n--echo after\n",
          "latin1 here\nafter\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[SKIP] [worker=1 s.debug attempt=1] needs a debug build"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.latin1 attempt=1]"));
}

// Optional engines off unless a case's options turn them on: InnoDB is off
// for every case by the suite's default options, and on for a case whose
// include's option file names it.
TEST_F(CaseOptionsTest, CaseDefaultOptionsGiveWayToTheCaseOwn) {
  tree_.write("vantrel.yaml",
              "parameters: [default_storage_engine=MyISAM]\n"
              "case-default-options: ['--loose-skip-innodb']\n");
  tree_.write("include/have_innodb.inc", "");
  tree_.write("include/have_innodb.opt", "--loose-innodb\n");
  const std::string query =
      "SELECT COUNT(*) FROM information_schema.engines WHERE engine = 'InnoDB' AND support IN "
      "('YES', 'DEFAULT');";
  addCase("s", "without", query + "\n", query + "\nCOUNT(*)\n0\n");
  addCase("s", "with", "--source include/have_innodb.inc\n" + query + "\n",
          query + "\nCOUNT(*)\n1\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=2 passed=2 "));
  EXPECT_THAT(o.err, HasSubstr(" starts=2\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("startup_errors=1")));
}

}  // namespace
}  // namespace vantrel::driver
