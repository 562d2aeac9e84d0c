// Case mode end to end: the built vantrel binary runs small test roots
// against the MariaDB stand-in for dovrix, and the tests check what a user
// sees: log lines, the table, reject files, the summary and the exit status.
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/text.h"
#include "e2e_util.h"

namespace vantrel::driver {
namespace {

using testing::readFile;

using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using ::testing::StartsWith;
using testing::TempTree;
using testing::VantrelRun;

using CaseModeTest = testing::CaseRunTest;

TEST_F(CaseModeTest, PassMismatchScriptErrorAndSkip) {
  addCase("s", "pass", "echo hello;\nlet $x = 1;\nif ($x) {\n  echo one;\n}\n", "hello\none\n");
  addCase("s", "mismatch", "echo actual;\n", "expected\n");
  addCase("s", "broken", "sleep abc;\n", "");
  addCase("s", "skipped", "skip not today;\n", "");
  Outcome o = testing::runVantrel(caseRun({"-j", "2"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.out, "");
  const std::string root = tree_.path();
  EXPECT_THAT(o.err, StartsWith("run directory: " + runs_ + "/vantrel-"));
  EXPECT_THAT(o.err, ContainsRegex("\\[PASS\\] \\[worker=[12] s\\.pass attempt=1\\]\n"));
  EXPECT_THAT(o.err,
              ContainsRegex("\\[SKIP\\] \\[worker=[12] s\\.skipped attempt=1\\] not today\n"));
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=[12] s\\.broken attempt=1\\] .*invalid "
                                   "sleep duration \"abc\"\n"));
  // A script error is not retried.
  EXPECT_THAT(o.err, Not(HasSubstr("s.broken attempt=2")));
  EXPECT_THAT(o.err, ContainsRegex("\\[RETRY\\] \\[worker=[12] s\\.mismatch attempt=1\\] "
                                   "elapsed=[0-9.]+(ms|s|µs) reason: mismatch at line 1 "
                                   "\\(instance kept: " +
                                   runs_ + "/vantrel-[^/]+/failed-w[12]-s.mismatch-attempt1\\)\n"));
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=[12] s\\.mismatch attempt=2\\] "
                                   "\\(instance kept: [^)]*attempt2\\)\n"));
  EXPECT_THAT(o.err, HasSubstr("\n--- " + root + "/cases/s/r/mismatch.result\n+++ " + root +
                               "/rejects/s/mismatch.reject\n@@ -1 +1 @@\n-expected\n+actual\n"));
  EXPECT_THAT(o.err, HasSubstr("\nFAILS: s.broken s.mismatch\n"));
  EXPECT_THAT(o.err, ContainsRegex("\n\\[SUMMARY\\] total=4 passed=1 failed=2 skipped=1 "
                                   "interrupted=0 not_run=0 startup_errors=0 retried=1 "
                                   "recovered=0 elapsed=[0-9.hms]+ starts=3\nkept for triage: " +
                                   runs_ + "/vantrel-[^/]+\n$"));
  EXPECT_THAT(o.err, Not(HasSubstr("vantrel: ")));
  // The reject holds the produced output byte for byte, privately.
  EXPECT_EQ(readFile(root + "/rejects/s/mismatch.reject"), "actual\n");
  struct stat st;
  ASSERT_EQ(::stat((root + "/rejects/s").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Only cases failed: the run directory stays for inspection.
  EXPECT_FALSE(runsEmpty());
}

// A case that fails on its first instance and passes on the rebuilt one: a
// wrapper dovrix gives the second server it starts another setting, which the
// case reads.
TEST_F(CaseModeTest, RecoversOnTheRebuiltInstance) {
  const std::string starts = tree_.path() + "/starts";
  const std::string wrapper = tree_.write("dovrix-wrapper",
                                          "#!/bin/sh\n"
                                          "echo start >> '" +
                                              starts +
                                              "'\n"
                                              "if [ \"$(wc -l < '" +
                                              starts +
                                              "')\" -ge 2 ]; then\n"
                                              "  exec '" VANTREL_DOVRIX
                                              "' \"$@\" --parameter max_connections=77\n"
                                              "fi\n"
                                              "exec '" VANTREL_DOVRIX "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  addCase("s", "flaky", "SELECT @@max_connections AS m;\n",
          "SELECT @@max_connections AS m;\nm\n77\n");
  VantrelRun run = caseRun({});
  run.args[1] = wrapper;
  // The wrapper keeps its state beside the test root, outside what a
  // confined server may write.
  run.env["VANTREL_LANDLOCK"] = "off";
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, ContainsRegex("\\[RETRY\\] \\[worker=1 s\\.flaky attempt=1\\] "));
  EXPECT_THAT(o.err, HasSubstr("[PASS AFTER RETRY] [worker=1 s.flaky attempt=2]\n"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=1 passed=1 failed=0 skipped=0 interrupted=0 "
                               "not_run=0 startup_errors=0 retried=1 recovered=1 "));
  // The failed first attempt's reject goes with the pass.
  EXPECT_FALSE(std::filesystem::exists(tree_.path() + "/rejects/s/flaky.reject"));
}

