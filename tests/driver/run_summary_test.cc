// The closing lines about flaky cases, cases that left state behind, the
// slowest runs and repeated runs.
#include "driver/report/run_summary.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace vantrel::driver {
namespace {

// Fills in just the fields most checks here read. The rest keep their defaults, so a test that
// needs a failure, a leftover or a run number sets it on the returned value.
CaseResult record(const std::string& name, CaseStatus status, int attempts) {
  CaseResult r;
  r.files.name = name;
  r.status = status;
  r.attempts = attempts;
  return r;
}

// A case counts as flaky when it passed after more than one attempt: a pass at the first attempt
// and a case that failed both of its attempts get no line.
TEST(RunSummaryTest, FlakyLinesNameTheFirstFailure) {
  std::vector<CaseResult> records = {
      record("s.pass", CaseStatus::kPass, 1), record("s.fail", CaseStatus::kFail, 2),
      record("s.mismatch", CaseStatus::kPass, 2), record("s.long", CaseStatus::kPass, 2),
      record("s.it's", CaseStatus::kPass, 3)};
  records[2].firstFailure = AttemptFailure::plain("mismatch", "x.result:3: result differs");
  records[2].firstFailure->reason = "mismatch at line 3";
  // Only the first line of a long message, cut at a character boundary.
  records[3].firstFailure =
      AttemptFailure::plain("error", std::string(199, 'x') + "é and more\nsecond line");
  // The "é" takes bytes 200 and 201 of the message, so a cut after 200 bytes would split it; the
  // text has to end after the 199 x's. The last record has no stored failure and falls back to
  // "failed", and the apostrophe in its name makes the name appear quoted for a shell.
  EXPECT_EQ(flakyLines(records),
            "FLAKY: s.mismatch (attempt 1: mismatch at line 3)\n"
            "FLAKY: s.long (attempt 1: " +
                std::string(199, 'x') +
                "…)\n"
                "FLAKY: 's.it'\\''s' (attempt 1: failed)\n");
  EXPECT_EQ(flakyLines({records[0], records[1]}), "");
}

TEST(RunSummaryTest, LeftBehindNamesEachCaseOnce) {
  // s.a left the same table behind in two records, one failed and one passed. Its status doesn't
  // matter, and the name must come out once.
  std::vector<CaseResult> records = {record("s.a", CaseStatus::kFail, 1),
                                     record("s.b", CaseStatus::kPass, 1),
                                     record("s.a", CaseStatus::kPass, 1)};
  records[0].leftBehind = "left behind: table test.t1";
  records[2].leftBehind = "left behind: table test.t1";
  EXPECT_EQ(leftBehindLine(records), "LEFT BEHIND: s.a\n");
  EXPECT_EQ(leftBehindLine({records[1]}), "");
}

CaseResult timed(const std::string& name, base::Duration took, int run = 1, int runs = 1,
                 int attempts = 1) {
  CaseResult r = record(name, CaseStatus::kPass, attempts);
  r.totalElapsed = took;
  r.run = run;
  r.runs = runs;
  return r;
}

// The fifth record did not run, so it is missing from the lines and from the count: "of 4",
// although five records go in.
TEST(RunSummaryTest, SlowestAndDurationsTellRunsApart) {
  std::vector<CaseResult> records = {timed("s.a", 1200ms, 1, 2), timed("s.a", 3s, 2, 2),
                                     timed("s.b", 40ms, 1, 2, 2), timed("s.b", 1s, 2, 2),
                                     record("s.never", CaseStatus::kNotRun, 0)};
  EXPECT_EQ(slowestLine(records),
            "[SLOWEST] 3s s.a (run 2/2), 1.2s s.a (run 1/2), 1s s.b (run 2/2), 40ms s.b (run "
            "1/2)\n");
  EXPECT_EQ(durationsLines(records, 2),
            "[DURATIONS] slowest 2 of 4 case runs:\n"
            "    3s  s.a (run 2/2)\n"
            "  1.2s  s.a (run 1/2)\n");
  // 0 lists all; a count past the runs too; retried runs say so.
  const std::string all =
      "[DURATIONS] all 4 case runs, slowest first:\n"
      "    3s  s.a (run 2/2)\n"
      "  1.2s  s.a (run 1/2)\n"
      "    1s  s.b (run 2/2)\n"
      "  40ms  s.b (run 1/2) (2 attempts)\n";
  EXPECT_EQ(durationsLines(records, 0), all);
  EXPECT_EQ(durationsLines(records, 9), all);
  // With nothing but an unrun case the result is empty, not a heading over no lines.
  EXPECT_EQ(durationsLines({records[4]}, 0), "");
}

// Runs laid out run after run: two cases, three runs each.
std::vector<CaseResult> runsOf(const std::vector<std::vector<CaseStatus>>& byCase) {
  const size_t runs = 3;
  std::vector<CaseResult> records;
  for (size_t run = 0; run < runs; ++run) {
    for (size_t c = 0; c < byCase.size(); ++c) {
      // A status list shorter than three stands for a case that stopped early: {kFail, kPass}
      // gives a third record of kNotRun with 0 attempts.
      const CaseStatus status = run < byCase[c].size() ? byCase[c][run] : CaseStatus::kNotRun;
      CaseResult r = record(c == 0 ? "s.a" : "s.b", status, status == CaseStatus::kNotRun ? 0 : 1);
      r.run = int(run) + 1;
      r.runs = int(runs);
      records.push_back(r);
    }
  }
  return records;
}

TEST(RunSummaryTest, UntilPassKeepsTheDecidingRuns) {
  using S = CaseStatus;
  const RepeatPlan plan{RepeatMode::kUntilPass, 3};
  // s.a passes on its second run, s.b never.
  const auto records = runsOf({{S::kFail, S::kPass}, {S::kFail, S::kFail, S::kFail}});
  // The 2 is the number of cases, which tells where one run's records end and the next begin.
  const std::vector<CaseResult> deciding = decidingRuns(records, 2, plan);
  std::vector<std::string> kept;
  for (const CaseResult& r : deciding)
    kept.push_back(r.files.name + "/" + std::to_string(r.run) + " " +
                   std::string(statusWord(r.status)));
  // Of six records four stay. s.a's pass on run 2 makes its failure on run 1 irrelevant and its
  // run 3 did not happen; s.b found no pass, so its three failures all count. The order of the
  // records is kept.
  EXPECT_EQ(kept,
            (std::vector<std::string>{"s.b/1 FAIL", "s.a/2 PASS", "s.b/2 FAIL", "s.b/3 FAIL"}));
  EXPECT_EQ(repeatLines(records, 2, plan),
            "[REPEAT] s.a passed on run 2 of up to 3\n"
            "[REPEAT] s.b failed all 3 runs\n"
            "[REPEAT] until-pass:3: 2 cases: 0 passed on the first run, 1 on a later one, 1 in "
            "no run\n");
  // A plain count keeps every record and says nothing more.
  EXPECT_EQ(decidingRuns(records, 2, RepeatPlan{RepeatMode::kTimes, 3}).size(), records.size());
  EXPECT_EQ(repeatLines(records, 2, RepeatPlan{RepeatMode::kTimes, 3}), "");
}

TEST(RunSummaryTest, UntilFailNamesTheRunThatFailed) {
  using S = CaseStatus;
  const RepeatPlan plan{RepeatMode::kUntilFail, 3};
  const auto records = runsOf({{S::kPass, S::kPass, S::kPass}, {S::kPass, S::kFail}});
  // Six records less s.b's unrun third one. Unlike until-pass, the passes before a failure are
  // kept.
  EXPECT_EQ(decidingRuns(records, 2, plan).size(), 5u);
  // s.a met no failure, so it appears in the closing tally but gets no line of its own.
  EXPECT_EQ(repeatLines(records, 2, plan),
            "[REPEAT] s.b failed on run 2 of up to 3\n"
            "[REPEAT] until-fail:3: 2 cases: 0 failed on the first run, 1 on a later one, 1 "
            "passed every run\n");
}

}  // namespace
}  // namespace vantrel::driver
