// Runs the built vantrel binary and checks what a user sees.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/config/options.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using testing::Outcome;

// Runs vantrel with `args` and collects its output.
Outcome runVantrel(const std::vector<std::string>& args) {
  // Every other field of the run keeps its default, so these tests pass nothing but arguments.
  testing::VantrelRun run;
  run.args = args;
  return testing::runVantrel(run);
}

const std::string kExamples = std::string(VANTREL_SOURCE_DIR) + "/examples";

// Suites come out in the order they were named, strings before basics, while the cases within each
// are sorted.
TEST(EndToEndTest, ListsTheExampleCasesInSelectionOrder) {
  // Whole suites by a trailing slash; the examples grow, these two stay.
  Outcome o = runVantrel({"--list-cases", "--test-root", kExamples, "strings/", "basics/"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "strings.concat\nstrings.null_values\n"
            "basics.arithmetic\nbasics.table\nbasics.variables\n");

  // The same flags with a single dash and with values joined by an equals sign must parse alike. A
  // case outside any suite, hello, is listed without a prefix.
  o = runVantrel({"-list-cases", "-test-root=" + kExamples, "-case-list=smoke.list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "hello\nbasics.arithmetic\nstrings.concat\nstrings.null_values\n");
}

// Requested help exits with 0 but still goes to standard error, leaving standard output empty. The
// mistakes exit with 2.
TEST(EndToEndTest, HelpAndErrors) {
  Outcome o = runVantrel({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, usageText());

  o = runVantrel({"--list-cases", "-j"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "flag needs an argument: -j\nvantrel --help lists the options\n");

  // The run directory exists, so the missing server binary is what gets reported.
  o = runVantrel({"--dovrix", "/nonexistent/dovrix", "--run-dir", "/tmp"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "exec: \"/nonexistent/dovrix\": no such file or directory\n");

  o = runVantrel({"--list-cases", "--test-root", kExamples, "basics/x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  // Only the start is compared, as the rest of the message depends on where the source tree lies.
  EXPECT_THAT(o.err, ::testing::StartsWith("no case \"basics/x\": "));
}

}  // namespace
}  // namespace vantrel::driver
