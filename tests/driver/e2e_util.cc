/*
 * Sets up a private directory tree for each end-to-end test and builds the command lines that
 * point vantrel at it. SetUp must run first, since caseRun and runsEmpty use the run directory it
 * creates.
 */
#include "e2e_util.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace vantrel::driver::testing {
namespace {

// Without a suite the path has one level less: case "a" becomes cases/t/a.test, while in suite "s"
// it becomes cases/s/t/a.test.
std::string suiteDir(const std::string& suite) {
  return suite.empty() ? "cases" : "cases/" + suite;
}

}  // namespace

void CaseRunTest::SetUpTestSuite() { becomeSubreaper(); }

void CaseRunTest::SetUp() { runs_ = tree_.mkdir("runs"); }

void CaseRunTest::TearDown() {
  EXPECT_THAT(killLeftoverChildren(), ::testing::IsEmpty()) << "server processes were left behind";
}

void CaseRunTest::addCase(const std::string& suite, const std::string& name,
                          const std::string& script, const std::optional<std::string>& result) {
  tree_.write(suiteDir(suite) + "/t/" + name + ".test", script);
  // An empty string still writes an empty .result; nullopt alone leaves the file out.
  if (result) tree_.write(suiteDir(suite) + "/r/" + name + ".result", *result);
}

std::string CaseRunTest::resultPath(const std::string& suite, const std::string& name) const {
  return tree_.at(suiteDir(suite) + "/r/" + name + ".result");
}

VantrelRun CaseRunTest::caseRun(const std::vector<std::string>& extra) const {
  VantrelRun run;
  run.args = {"--dovrix", VANTREL_DOVRIX, "--run-dir", runs_, "--test-root", tree_.path()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  return run;
}

VantrelRun CaseRunTest::listRun(const std::vector<std::string>& extra) const {
  VantrelRun run;
  run.args = {"--list-cases", "--test-root", tree_.path()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  return run;
}

bool CaseRunTest::runsEmpty() const { return std::filesystem::is_empty(runs_); }

}  // namespace vantrel::driver::testing
