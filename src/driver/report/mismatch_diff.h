// The diff of a result mismatch, kept beside its reject file.
#pragma once

#include <string>

#include "base/result.h"
#include "casescript/script/script_errors.h"

namespace vantrel::driver {

// The diff as the log and the JUnit report show it, and where its whole text
// was written.
struct MismatchDiff {
  std::string shown;    // bounded, without colour
  std::string colored;  // the same with colour
  std::string path;     // "<reject without .reject>.diff"; empty when none was written
};

// Diffs the expected result of `mismatch` against the reject `rejectPath`
// (both read once in blocks, and only the part that differs held and diffed:
// see diff_window.h) and writes the whole unified diff atomically beside the reject as
// "<name>.diff". When either file cannot be read (an expected result that is
// not a regular file, say) the first differing line alone is shown, as
// resultDiff renders it, and no file is written. Errors: the write of the
// diff file.
base::Result<MismatchDiff> writeMismatchDiff(const casescript::ResultMismatch& mismatch,
                                             const std::string& rejectPath);

}  // namespace vantrel::driver
