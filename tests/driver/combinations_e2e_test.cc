// Combinations end to end: the built vantrel binary against the MariaDB
// stand-in for dovrix, with a case that runs once per combination.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "e2e_util.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;

// s.x prints max_connections, which each combination sets; the "high"
// combination expects the case's result with its .rdiff applied, which also
// holds the line its combination variable makes the script echo.
class CombinationsTest : public testing::CaseRunTest {
 protected:
  void SetUp() override {
    CaseRunTest::SetUp();
    addCase("s", "x",
            "SELECT @@max_connections;\nif ($MTR_COMBINATION_HIGH) {\n--echo high combination\n}\n",
            "SELECT @@max_connections;\n@@max_connections\n70\n");
    tree_.write("cases/s/t/x.combinations",
                "[low]\nmax-connections=70\n\n[high]\n--max_connections=90\n");
    tree_.write("cases/s/r/x,high.rdiff",
                "--- x.result\n+++ x.reject\n@@ -1,3 +1,4 @@\n SELECT @@max_connections;\n"
                " @@max_connections\n-70\n+90\n+high combination\n");
  }
};

TEST_F(CombinationsTest, EachCombinationRunsWithItsOptionsAndResult) {
  Outcome o = testing::runVantrel(caseRun({"-j", "1"}));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.x 'low' attempt=1]"));
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.x 'high' attempt=1]"));
  EXPECT_THAT(o.err, ContainsRegex("\\[SUMMARY\\] total=2 passed=2 [^\n]* starts=2\n"));
  EXPECT_TRUE(runsEmpty());

  Outcome listed = testing::runVantrel(listRun({}));
  EXPECT_EQ(listed.out, "s.x 'low'\ns.x 'high'\n");

  // Either form of the name selects one combination.
  for (const char* selector : {"s.x,high", "s.x 'high'"}) {
    Outcome one = testing::runVantrel(caseRun({selector}));
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_THAT(one.err, HasSubstr("[PASS] [worker=1 s.x 'high' attempt=1]"));
    EXPECT_THAT(one.err, HasSubstr("[SUMMARY] total=1 passed=1 "));
  }
}

// A failing combination keeps its own reject and is named for a rerun by the
// selector that picks it alone; the retry of one whose result is patched
// compares with the patched result again.
TEST_F(CombinationsTest, AFailingCombinationIsNamedAndRejectedOnItsOwn) {
  tree_.write("cases/s/t/x.combinations",
              "[low]\nmax-connections=71\n[high]\nmax-connections=91\n");
  Outcome o = testing::runVantrel(caseRun({"-j", "1", "--retries", "1"}));
  EXPECT_EQ(o.status, 1) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.x 'low' attempt=2]"));
  EXPECT_THAT(o.err, HasSubstr("[FAIL] [worker=1 s.x 'high' attempt=2]"));
  EXPECT_THAT(o.err, HasSubstr("\n-90\n+91\n"));
  EXPECT_THAT(o.err, Not(HasSubstr("no such file")));
  EXPECT_THAT(o.err, HasSubstr("FAILS: s.x,low s.x,high\n"));
  EXPECT_EQ(testing::readFile(tree_.at("rejects/s/x,low.reject")),
            "SELECT @@max_connections;\n@@max_connections\n71\n");
  EXPECT_EQ(testing::readFile(tree_.at("rejects/s/x,high.reject")),
            "SELECT @@max_connections;\n@@max_connections\n91\nhigh combination\n");
  EXPECT_FALSE(std::filesystem::exists(tree_.at("rejects/s/x.reject")));
}

}  // namespace
}  // namespace vantrel::driver
