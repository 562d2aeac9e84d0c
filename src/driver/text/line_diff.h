// The line differences between two texts, grouped into unified-diff hunks.
//
// The edit script is Myers' shortest one, computed after the common head and
// tail of the texts are set aside. Its cost grows with the number of lines
// times the number of edits, so the search stops at a bound (kMaxEdits, and
// less on very long texts so that the work stays near kEditWorkBudget line
// comparisons): past it the differing middle is reported as one change, all
// its expected lines removed and all its produced lines added. That diff is
// still correct, only not the shortest, and time and memory stay linear in
// the size of the texts.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vantrel::driver {

// Most edits searched for a shortest script.
inline constexpr size_t kMaxEdits = 1000;
// Line comparisons the search may make, roughly, on long texts.
inline constexpr size_t kEditWorkBudget = 20'000'000;
// Unchanged lines shown around every change.
inline constexpr size_t kContextLines = 3;

// The texts split into lines, each with its line feed (the last one without
// when the text does not end with one).
std::vector<std::string_view> splitLines(std::string_view text);

// One line of a hunk: kept (' '), removed ('-') or added ('+'), with its index
// in the old or new lines (the old index for kept lines).
struct HunkLine {
  char sign = ' ';
  size_t index = 0;
};

// A hunk: where it starts in both texts (0-based) and how many lines of each
// it covers, then its lines in order.
struct Hunk {
  size_t oldStart = 0, oldCount = 0;
  size_t newStart = 0, newCount = 0;
  std::vector<HunkLine> lines;
};

struct LineDiff {
  std::vector<Hunk> hunks;
  bool bounded = false;  // the search hit its bound: the middle is one change
};

// The hunks that turn `oldLines` into `newLines`, with kContextLines of
// context. Empty when the texts are equal.
LineDiff diffLines(const std::vector<std::string_view>& oldLines,
                   const std::vector<std::string_view>& newLines);

}  // namespace vantrel::driver
