// Hostile cases end to end: the built vantrel binary against the MariaDB
// stand-in, with cases that flood rows, grow texts without bound, carry
// terminal sequences in their names or find a planted link where rejects go.
// None of them may hang the run, take the process down or reach the
// terminal raw; every other case's result and the summary must still come.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "e2e_util.h"
#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::VantrelRun;
using Clock = std::chrono::steady_clock;

class RobustnessTest : public testing::CaseRunTest {};

constexpr long kOneGiBInKb = 1024 * 1024;

// Rows without end: a hundred gigabytes of them.
constexpr std::string_view kFlood = "SELECT REPEAT('x', 1000) AS v FROM seq_1_to_100000000;\n";

TEST_F(RobustnessTest, CasesThatOutgrowTheBudgetFailAloneAndTheRunReportsEverything) {
  addCase("s", "ok", "echo fine;\n", "fine\n");
  addCase("s", "let", "let $x = 0123456789;\nwhile (1) {\n  let $x = $x$x;\n}\n", "");
  addCase("s", "regex",
          "--replace_regex /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ "
          "/(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/ /(?:)/xy/\n"
          "SELECT REPEAT('a', 1000) AS v;\n",
          "");
  addCase("s", "rows", std::string(kFlood), "");
  tree_.write("vantrel.yaml", "memory-budget: 4MiB\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "2", "--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_EQ(o.signal, 0);
  const std::string budget =
      "exceeds the case memory budget of 4 MiB (memory-budget in vantrel.yaml)";
  EXPECT_THAT(o.err, ContainsRegex("\\[PASS\\] \\[worker=[12] s\\.ok attempt=1\\]"));
  EXPECT_THAT(o.err, HasSubstr("let.test:3: the value of $x " + budget));
  EXPECT_THAT(o.err, HasSubstr("regex.test:2: replace_regex: the text rewritten by pattern "
                               "\"(?:)\" " +
                               budget));
  EXPECT_THAT(o.err,
              HasSubstr("rows.test:1: the rows kept to lay out, sort or hold a result " + budget));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=4 passed=1 failed=3"));
  EXPECT_LT(o.maxRssKb, kOneGiBInKb) << "kilobytes held at most";
}

// The seconds a run's one case took by vantrel's own measure: its JUnit time.
double caseSeconds(const std::string& junit) {
  std::smatch m;
  if (!std::regex_search(junit, m, std::regex("<testcase [^>]*time=\"([0-9.]+)\""))) {
    ADD_FAILURE() << "no case time in\n" << junit;
    return -1;
  }
  return std::stod(m[1]);
}

TEST_F(RobustnessTest, AFloodEndsAtTheCaseTimeout) {
  // Rows that are read and dropped are never kept, so only the deadline
  // ends the case; it must reach the reads that never block. The flood
  // would run for hours: the bound leaves room for a loaded machine.
  addCase("s", "flood", "--disable_result_log\n" + std::string(kFlood), "");
  Outcome o = testing::runVantrel(
      caseRun({"--case-timeout", "3s", "--retries", "0", "--junit", tree_.at("junit.xml")}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("timed out after 3s"));
  const double took = caseSeconds(testing::readFile(tree_.at("junit.xml")));
  EXPECT_GE(took, 3.0);
  EXPECT_LT(took, 10.0);
  EXPECT_LT(o.maxRssKb, kOneGiBInKb);
}

TEST_F(RobustnessTest, ALongTextStepEndsAtTheCaseTimeout) {
  // Each pass copies 512 MiB into one value: seconds of work in a single
  // step, so only a look at the deadline while the text is built ends the
  // case on time. $x is 32 MiB.
  addCase("s", "big",
          "let $x = 0123456789abcdef;\nlet $i = 21;\nwhile ($i) {\n  let $x = $x$x;\n  dec $i;\n}\n"
          "while (1) {\n  let $y = $x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x;\n  let $y = ;\n}\n",
          "");
  tree_.write("vantrel.yaml", "memory-budget: 1GiB\n");
  Outcome o = testing::runVantrel(
      caseRun({"--case-timeout", "3s", "--retries", "0", "--junit", tree_.at("junit.xml")}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("timed out after 3s"));
  const double took = caseSeconds(testing::readFile(tree_.at("junit.xml")));
  EXPECT_GE(took, 3.0);
  // A step that ran to its end would overshoot by seconds; the margin is
  // for a loaded machine.
  EXPECT_LT(took, 5.0);
}

TEST_F(RobustnessTest, AnInterruptEndsAFloodAtOnce) {
  addCase("s", "flood", "--disable_result_log\n" + std::string(kFlood), "");
  VantrelRun run = caseRun({});
  std::atomic<pid_t> pid{0};
  std::atomic<bool> running{false};
  run.onError = [&](pid_t p, const std::string& err) {
    pid = p;
    if (err.find("[RUN]") != std::string::npos) running = true;
  };
  Clock::time_point interrupted{};
  std::thread interrupter([&] {
    while (!running) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // Well into the flood.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    interrupted = Clock::now();
    ::kill(pid, SIGINT);
  });
  Outcome o = testing::runVantrel(run);
  const auto ended = Clock::now();
  interrupter.join();
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("interrupted"));
  // The flood would run for hours; the bound leaves room for a loaded
  // machine.
  EXPECT_LT(ended - interrupted, std::chrono::seconds(10)) << "from SIGINT to exit";
}

TEST_F(RobustnessTest, NamesWithControlCharactersArePrintedEscaped) {
  addCase("s", "esc\x1b[31mred", "echo x;\n", "y\n");
  addCase("s", "two\nlines", "echo x;\n", "x\n");
  Outcome o = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, Not(HasSubstr("\x1b")));
  EXPECT_THAT(o.err, HasSubstr("s.esc\\x1b[31mred"));
  EXPECT_THAT(o.err, ContainsRegex("\\[PASS\\] \\[worker=1 s\\.two\\\\nlines attempt=1\\]"));
  EXPECT_THAT(o.err, HasSubstr("FAILS: $'s.esc\\x1b\\x5c[31mred'"));

  Outcome listed = testing::runVantrel(listRun({}));
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "s.esc\\x1b[31mred\ns.two\\nlines\n");
}

