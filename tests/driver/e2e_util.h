// The fixture of the end-to-end tests that run the built vantrel binary in
// case mode: a private test root with a run directory, cases written into
// it, and a check that no server process outlives a test.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "temp_tree_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver::testing {

class CaseRunTest : public ::testing::Test {
 protected:
  // Orphaned servers become this process's children, so TearDown finds them.
  static void SetUpTestSuite();
  void SetUp() override;
  void TearDown() override;

  // Writes cases/<suite>/t/<name>.test and, unless nullopt, its .result
  // (suite "" for a case without a suite).
  void addCase(const std::string& suite, const std::string& name, const std::string& script,
               const std::optional<std::string>& result);
  // The path of a case's .result file.
  std::string resultPath(const std::string& suite, const std::string& name) const;

  // A case run against the MariaDB stand-in with the test root and the run
  // directory, followed by `extra`.
  VantrelRun caseRun(const std::vector<std::string>& extra) const;
  // A --list-cases run of the test root, followed by `extra`.
  VantrelRun listRun(const std::vector<std::string>& extra) const;

  // Whether the run directory is empty: a passing run removes what it made.
  bool runsEmpty() const;

  TempTree tree_;
  std::string runs_;
};

}  // namespace vantrel::driver::testing
