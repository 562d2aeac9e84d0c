// The diff shown for a case whose output differed from its expected result:
// a short unified-diff fragment for the first differing line only.
#pragma once

#include <string>

#include "casescript/script/script_errors.h"

namespace vantrel::driver {

// Bytes of a line shown before the first difference, at most.
inline constexpr size_t kDiffLead = 80;
// Bytes of a line shown in all, at most (plus what completes the last character).
inline constexpr size_t kDiffWindow = 240;

// The diff fragment for `mismatch` against the reject file `rejectPath`:
// "--- <expected file>", "+++ <reject>", "@@ -<old> +<new> @@", then the
// expected line with "-" and the produced line with "+" (each left out when
// empty), each followed by "\ No newline at end of file" when it has no line
// feed. Only a window of each line is shown: from up to 80 bytes before the
// first differing byte, 240 bytes long, moved to character boundaries, with
// "…" where the line goes on. Control and other invisible characters appear
// as escapes (\r, \x00, \u200b); invalid UTF-8 as U+FFFD. With `color`, the
// "-" and "+" lines are bright red and bright green. Lines are separated by a
// line feed; the text does not end with one.
std::string resultDiff(const casescript::ResultMismatch& mismatch, const std::string& rejectPath,
                       bool color);

}  // namespace vantrel::driver
