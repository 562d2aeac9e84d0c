// Real suites as they stand, end to end: include files beside a suite's test
// files, the commands such suites use everywhere, and the result
// conventions vantrel.yaml switches on.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using testing::Outcome;

using SuiteConventionsTest = testing::CaseRunTest;

TEST_F(SuiteConventionsTest, SuiteCasesAsMariaDbWritesThem) {
  // ../include/x.inc from the suite's t/ (the test root has no such path),
  // and a file it sources beside itself in turn.
  tree_.write("cases/s/include/x.inc", "--echo from x\n--source y.inc\n");
  tree_.write("cases/s/include/y.inc", "--echo from y\n");
  addCase("s", "relative", "--source ../include/x.inc\n", "from x\nfrom y\n");
  addCase("s", "commands",
          "--disable_view_protocol\n--disable_cursor_protocol ONCE\n"
          "let $v = 5;\nevalp SELECT $v AS v;\n--enable_view_protocol\n",
          "SELECT $v AS v;\nv\n5\n");
  addCase("s", "trackers",
          "--enable_session_track_info ONCE\nSET @@session.autocommit = 0;\n"
          "SET @@session.autocommit = 1;\n",
          "SET @@session.autocommit = 0;\n-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n"
          "-- autocommit: OFF\n\nSET @@session.autocommit = 1;\n");
  addCase("s", "sjis", "--character_set sjis\nSET NAMES sjis;\nSELECT HEX('\x83\x5C') AS h;\n",
          "SET NAMES sjis;\nSELECT HEX('\x83\x5C') AS h;\nh\n835C\n");
  tree_.write("vantrel.yaml", "variable-trackers: one-line\ndisplay-switches-once: true\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "2"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=4 passed=4 failed=0 skipped=0"));
  EXPECT_TRUE(runsEmpty());

  // Without the settings the trackers keep today's layout and ONCE lasts.
  tree_.write("vantrel.yaml", "");
  o = testing::runVantrel(caseRun({"s.trackers"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("+-- autocommit\n+-- OFF\n"));
  EXPECT_THAT(o.err, HasSubstr("+-- autocommit\n+-- ON\n"));
}

}  // namespace
}  // namespace vantrel::driver
