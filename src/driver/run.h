// The program's start-up and run modes.
//
// runMain is the whole of vantrel's main: it parses the command line, checks
// the option combinations, and then lists the selected cases (--list-cases),
// runs one statement on a fresh instance (--query) or runs the cases on the
// worker pool. It returns the exit status: 0 success, 1 a failed or
// interrupted run, 2 a command-line, configuration or selection error.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "base/result.h"
#include "driver/config/program_io.h"
#include "driver/config/run_request.h"
#include "driver/report/progress_display.h"

namespace vantrel::driver {

// Case mode (cases not empty): writes "run directory: <runDir>" to io.err and
// runs the worker pool. Query mode: runs the query on a fresh instance in the
// run directory with the setup's server parameters, rows to io.out.
base::Status executeRun(const RunRequest& request, const ProgramIo& io);

using ExecuteFunc = std::function<base::Status(const RunRequest&, const ProgramIo&)>;

// Checks that `path` names an existing non-directory file that the current
// user may execute. Errors: `exec: "<path>": <reason>`, for example
// `exec: "/x/dovrix": no such file or directory`.
base::Status checkExecutable(const std::string& path);

// Runs the program on `args` (the program name excluded); returns the exit
// status. `execute` stands in for executeRun (tests replace it).
int runMain(const std::vector<std::string>& args, const ProgramIo& io,
            const ExecuteFunc& execute = executeRun);

}  // namespace vantrel::driver
