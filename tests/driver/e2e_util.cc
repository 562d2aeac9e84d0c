#include "e2e_util.h"

#include <gmock/gmock.h>

#include <filesystem>

namespace vantrel::driver::testing {
namespace {

std::string suiteDir(const std::string& suite) {
  return suite.empty() ? "cases" : "cases/" + suite;
}

}  // namespace

void EndToEndTest::SetUpTestSuite() { becomeSubreaper(); }

void EndToEndTest::SetUp() { runs_ = tree_.mkdir("runs"); }

void EndToEndTest::TearDown() {
  EXPECT_THAT(killLeftoverChildren(), ::testing::IsEmpty()) << "server processes were left behind";
}

void EndToEndTest::addCase(const std::string& suite, const std::string& name,
                           const std::string& script, const std::optional<std::string>& result) {
  tree_.write(suiteDir(suite) + "/t/" + name + ".test", script);
  if (result) tree_.write(suiteDir(suite) + "/r/" + name + ".result", *result);
}

std::string EndToEndTest::resultPath(const std::string& suite, const std::string& name) const {
  return tree_.at(suiteDir(suite) + "/r/" + name + ".result");
}

VantrelRun EndToEndTest::caseRun(const std::vector<std::string>& extra) const {
  VantrelRun run;
  run.args = {"--dovrix", VANTREL_DOVRIX, "--run-dir", runs_, "--test-root", tree_.path()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  return run;
}

VantrelRun EndToEndTest::listRun(const std::vector<std::string>& extra) const {
  VantrelRun run;
  run.args = {"--list-cases", "--test-root", tree_.path()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  return run;
}

bool EndToEndTest::runsEmpty() const { return std::filesystem::is_empty(runs_); }

}  // namespace vantrel::driver::testing
