// The line-by-line comparison of a case's output with its expected result.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "casescript/results/result_options.h"
#include "casescript/results/score_tracker.h"

namespace vantrel::casescript {

// Compares the output file (read from its start) with the expected result,
// one line (up to and including "\n") at a time. `tracker` is the case's
// score tracker when the options ask for score columns, else null.
// Errors: a read error; a ResultMismatch at the first differing line, with
// `resultFile`, the line number and both lines as read.
base::Status compareOutput(int outputFd, int resultFd, const std::string& resultFile,
                           const ResultOptions& options, const ScoreTracker* tracker);

// `line` without the spaces and tabs before its line end ("\n", "\r\n", or a
// lone CR that ends a line without "\n").
std::string trimResultLine(std::string_view line);

}  // namespace vantrel::casescript