// A reject that cannot be written fails its case with the reason; the
// worker goes on with the next case, and names stay on their line.
TEST_F(RobustnessTest, APlantedRejectsLinkIsRefusedAndTheRunGoesOn) {
  addCase("s", "mismatch", "echo actual;\n", "expected\n");
  addCase("s", "nl\nname", "echo actual;\n", "expected\n");
  addCase("s", "ok", "echo fine;\n", "fine\n");
  const std::string elsewhere = tree_.mkdir("elsewhere");
  tree_.symlink(elsewhere, "rejects");
  Outcome o =
      testing::runVantrel(caseRun({"-j", "1", "--retries", "1", "--junit", tree_.at("junit.xml")}));
  EXPECT_EQ(o.status, 1) << o.err;
  const std::string refused =
      "reject not written: refusing to write rejects through the symbolic link " +
      tree_.at("rejects");
  EXPECT_THAT(o.err, HasSubstr("[RETRY] [worker=1 s.mismatch attempt=1] "));
  EXPECT_THAT(o.err, ContainsRegex("\\[RETRY\\] [^\n]* reason: mismatch at line 1; " + refused));
  EXPECT_THAT(o.err, ContainsRegex("\\[FAIL\\] \\[worker=1 s\\.mismatch attempt=2\\][^\n]*\n"
                                   "[^\n]*/r/mismatch\\.result:1: result differs; " +
                                   refused));
  EXPECT_THAT(o.err, HasSubstr("/r/nl\\nname.result:1: result differs; " + refused));
  EXPECT_THAT(o.err, Not(HasSubstr("nl\nname")));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.ok attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=3 passed=1 failed=2 skipped=0 interrupted=0 "
                               "not_run=0 "));
  EXPECT_THAT(testing::readFile(tree_.at("junit.xml")), HasSubstr(refused));
  EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
}

// Failed instances are kept for triage only within the run's room for
// them; past it they go like passing ones, and the failure says so.
TEST_F(RobustnessTest, FailedInstancesAreKeptWithinTheRunsLimit) {
  addCase("s", "a", "echo a;\n", "b\n");
  tree_.write("vantrel.yaml", "kept-failed-size: 1MiB\n");
  Outcome o = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.a attempt=1] (instance not kept: the run's kept "
                               "instances reached 1 MiB, kept-failed-size in vantrel.yaml)\n"));
  EXPECT_TRUE(runsEmpty());

  tree_.write("vantrel.yaml", "kept-failed-size: 1GiB\n");
  o = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.a attempt=1] (instance kept: "));
  EXPECT_FALSE(runsEmpty());
}

}  // namespace
}  // namespace vantrel::driver
