// The shell and perl steps through the interpreter: output into the result
// with the pending replacements, exit statuses against expected errors, the
// environment and directory they run in, and the skip for a missing tool.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/file_read.h"
#include "casescript/interpreter/shell_environment.h"
#include "casescript/script/script_errors.h"
#include "script_runner.h"

namespace vantrel::casescript {
namespace {

using testing::ScriptRunner;

// A script runner whose test root is also the case directory, with a step log.
struct ShellRunner {
  ShellRunner() {
    r.in.files.dir = r.root();
    r.in.stepLog.reset(::open(stepLog().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0600));
  }
  std::string stepLog() const { return r.root() + "/steps.log"; }
  ScriptRunner r;
};

class ShellSteps : public ::testing::Test, public ShellRunner {};

TEST_F(ShellSteps, ExecOutputGoesThroughThePendingFormat) {
  auto st = r.run(
      "let $word= hello;\n"
      "--exec echo $word world\n"
      "--replace_result world WORLD\n"
      "--exec echo $word world\n"
      "--replace_regex /l+/L/ /^b.*/B/\n"
      "exec printf 'b\\nhello\\n';\n"
      "--sorted_result\n"
      "--exec printf 'b\\na\\n'\n"
      "--disable_result_log\n"
      "--exec echo hidden\n"
      "--enable_result_log\n"
      "--execw printf 'no line end'\n"
      "--echo done\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "hello world\nhello WORLD\nBheLo\na\nb\nno line enddone\n");
}

TEST_F(ShellSteps, StepsSeeTheCaseDirectoryAndTheScriptVariables) {
  auto st = r.run(
      "let MYSQLD_DATADIR= /data/dir;\n"
      "let $bugdir= /bug;\n"
      "let $path= /not/the/path;\n"
      "--exec pwd; printenv MYSQLD_DATADIR mysqld_datadir bugdir BUGDIR HOME PATH\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), r.root() + "\n/data/dir\n/data/dir\n/bug\n/bug\n" + r.root() + "\n" +
                            std::getenv("PATH") + "\n");
}

TEST_F(ShellSteps, ExitStatusMeetsTheExpectedErrors) {
  struct Case {
    std::string script;
    std::string error;  // empty: the script passes
  };
  const Case cases[] = {
      {"--error 1\n--exec exit 1\n", ""},
      {"--error 0,1\n--exec true\n", ""},
      {"--error 1\n--exec exit 2\n",
       "t.test:2: exec \"exit 2\": expected error 1, got exit status 2"},
      {"--error 1\n--exec true\n", "t.test:2: exec \"true\": expected error 1, got exit status 0"},
      {"--exec exit 3\n--echo not reached\n", "t.test:1: exec \"exit 3\": exit status 3"},
      {"--system exit 4\n", "t.test:1: system \"exit 4\": exit status 4"},
      {"--disable_abort_on_error\n--exec exit 3\n--echo reached\n", ""},
      {"--exec\n", "t.test:1: exec requires a command"},
  };
  for (const Case& c : cases) {
    ShellRunner fresh;
    auto st = fresh.r.run(c.script);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.script << st.error().text();
    } else {
      ASSERT_FALSE(st) << c.script;
      EXPECT_EQ(st.error().text(), c.error) << c.script;
    }
  }
}

TEST_F(ShellSteps, SystemOutputAndStandardErrorGoToTheStepLog) {
  auto st = r.run("--system echo to-log\n--exec echo to-result; echo err >&2\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "to-result\n");
  EXPECT_EQ(base::readRegularFile(stepLog()).value(), "to-log\nerr\n");
}

TEST_F(ShellSteps, PerlBlocksRunTheirBodyUpToTheTerminatorLine) {
  auto st = r.run(
      "let $datadir= /dd;\n"
      "--perl\n"
      "print \"dir $ENV{datadir} $ENV{DATADIR}\\n\";\n"
      "print \"EOF inside a line is not the end\\n\";\n"
      "EOF\n"
      "--replace_result 42 forty-two\n"
      "perl END_OF_PERL;\n"
      "  print \"42\\n\";\n"
      "  END_OF_PERL  \n"
      "--error 5\n"
      "--perl\n"
      "exit 5;\n"
      "EOF\n"
      "--echo after\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "dir /dd /dd\nEOF inside a line is not the end\nforty-two\nafter\n");
}

TEST_F(ShellSteps, PerlBlockWithoutItsTerminatorIsAScriptError) {
  auto st = r.run("--echo a\n--perl STOP\nprint 1;\nEOF\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "t.test:2: missing perl delimiter \"STOP\"");
  EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
}

TEST_F(ShellSteps, AMissingClientToolSkipsTheCase) {
  for (const std::string script : {"--exec $MYSQL_DUMP --compact test t1\n",
                                   "--perl\nsystem(\"$ENV{'MYSQL'} -e 'select 1'\");\nEOF\n"}) {
    ShellRunner fresh;
    auto st = fresh.r.run(script);
    ASSERT_FALSE(st) << script;
    ASSERT_NE(st.error().find<SkipError>(), nullptr) << st.error().text();
    EXPECT_NE(st.error().text().find("which this server's adapter does not provide"),
              std::string::npos);
  }
  // A perl variable of a tool's name is no tool.
  ShellRunner perl;
  auto own = perl.r.run("--perl\nmy $mysql = 'x'; print \"$mysql\\n\";\nEOF\n");
  ASSERT_TRUE(own) << own.error().text();
  EXPECT_EQ(perl.r.output(), "x\n");
  // A defined tool runs; a longer name that begins like one is no tool.
  r.in.vars.put("mysql", "echo client");
  auto st = r.run("--exec $MYSQL test -e 'x'; echo $MYSQL_TEST_DIR.\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "client test -e x\n.\n");
}

TEST(StepEnvironment, ScriptVariablesNeverReplaceTheRunnersSettings) {
  const auto env = stepEnvironment({{"path", "/evil"},
                                    {"home", "/evil"},
                                    {"ld_preload", "x.so"},
                                    {"bad-name", "x"},
                                    {"big", std::string(kMaxExportedValue + 1, 'x')},
                                    {"mixed_Case", "v"}},
                                   "/case");
  auto value = [&](const std::string& name) -> std::string {
    for (const std::string& e : env)
      if (e.rfind(name + "=", 0) == 0) return e.substr(name.size() + 1);
    return "<none>";
  };
  EXPECT_NE(value("PATH"), "/evil");
  EXPECT_EQ(value("path"), "/evil");
  EXPECT_EQ(value("HOME"), "/case");
  EXPECT_EQ(value("TMPDIR"), "/case");
  EXPECT_EQ(value("LD_PRELOAD"), "<none>");
  EXPECT_EQ(value("bad-name"), "<none>");
  EXPECT_EQ(value("BIG"), "<none>");
  EXPECT_EQ(value("MIXED_CASE"), "v");
  EXPECT_EQ(value("mixed_case"), "v");
}

}  // namespace
}  // namespace vantrel::casescript
