// The closing lines about flaky cases and cases that left state behind.
#include "driver/report/run_summary.h"

#include <gtest/gtest.h>

namespace vantrel::driver {
namespace {

CaseResult record(const std::string& name, CaseStatus status, int attempts) {
  CaseResult r;
  r.files.name = name;
  r.status = status;
  r.attempts = attempts;
  return r;
}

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
  EXPECT_EQ(flakyLines(records),
            "FLAKY: s.mismatch (attempt 1: mismatch at line 3)\n"
            "FLAKY: s.long (attempt 1: " +
                std::string(199, 'x') +
                "…)\n"
                "FLAKY: 's.it'\\''s' (attempt 1: failed)\n");
  EXPECT_EQ(flakyLines({records[0], records[1]}), "");
}

TEST(RunSummaryTest, LeftBehindNamesEachCaseOnce) {
  std::vector<CaseResult> records = {record("s.a", CaseStatus::kFail, 1),
                                     record("s.b", CaseStatus::kPass, 1),
                                     record("s.a", CaseStatus::kPass, 1)};
  records[0].leftBehind = "left behind: table test.t1";
  records[2].leftBehind = "left behind: table test.t1";
  EXPECT_EQ(leftBehindLine(records), "LEFT BEHIND: s.a\n");
  EXPECT_EQ(leftBehindLine({records[1]}), "");
}

}  // namespace
}  // namespace vantrel::driver
