// Checks of JUnit reports for the driver tests: schema validation with
// xmllint against tests/driver/data/junit.xsd, and the counts a report holds.
#pragma once

#include <map>
#include <string>

namespace vantrel::driver::testing {

// xmllint's complaints about the file at `path` against the JUnit schema;
// empty when it validates.
std::string junitSchemaProblems(const std::string& path);

// Counts in a report: the totals of the <testsuites> element ("tests",
// "failures", "errors", "skipped") and the number of elements of each kind
// ("<testsuite", "<testcase", "<failure", "<skipped", "<error",
// "<flakyFailure").
std::map<std::string, int> junitCounts(const std::string& xml);

}  // namespace vantrel::driver::testing
