// The shell and perl steps through the interpreter: output into the result
// with the pending replacements, exit statuses against expected errors, the
// environment and directory they run in, and the skip for a missing tool.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/confinement.h"
#include "base/file_read.h"
#include "base/temp_dirs.h"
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
  for (const std::string script :
       {"--exec $MYSQL_DUMP --compact test t1\n", "--exec $MARIA_CHK -dv $MYSQLD_DATADIR/test/t1\n",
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

// A step and everything it starts write only in the case directory and the
// server's area; a write elsewhere fails and leaves nothing there, from the
// shell, a program it starts, and perl alike.
TEST_F(ShellSteps, StepsWriteOnlyInTheCaseDirectoryAndTheServersArea) {
  if (base::landlockAbi() == 0) GTEST_FAIL() << "this kernel offers no Landlock";
  auto made = base::makeTempDir(std::filesystem::temp_directory_path().string(), "steps-");
  ASSERT_TRUE(made) << made.error().text();
  const std::string area = *made + "/area";
  const std::string elsewhere = *made + "/elsewhere";
  std::filesystem::create_directories(area);
  std::filesystem::create_directories(elsewhere);
  r.in.files.area.root = area;
  r.in.vars.put("area", area);
  r.in.vars.put("elsewhere", elsewhere);
  auto st = r.run(
      "--exec echo in-area > $area/a.txt; echo in-case > case.txt; cat $area/a.txt case.txt\n"
      "--error 1,2\n"
      "--exec echo out > $elsewhere/x.txt\n"
      "--error 1\n"
      "--exec sh -c 'touch $elsewhere/y.txt' 2>/dev/null\n"
      "--error 7\n"
      "--perl\n"
      "open(my $f, '>', \"$ENV{elsewhere}/z.txt\") or exit 7;\n"
      "EOF\n"
      "--echo done\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "in-area\nin-case\ndone\n");
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
  std::filesystem::remove_all(*made);
}

// Whether `pid` has ended: gone, or a zombie until its parent reaps it.
bool processEnded(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    const auto stat = base::readRegularFile("/proc/" + std::to_string(pid) + "/stat");
    if (!stat || stat->find(") Z") != std::string::npos) return true;
    ::usleep(50'000);
  }
  return false;
}

// A job a shell step leaves running goes on after the step, which returns
// with the output written by then; dropping the case's jobs ends them.
TEST_F(ShellSteps, ABackgroundJobOutlivesItsStepButNotTheCase) {
  auto st = r.run("--exec echo before; sleep 60 & echo $! > job.pid\n--echo after\n");
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(r.output(), "before\nafter\n");
  ASSERT_EQ(r.in.backgroundJobs.size(), 1u);
  const pid_t job = std::stoi(base::readRegularFile(r.root() + "/job.pid").value());
  EXPECT_EQ(::kill(job, 0), 0) << "the job ended with its step";
  r.in.backgroundJobs.clear();
  EXPECT_TRUE(processEnded(job));
  // A step whose jobs all ended with it keeps nothing.
  ASSERT_TRUE(r.run("--exec true & wait\n"));
  EXPECT_TRUE(r.in.backgroundJobs.empty());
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
