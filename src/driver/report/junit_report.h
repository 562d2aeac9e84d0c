// The JUnit XML report of a case-mode run, in the form that CI systems
// (Jenkins, GitLab, GitHub Actions reporters, Bazel) read: one <testsuite>
// per vantrel suite and one <testcase> per case. A failed case carries a
// <failure> with its message or diff and its reject file, a skipped case a
// <skipped> with its reason, a case that passed on its retry a
// <flakyFailure> with the first attempt's failure (as Maven Surefire writes
// reruns), and interrupted and never-run cases an <error>.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/report/case_result.h"

namespace vantrel::driver {

struct JUnitRun {
  std::chrono::system_clock::time_point startedAt;  // wall-clock start of the run
  base::Duration elapsed{};                         // the whole run
};

// The suite path of a case, as its testsuite name: the directory above its
// "t" directory relative to "cases", "." for a case of no suite.
std::string suitePath(const SelectedCase& c);

// The report for `records` (in selection order; suites appear in the order
// of their first case).
std::string junitXml(const std::vector<CaseResult>& records, const JUnitRun& run);

// Writes junitXml atomically to `path`.
base::Status writeJUnitReport(const std::string& path, const std::vector<CaseResult>& records,
                              const JUnitRun& run);

}  // namespace vantrel::driver