TEST_F(CaseModeTest, APassingRunWithInitFilesRemovesItsRunDirectory) {
  addCase("", "x", "echo ok;\n", "ok\n");
  tree_.write("init/one.sql", "SET @a = 1;\n");
  tree_.write("vantrel.yaml", "init-files: [init/one.sql]\n");
  Outcome o = testing::runVantrel(caseRun({}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 x attempt=1]\n"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=1 passed=1 failed=0 skipped=0"));
  EXPECT_TRUE(runsEmpty());

  // A missing init file is found before any server starts.
  o = testing::runVantrel(caseRun({"--init-files", "init/missing.sql"}));
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "init file \"" + tree_.path() +
                       "/init/missing.sql\": no such file or directory; fix init-files in "
                       "vantrel.yaml or --init-files (paths are relative to the test root)\n");
  EXPECT_TRUE(runsEmpty());
  // An init file that the server refuses still fails the start: a startup
  // error, the case not run.
  tree_.write("init/bad.sql", "THIS IS NOT SQL;\n");
  o = testing::runVantrel(caseRun({"--init-files", "init/bad.sql"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("not_run=1 startup_errors=1"));
  EXPECT_THAT(o.err, ContainsRegex("vantrel: worker 1 start " + runs_ +
                                   "/vantrel-[^/]+/worker-1: .*bad\\.sql"));
}

TEST_F(CaseModeTest, AnAttemptEndsAtTheCaseTimeout) {
  addCase("", "slow", "sleep 30;\n", "");
  Outcome o = testing::runVantrel(caseRun({"--case-timeout", "1s"}));
  EXPECT_EQ(o.status, 1);
  // The attempt ends at its deadline, by vantrel's own measure, long before
  // the sleep would (with room for a loaded machine).
  std::smatch retry;
  ASSERT_TRUE(std::regex_search(
      o.err, retry, std::regex("\\[RETRY\\] \\[worker=1 slow attempt=1\\] elapsed=(\\S+) ")))
      << o.err;
  auto elapsed = base::parseDuration(retry[1].str());
  ASSERT_TRUE(elapsed) << retry[1];
  EXPECT_GE(*elapsed, std::chrono::seconds(1));
  EXPECT_LT(*elapsed, std::chrono::seconds(10));
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=1 slow attempt=2\\] .*slow.test:1: timed "
                                   "out after 1s \\(--case-timeout; raise it if the case needs "
                                   "longer\\) \\(instance kept: "));
  EXPECT_THAT(o.err, Not(HasSubstr("context deadline exceeded")));
  EXPECT_THAT(o.err, HasSubstr("failed=1 skipped=0 interrupted=0 not_run=0 startup_errors=0 "
                               "retried=1 recovered=0"));
}

TEST_F(CaseModeTest, ARefusedParameterFailsEveryWorkerStart) {
  addCase("s", "a", "echo a;\n", "a\n");
  addCase("s", "b", "echo b;\n", "b\n");
  addCase("s", "c", "echo c;\n", "c\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "2", "--parameter", "bad value"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=0 failed=0 skipped=0 interrupted=0 "
                               "not_run=3 startup_errors=2 retried=0 recovered=0"));
  const std::string refused = "invalid dovrix parameter \"bad value\", expected name=value";
  EXPECT_THAT(o.err, ContainsRegex("\nvantrel: worker [12] start [^\n]*/worker-[12]: " + refused +
                                   "\nworker [12] start [^\n]*/worker-[12]: " + refused +
                                   " \\(run directory " + runs_ + "/vantrel-[^)]+\\)\n$"));
}

