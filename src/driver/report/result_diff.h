// The diff shown for a case whose output differed from its expected result:
// the whole unified diff of the expected result and the reject, bounded for
// the log and the JUnit report and complete in a file beside the reject; and
// the short fragment for the first differing line, for when the files cannot
// be read back.
#pragma once

#include <string>
#include <string_view>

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

// Lines of hunks shown in the log and the report before the rest is cut.
inline constexpr size_t kShownDiffLines = 60;

// A whole diff, in the forms that its readers need.
struct UnifiedDiff {
  std::string shown;    // for the log: bounded, lines windowed and escaped as above
  std::string colored;  // the same with the "-" and "+" lines coloured
  std::string file;     // every hunk, lines byte for byte, ending with a line feed
};

// The unified diff (three lines of context) that turns `expected` (the file
// `expectedFile`) into `actual` (the reject `rejectPath`). The header lines
// are "--- <expectedFile>" and "+++ <rejectPath>", each hunk starts with
// "@@ -<old> +<new> @@" as diff -u writes it. The shown forms render every
// line as resultDiff does (a removed line and the added line paired with it
// share the window around their first difference) and stop after
// kShownDiffLines hunk lines with "… <N> more lines; full diff in
// <diffPath>". When the search for the shortest diff hit its bound, the
// middle of the texts is one change and a last line says so. The texts may
// be parts of the files that start at line `firstLine` (0-based) of both
// and hold all their differences (a DiffWindow): the hunks' line numbers are
// then the files' own.
UnifiedDiff unifiedResultDiff(std::string_view expected, std::string_view actual,
                              const std::string& expectedFile, const std::string& rejectPath,
                              const std::string& diffPath, size_t firstLine = 0);

}  // namespace vantrel::driver
