// The environment of a case's shell and perl steps.
//
// A step sees the script's variables (so `$ENV{MYSQLD_DATADIR}` in perl and
// `$MYSQL` in the shell work as the suites expect) and a few settings of the
// runner's own environment (PATH, the locale, the time zone, the user's
// name), nothing else: no MYSQL_HOST or option file of the user's that
// could point a client at another server. HOME and TMPDIR are the case's
// own directory, so a tool that reads the home directory's option files
// finds none, and temporary files go with the case.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace vantrel::casescript {

// Script variables longer than this stay out of the environment: the kernel
// refuses a single environment string past 128 KiB.
inline constexpr size_t kMaxExportedValue = 64 * 1024;

// The "NAME=value" entries, sorted by name. Every script variable whose name
// is a valid environment name appears under its upper-cased name and under
// its lower-cased one (scripts spell both: `$ENV{bugdir}`, `$ENV{MYSQLD_DATADIR}`),
// except that the names the runner sets itself (PATH, HOME, ...) keep the
// runner's value. Values holding a NUL byte or longer than kMaxExportedValue
// are left out.
std::vector<std::string> stepEnvironment(const std::unordered_map<std::string, std::string>& vars,
                                         const std::string& caseDir);

}  // namespace vantrel::casescript
