// One-script mode: runs one script file against a server that runs already
// and writes what the script wrote, with no expected result to compare.
//
//   vantrel --script FILE|- --server HOST:PORT [--user U] [--password-file F]
//           [--result FILE] [--test-root DIR] [--case-timeout D]
//
// The script runs as a case would (the same interpreter, a sandbox for its
// files, `source` paths from the test root), on the database "test". Its
// output goes to standard output, or to --result (replaced whole, only when
// the script ran to its end). A script read from standard input ("-") is
// copied into a private temporary directory first. Case suites name this
// mode as $MYSQL_TEST.
#pragma once

#include "driver/config/options.h"
#include "driver/config/program_io.h"

namespace vantrel::driver {

// Whether the options ask for one-script mode.
inline bool scriptModeRequested(const Options& o) { return o.wasGiven("script"); }

// Runs the mode and returns the exit status: 0 when the script ran to its
// end, 1 when it failed (the message "vantrel: <error>" on standard error),
// 2 for refused options ("--script needs one running server: --server
// HOST:PORT", "--script needs a file name, or - for standard input",
// "--result applies to --script").
int runScriptMode(const Options& o, const ProgramIo& io);

}  // namespace vantrel::driver
