// The program's start-up and run modes.
//
// runMain is the whole of vantrel's main: it parses the command line, checks
// the option combinations, and then lists the selected cases (--list-cases),
// runs one statement on a fresh instance (--query) or runs the cases on the
// worker pool. It returns the exit status: 0 success, 1 a failed or
// interrupted run, 2 a command-line, configuration or selection error.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/case_selection.h"
#include "driver/case_setup.h"

namespace vantrel::driver {

// The error ("cases failed") by which the worker pool reports that only cases
// failed. Recognised by identity: err.is(errCasesFailed()).
const base::Error& errCasesFailed();

// Case mode (`cases` not empty): writes "run directory: <runDir>" to `err` and
// runs the worker pool. Query mode (`cases` empty): runs `query` on a fresh
// instance in `runDir` with the setup's server parameters.
base::Status executeRun(const base::Context& ctx, const std::string& executable,
                        const std::string& runDir, int64_t workers, const std::string& query,
                        const std::vector<SelectedCase>& cases, const CaseSetup& setup,
                        std::ostream& err);

using ExecuteFunc = std::function<base::Status(
    const base::Context&, const std::string&, const std::string&, int64_t, const std::string&,
    const std::vector<SelectedCase>&, const CaseSetup&, std::ostream&)>;

// Checks that `path` names an existing non-directory file that the current
// user may execute. Errors: `exec: "<path>": <reason>`, for example
// `exec: "/x/dovrix": no such file or directory`.
base::Status checkExecutable(const std::string& path);

// Runs the program on `args` (the program name excluded), writing requested
// data to `out` and everything else to `err`; returns the exit status.
// `execute` stands in for executeRun (tests replace it).
int runMain(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const ExecuteFunc& execute = executeRun);

}  // namespace vantrel::driver
