// The daily loop end to end: the built vantrel binary against the MariaDB
// stand-in, as a user triaging failures sees it: the whole diff, the kept
// instance, retries under control, patterns, fail-fast, rerunning what
// failed, repeats, and the messages of configuration mistakes.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>

#include "e2e_util.h"
#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::readFile;
using testing::VantrelRun;

// The shared case-run fixture with a state directory of the test's own, so
// that --rerun-failed reads what the test's earlier runs kept.
class DailyLoopTest : public testing::CaseRunTest {
 protected:
  void SetUp() override {
    CaseRunTest::SetUp();
    state_ = tree_.mkdir("state");
  }

  VantrelRun caseRun(const std::vector<std::string>& extra) const {
    VantrelRun run = CaseRunTest::caseRun(extra);
    run.env["XDG_STATE_HOME"] = state_;
    return run;
  }

  // The only directory under runs/ (a failed run's run directory).
  std::string onlyRunDir() const {
    std::vector<std::string> dirs;
    for (const auto& e : std::filesystem::directory_iterator(runs_)) dirs.push_back(e.path());
    EXPECT_EQ(dirs.size(), 1u);
    return dirs.empty() ? "" : dirs[0];
  }

  std::string state_;
};

// The command's standard output.
std::string commandOutput(const std::string& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  char buf[4096];
  size_t n;
  while (p && (n = ::fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
  return out;
}

// A result with a row missing and two later changes: every hunk is shown, as
// diff -u shows them, in the log, the .diff file and the JUnit report, and the
// failed instance's directory stays with its server log.
TEST_F(DailyLoopTest, TheWholeDiffAndTheKeptInstance) {
  std::string script, expected;
  for (int i = 1; i <= 30; ++i) {
    if (i != 4)
      script += "echo line " + std::to_string(i) + (i == 15 || i == 27 ? "x" : "") + ";\n";
    expected += "line " + std::to_string(i) + "\n";
  }
  addCase("s", "rows", script, expected);
  const std::string junit = tree_.path() + "/report.xml";
  Outcome o = testing::runVantrel(caseRun({"--retries", "0", "--junit", junit}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("[RETRY]")));
  const std::string diffFile = tree_.path() + "/rejects/s/rows.diff";
  const std::string reject = tree_.path() + "/rejects/s/rows.reject";
  const std::string result = tree_.path() + "/cases/s/r/rows.result";
  // The file is the whole unified diff, hunk for hunk what diff -u writes.
  const std::string written = readFile(diffFile);
  const std::string reference = commandOutput("diff -u '" + result + "' '" + reject + "'");
  ASSERT_THAT(reference, HasSubstr("@@"));
  EXPECT_EQ(written.substr(written.find("@@")), reference.substr(reference.find("@@")));
  EXPECT_THAT(written, HasSubstr("--- " + result + "\n+++ " + reject + "\n"));
  // The log shows the same hunks.
  EXPECT_THAT(o.err, HasSubstr("@@ -1,7 +1,6 @@\n line 1\n line 2\n line 3\n-line 4\n"));
  EXPECT_THAT(o.err, HasSubstr("-line 15\n+line 15x\n"));
  EXPECT_THAT(o.err, HasSubstr("-line 27\n+line 27x\n"));
  // The instance stays for triage, named in the log and the report.
  const std::string runDir = onlyRunDir();
  const std::string kept = runDir + "/failed-w1-s.rows-attempt1";
  EXPECT_THAT(o.err, HasSubstr("(instance kept: " + kept + ")"));
  EXPECT_TRUE(std::filesystem::exists(kept + "/mysqld.1/console.log"));
  EXPECT_THAT(o.err, HasSubstr("kept for triage: " + runDir + "\n"));
  const std::string xml = readFile(junit);
  EXPECT_THAT(xml, HasSubstr("-line 27\n+line 27x\n"));
  EXPECT_THAT(xml, HasSubstr("diff file: " + diffFile));
  EXPECT_THAT(xml, HasSubstr("instance directory: " + kept));
}

// A long output with many changes: the log stops after 60 lines and points
// at the full diff; the file has everything.
TEST_F(DailyLoopTest, ALongDiffIsCutInTheLogOnly) {
  std::string script, expected;
  for (int i = 1; i <= 200; ++i) {
    script += "echo row " + std::to_string(i) + (i % 10 == 0 ? " changed" : "") + ";\n";
    expected += "row " + std::to_string(i) + "\n";
  }
  addCase("", "long", script, expected);
  Outcome o = testing::runVantrel(caseRun({"--retries=0"}));
  EXPECT_EQ(o.status, 1);
  const std::string diffFile = tree_.path() + "/rejects/long.diff";
  EXPECT_THAT(o.err, ContainsRegex("\n… [0-9]+ more lines; full diff in " + diffFile + "\n"));
  EXPECT_THAT(readFile(diffFile), HasSubstr("+row 200 changed\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("+row 200 changed")));
}

// A server that goes down by itself mid-case: the retry says why, the tail of
// its log is shown, and its directory stays.
TEST_F(DailyLoopTest, ACrashedServerShowsItsLog) {
  const std::string wrapper = tree_.write("dovrix-crashing",
                                          "#!/bin/sh\n"
                                          "'" VANTREL_DOVRIX
                                          "' \"$@\"\n"
                                          "echo 'wrapper: the server went down' >&2\n"
                                          "exit 3\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  addCase("", "down", "SHUTDOWN;\nsleep 1;\nSELECT 1 AS x;\n", "SHUTDOWN;\nSELECT 1 AS x;\nx\n1\n");
  VantrelRun run = caseRun({"--retries", "1"});
  run.args[1] = wrapper;
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("[RETRY] [worker=1 down attempt=1] "));
  // After the error the query got (which one depends on timing).
  EXPECT_THAT(o.err, HasSubstr("; server ended by itself (exit status 3) (instance kept: "));
  EXPECT_THAT(o.err, HasSubstr("server ended by itself (exit status 3); last lines of "));
  EXPECT_THAT(o.err, HasSubstr("wrapper: the server went down"));
  EXPECT_THAT(o.err, HasSubstr("/failed-w1-down-attempt2/mysqld.1/console.log"));

  // A server that shut down cleanly has no exit error, but its log still
  // says what happened.
  o = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("server ended by itself (exit status 0); last lines of "));
  EXPECT_THAT(o.err, ContainsRegex("[Ss]hutdown"));
}

// Patterns, fail-fast, the pasteable failure list, rerunning what failed,
// repeats and options after case names.
TEST_F(DailyLoopTest, PatternsFailFastRerunAndRepeat) {
  addCase("inv", "a_bad", "echo got;\n", "want\n");
  addCase("inv", "b_good", "echo ok;\n", "ok\n");
  addCase("other", "c", "echo c;\n", "c\n");
  addCase("inv", "it's odd", "echo odd;\n", "even\n");

  // The pattern takes the inv cases in discovery order; fail-fast stops
  // after the first failure; -j after a case name is an option.
  Outcome o = testing::runVantrel(caseRun({"inv.*", "-j", "1", "--fail-fast", "--retries=0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 inv.a_bad attempt=1]"));
  EXPECT_THAT(o.err, Not(HasSubstr("inv.b_good attempt")));
  EXPECT_THAT(o.err, Not(HasSubstr("other.c")));
  EXPECT_THAT(o.err, HasSubstr("--fail-fast: 2 cases not run after the first failure\n"));
  EXPECT_THAT(o.err, HasSubstr("FAILS: inv.a_bad\n"));
  EXPECT_THAT(o.err, HasSubstr("not_run=2"));

  // Without fail-fast every failure is listed, quoted for the shell, and
  // the rerun line pastes back to the same cases.
  o = testing::runVantrel(caseRun({"--retries=0", "inv.*", "-j", "2"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("FAILS: inv.a_bad 'inv.it'\\''s odd'\n"));
  EXPECT_THAT(o.err, ContainsRegex("rerun with: vantrel --dovrix=[^ ]+ --run-dir=[^ ]+ "
                                   "--test-root=[^ ]+ --retries=0 --j=2 -- inv.a_bad "
                                   "'inv.it'\\\\''s odd'\n"));
  EXPECT_THAT(o.err, ContainsRegex("\\[SLOWEST\\] [0-9.]+m?s [^\n]+, "));

  // The list the shell makes of the FAILS words selects those cases.
  const std::string listed = commandOutput("'" VANTREL_EXE "' --list-cases --test-root '" +
                                           tree_.path() + "' inv.a_bad 'inv.it'\\''s odd'");
  EXPECT_EQ(listed, "inv.a_bad\ninv.it's odd\n");

  // --rerun-failed runs just those, from the state kept for this root.
  o = testing::runVantrel(caseRun({"--rerun-failed", "--retries=0"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=2 passed=0 failed=2"));
  // Once they pass, nothing is left to rerun.
  addCase("inv", "a_bad", "echo want;\n", "want\n");
  addCase("inv", "it's odd", "echo even;\n", "even\n");
  o = testing::runVantrel(caseRun({"--rerun-failed"}));
  EXPECT_EQ(o.status, 0) << o.err;
  o = testing::runVantrel(caseRun({"--rerun-failed"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.err, "nothing failed in the last run of " + tree_.path() + "\n");

  // Each repeated run is reported; nothing is left behind after a pass.
  for (const auto& e : std::filesystem::directory_iterator(runs_))
    std::filesystem::remove_all(e.path());
  o = testing::runVantrel(caseRun({"other.c", "--repeat", "3", "-j", "2"}));
  EXPECT_EQ(o.status, 0) << o.err;
  for (int run = 1; run <= 3; ++run)
    EXPECT_THAT(o.err, ContainsRegex("\\[PASS\\] \\[worker=[12] other.c run=" +
                                     std::to_string(run) + "/3 attempt=1\\]"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=3"));
  EXPECT_TRUE(std::filesystem::is_empty(runs_));

  // Until a failure: the failing case stops at its first run, the passing
  // one runs every time; every duration is listed on request.
  addCase("hunt", "x_bad", "echo got;\n", "want\n");
  addCase("hunt", "y_good", "echo ok;\n", "ok\n");
  o = testing::runVantrel(
      caseRun({"hunt/", "--repeat", "until-fail:3", "--durations", "0", "-j", "2"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("Running 2 cases (--repeat until-fail:3: up to 6 runs) on 2 "
                               "workers in "));
  EXPECT_THAT(o.err, HasSubstr("[REPEAT] hunt.x_bad failed on its first run\n"));
  EXPECT_THAT(o.err, HasSubstr("[REPEAT] until-fail:3: 2 cases: 1 failed on the first run, 0 on "
                               "a later one, 1 passed every run\n"));
  EXPECT_THAT(o.err, HasSubstr("[DURATIONS] all 4 case runs, slowest first:\n"));
  EXPECT_THAT(o.err, ContainsRegex("\n +[0-9.]+m?s  hunt.y_good \\(run 3/3\\)\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("[RETRY]")));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=4 passed=3 failed=1"));

  // --version needs nothing else.
  VantrelRun version;
  version.args = {"--version"};
  o = testing::runVantrel(version);
  EXPECT_EQ(o.status, 0);
  EXPECT_THAT(o.out, ContainsRegex("^vantrel [0-9]+\\.[0-9]+\\.[0-9]+\n$"));
}

// --strict-retries: a pass after a retry stays visible and fails the run.
TEST_F(DailyLoopTest, StrictRetriesFailAPassAfterRetry) {
  const std::string starts = tree_.path() + "/starts";
  const std::string wrapper = tree_.write(
      "dovrix-wrapper", "#!/bin/sh\necho start >> '" + starts + "'\nif [ \"$(wc -l < '" + starts +
                            "')\" -ge 2 ]; then\n  exec '" VANTREL_DOVRIX
                            "' \"$@\" --parameter max_connections=77\nfi\nexec '" VANTREL_DOVRIX
                            "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  addCase("s", "flaky", "SELECT @@max_connections AS m;\n",
          "SELECT @@max_connections AS m;\nm\n77\n");
  VantrelRun run = caseRun({"--strict-retries"});
  run.args[1] = wrapper;
  // The wrapper keeps its state beside the test root, outside what a
  // confined server may write.
  run.env["VANTREL_LANDLOCK"] = "off";
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, ContainsRegex("\\[RETRY\\] \\[worker=1 s\\.flaky attempt=1\\] elapsed=[^ ]+ "
                                   "reason: mismatch at line 3 "));
  EXPECT_THAT(o.err, HasSubstr("PASSED AFTER RETRY: s.flaky\n"
                               "--strict-retries: a pass after a retry fails the run\n"));
  EXPECT_THAT(o.err, HasSubstr("passed=1 failed=0"));
}

// Configuration mistakes name the value and the fix, with exit status 2,
// before any server starts.
// A case that passes takes its old reject and diff with it; a case that did
// not run keeps its own. Cases are named as the shell completes them.
TEST_F(DailyLoopTest, APassRemovesItsOldReject) {
  addCase("s", "p", "echo a;\n", "b\n");
  addCase("s", "other", "echo a;\n", "b\n");
  Outcome o = testing::runVantrel(caseRun({"--retries", "0", "s"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("FAILS: s.other s.p\n"));
  const std::string rejects = tree_.path() + "/rejects/s/";
  for (const char* file : {"p.reject", "p.diff", "other.reject", "other.diff"})
    ASSERT_TRUE(std::filesystem::exists(rejects + file)) << file;

  tree_.write("cases/s/r/p.result", "a\n");
  o = testing::runVantrel(caseRun({tree_.path() + "/cases/s/t/p.test"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("Running 1 cases on 1 workers in "));
  EXPECT_FALSE(std::filesystem::exists(rejects + "p.reject"));
  EXPECT_FALSE(std::filesystem::exists(rejects + "p.diff"));
  EXPECT_TRUE(std::filesystem::exists(rejects + "other.reject"));
  EXPECT_TRUE(std::filesystem::exists(rejects + "other.diff"));

  o = testing::runVantrel(listRun({"s/", "-k", "oth"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.out, "s.other\n");
}

TEST_F(DailyLoopTest, ConfigurationMistakesSayWhatToDo) {
  addCase("inv", "tables", "echo t;\n", "t\n");
  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"-j", "0"}, "-j 0: the number of workers must be at least 1, such as -j 4\n"},
      {{"--case-timeout", "10"},
       "invalid value \"10\" for flag --case-timeout: a duration needs a unit, such as 10s or "
       "10m\n"},
      {{"-j", "010"},
       "invalid value \"010\" for flag -j: leading zeros are not allowed, write 10\n"},
      {{"inv.tabels"},
       "no case \"inv.tabels\": " + tree_.path() +
           "/cases/inv/t/tabels.test does not exist (did you mean inv.tables? vantrel --list-cases "
           "lists every case)\n"},
      {{"--junit", tree_.path() + "/nowhere/report.xml"},
       "--junit " + tree_.path() + "/nowhere/report.xml: no such directory " + tree_.path() +
           "/nowhere; create it first\n"},
      {{"--test-root", tree_.path() + "/cases"},
       "--test-root " + tree_.path() + "/cases: no cases directory " + tree_.path() +
           "/cases/cases (name the directory that holds cases/)\n"},
      {{"--bogus"}, "flag provided but not defined: --bogus\nvantrel --help lists the options\n"},
      {{"--run-dir", tree_.path() + "/nowhere"},
       "--run-dir \"" + tree_.path() + "/nowhere\": no such directory; create it first (mkdir -p " +
           tree_.path() + "/nowhere) or name an existing one\n"},
  };
  for (const auto& c : cases) {
    Outcome o = testing::runVantrel(caseRun(c.extra));
    EXPECT_EQ(o.status, 2) << c.message;
    EXPECT_THAT(o.err, ::testing::StartsWith(c.message));
  }
  EXPECT_TRUE(std::filesystem::is_empty(runs_));
}

}  // namespace
}  // namespace vantrel::driver