// Quick cases at -j 8: the first instance runs them all, and the instances
// that other workers began to start meanwhile are stopped and removed. The
// wrapper holds every start but the first, so that they are still under way
// when the queue drains (on a machine with cores enough to start more than
// one instance at first).
TEST_F(CaseModeTest, QuickCasesOnManyWorkersLeaveNothingBehind) {
  for (int i = 0; i < 12; ++i) addCase("s", "c" + std::to_string(i), "echo ok;\n", "ok\n");
  const std::string wrapper = tree_.write("dovrix-wrapper",
                                          "#!/bin/sh\n"
                                          "if ! mkdir '" +
                                              tree_.path() +
                                              "/first' 2>/dev/null; then\n"
                                              "  sleep 30\n"
                                              "fi\n"
                                              "exec '" VANTREL_DOVRIX "' \"$@\"\n");
  ASSERT_EQ(::chmod(wrapper.c_str(), 0755), 0);
  VantrelRun run = caseRun({"-j", "8"});
  run.args[1] = wrapper;
  // The wrapper keeps its state beside the test root, outside what a
  // confined server may write.
  run.env["VANTREL_LANDLOCK"] = "off";
  Outcome o = testing::runVantrel(run);
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=12 passed=12 failed=0 skipped=0 interrupted=0 "
                               "not_run=0 startup_errors=0 "));
  EXPECT_TRUE(runsEmpty());
}

TEST_F(CaseModeTest, InterruptionStopsTheRunAndItsServers) {
  for (const char* name : {"a", "b", "c"}) addCase("s", name, "sleep 120;\n", "");
  VantrelRun run = caseRun({"-j", "2"});
  bool sent = false;
  run.onError = [&](pid_t pid, const std::string& err) {
    // Both workers have an attempt under way.
    size_t runs = 0;
    for (size_t at = err.find("[RUN]"); at != std::string::npos; at = err.find("[RUN]", at + 1))
      ++runs;
    if (!sent && runs == 2) {
      sent = true;
      ::kill(pid, SIGINT);
    }
  };
  Outcome o = testing::runVantrel(run);
  ASSERT_TRUE(sent) << o.err;
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("interrupted=2 not_run=1 startup_errors=0"));
  EXPECT_THAT(o.err, ContainsRegex("\nvantrel: interrupted \\(run directory [^)]+\\)\n$"));
}

TEST_F(CaseModeTest, TheTableOnATerminal) {
  addCase("s", "pass", "echo hello;\n", "hello\n");
  addCase("s", "skipped", "skip later;\n", "");
  for (bool color : {true, false}) {
    SCOPED_TRACE(color);
    int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY | O_CLOEXEC);
    ASSERT_GE(slave, 0);
    VantrelRun run = caseRun({});
    run.stderrFd = slave;
    run.stderrReadFd = master;
    run.env["TERM"] = "xterm";
    run.env["NO_COLOR"] = std::nullopt;
    if (!color) run.env["NO_COLOR"] = "";
    Outcome o = testing::runVantrel(run);
    ::close(master);
    EXPECT_EQ(o.status, 0) << o.err;
    // The terminal turns line feeds into CR LF.
    const std::string pass = color ? "\x1b[1;92mPASS       \x1b[0m" : "PASS       ";
    const std::string skip = color ? "\x1b[1;93mSKIP       \x1b[0m" : "SKIP       ";
    EXPECT_THAT(o.err, HasSubstr("Running 2 cases on 1 workers in "));
    EXPECT_THAT(o.err, HasSubstr("[1/2]     " + pass + "  w1      1/2    "));
    EXPECT_THAT(o.err, HasSubstr("[2/2]     " + skip + "  w1      1/2    "));
    EXPECT_THAT(o.err, HasSubstr("\r\n" + std::string(51, ' ') + "later\r\n"));
    EXPECT_THAT(o.err, Not(HasSubstr("[PASS]")));
    EXPECT_EQ(o.err.find('\x1b') != std::string::npos, color);
  }
}

TEST_F(CaseModeTest, ClosedAndFullOutputsAreFailedRuns) {
  addCase("", "x", "echo ok;\n", "ok\n");
  // vantrel --list-cases | head -0: the reader is gone before the write.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  VantrelRun run;
  run.args = {"--list-cases", "--test-root", tree_.path()};
  run.stdoutFd = fds[1];
  Outcome o = testing::runVantrel(run);
  ::close(fds[1]);
  EXPECT_EQ(o.signal, 0) << "killed by a signal";
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "vantrel: write standard output: broken pipe\n");

  int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(full, 0);
  run.stdoutFd = full;
  o = testing::runVantrel(run);
  ::close(full);
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "vantrel: write standard output: no space left on device\n");
}

}  // namespace
}  // namespace vantrel::driver
