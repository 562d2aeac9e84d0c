#include "driver/report/result_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/text.h"
#include "driver/text/line_diff.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

constexpr std::string_view kRed = "\x1b[91m";
constexpr std::string_view kGreen = "\x1b[92m";
constexpr std::string_view kReset = "\x1b[0m";
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kReplacement = "\uFFFD";
// A UTF-8 character has at most three continuation bytes, so a window edge
// moves at most that far to reach a character boundary, whatever the bytes.
constexpr size_t kMaxContinuation = 3;

bool continuationByte(char c) { return (static_cast<unsigned char>(c) & 0xc0) == 0x80; }

bool spaceSeparatorShown(int32_t cp) {
  return cp == 0xa0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200a) || cp == 0x202f ||
         cp == 0x205f || cp == 0x3000;
}

// Renders the bytes of `text`, decoded as UTF-8; a byte that starts no valid
// sequence counts as U+FFFD. Tabs, spaces and graphic characters are shown
// as they are, everything else as an escape.
void appendVisible(std::string& out, std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, length] = base::decodeRune(text, i);
    if (cp < 0) {
      out += kReplacement;
    } else if (cp == '\t' || cp == ' ' || base::graphicRune(cp) || spaceSeparatorShown(cp)) {
      out.append(text.substr(i, length));
    } else {
      base::appendEscapedRune(out, cp);
    }
    i += length;
  }
}

std::string rangeText(int lineNumber, const std::string& line) {
  if (line.empty()) return fmt::format("{},0", lineNumber - 1);
  return std::to_string(lineNumber);
}

// Appends the windowed rendering of `line` from `start`, and the marker line
// when the line has no line feed. An empty line adds nothing.
void appendDiffLine(std::vector<std::string>& lines, std::string_view line, size_t start, char sign,
                    std::string_view colour, bool color) {
  if (line.empty()) return;
  const bool hasLineFeed = line.back() == '\n';
  std::string_view t = hasLineFeed ? line.substr(0, line.size() - 1) : line;
  start = std::min(start, t.size());
  size_t end = std::min(start + kDiffWindow, t.size());
  for (size_t moved = 0; end < t.size() && continuationByte(t[end]) && moved < kMaxContinuation;
       ++moved)
    ++end;

  std::string out;
  if (color) out += colour;
  out += sign;
  if (start > 0) out += kEllipsis;
  appendVisible(out, t.substr(start, end - start));
  if (end < t.size()) out += kEllipsis;
  if (color) out += kReset;
  lines.push_back(std::move(out));
  if (!hasLineFeed) lines.emplace_back("\\ No newline at end of file");
}

// The window start shared by a removed line and the added line paired with
// it: up to kDiffLead bytes before their first difference, on a character
// boundary.
size_t windowStart(std::string_view expected, std::string_view actual) {
  const auto common = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const size_t prefix = size_t(common.first - expected.begin());
  size_t start = prefix > kDiffLead ? prefix - kDiffLead : 0;
  // The bytes before the first difference are equal, so a boundary found in
  // the expected line is one in the produced line as well.
  for (size_t moved = 0; start > 0 && continuationByte(expected[start]) && moved < kMaxContinuation;
       ++moved)
    --start;
  return start;
}

// "s,l" as diff -u writes a range: the count left out when it is 1, and the
// line before the range when it is empty.
std::string hunkRange(size_t start, size_t count) {
  if (count == 0) return fmt::format("{},0", start);
  if (count == 1) return std::to_string(start + 1);
  return fmt::format("{},{}", start + 1, count);
}

// Renders one hunk line for the log; `start` is the window start.
void appendShownLine(std::vector<std::string>& lines, std::string_view line, size_t start,
                     char sign, bool color) {
  if (sign == ' ') {
    // An empty text would add nothing; a kept line is never empty.
    appendDiffLine(lines, line, start, ' ', "", false);
    return;
  }
  appendDiffLine(lines, line, start, sign, sign == '-' ? kRed : kGreen, color);
}

// How many of a change's `removed` and `added` lines fit in `room` lines:
// all when they do; else each side gets its share (at least one line), so
// that a long change shows what came instead of only what went.
std::pair<size_t, size_t> shownSides(size_t removed, size_t added, size_t room) {
  if (removed + added <= room || removed == 0 || added == 0) return {removed, added};
  const size_t removedShown = std::min(removed, std::max<size_t>(1, room / 2));
  const size_t addedShown =
      std::min(added, std::max<size_t>(1, room - std::min(room, removedShown)));
  return {std::min(removed, std::max<size_t>(1, room - std::min(room, addedShown))), addedShown};
}

// The shown lines of `hunk`, a removed line and its paired added line (the
// i-th of each in a run of changes) sharing one window; a change longer than
// what is left of `limit` lines shows a share of each side.
void appendShownHunk(std::vector<std::string>& lines, const Hunk& hunk,
                     const std::vector<std::string_view>& oldLines,
                     const std::vector<std::string_view>& newLines, bool color, size_t limit) {
  lines.push_back(fmt::format("@@ -{} +{} @@", hunkRange(hunk.oldStart, hunk.oldCount),
                              hunkRange(hunk.newStart, hunk.newCount)));
  size_t i = 0;
  while (i < hunk.lines.size()) {
    if (hunk.lines[i].sign == ' ') {
      appendShownLine(lines, oldLines[hunk.lines[i].index], 0, ' ', color);
      ++i;
      continue;
    }
    size_t removedEnd = i;
    while (removedEnd < hunk.lines.size() && hunk.lines[removedEnd].sign == '-') ++removedEnd;
    size_t addedEnd = removedEnd;
    while (addedEnd < hunk.lines.size() && hunk.lines[addedEnd].sign == '+') ++addedEnd;
    const size_t removed = removedEnd - i, added = addedEnd - removedEnd;
    const size_t room = limit > lines.size() ? limit - lines.size() : 0;
    const auto [removedShown, addedShown] = shownSides(removed, added, room);
    for (size_t r = 0; r < removedShown; ++r) {
      std::string_view e = oldLines[hunk.lines[i + r].index];
      std::string_view a = r < added ? newLines[hunk.lines[removedEnd + r].index] : e;
      appendShownLine(lines, e, windowStart(e, a), '-', color);
    }
    for (size_t r = 0; r < addedShown; ++r) {
      std::string_view a = newLines[hunk.lines[removedEnd + r].index];
      std::string_view e = r < removed ? oldLines[hunk.lines[i + r].index] : a;
      appendShownLine(lines, a, windowStart(e, a), '+', color);
    }
    i = addedEnd;
  }
}

void appendFileHunk(std::string& out, const Hunk& hunk,
                    const std::vector<std::string_view>& oldLines,
                    const std::vector<std::string_view>& newLines) {
  out += fmt::format("@@ -{} +{} @@\n", hunkRange(hunk.oldStart, hunk.oldCount),
                     hunkRange(hunk.newStart, hunk.newCount));
  for (const HunkLine& l : hunk.lines) {
    std::string_view text = l.sign == '+' ? newLines[l.index] : oldLines[l.index];
    out += l.sign;
    out.append(text);
    if (text.empty() || text.back() != '\n') out += "\n\\ No newline at end of file\n";
  }
}

std::string shownText(const LineDiff& diff, const std::vector<std::string_view>& oldLines,
                      const std::vector<std::string_view>& newLines,
                      const std::string& expectedFile, const std::string& rejectPath,
                      const std::string& diffPath, bool color) {
  std::vector<std::string> body;
  for (const Hunk& h : diff.hunks) {
    appendShownHunk(body, h, oldLines, newLines, color, kShownDiffLines);
    // Rendering stops soon after the bound: the rest is only counted.
    if (body.size() > kShownDiffLines) break;
  }
  size_t total = 0;
  for (const Hunk& h : diff.hunks) {
    total += 1 + h.lines.size();
    for (const HunkLine& l : h.lines) {
      std::string_view text = l.sign == '+' ? newLines[l.index] : oldLines[l.index];
      if (text.back() != '\n') ++total;  // the "No newline" marker
    }
  }
  // The paths come from the test tree: shown escaped, like every line.
  std::string text = "--- " + visibleName(expectedFile) + "\n+++ " + visibleName(rejectPath);
  const size_t shown = std::min(body.size(), kShownDiffLines);
  for (size_t i = 0; i < shown; ++i) text += "\n" + body[i];
  if (total > shown) {
    text += fmt::format("\n{} {} more lines; full diff in {}", kEllipsis, total - shown,
                        visibleName(diffPath));
  }
  if (diff.bounded) {
    text += fmt::format(
        "\n(more than {} changed lines or too long to search: the differing part is shown as "
        "one change)",
        kMaxEdits);
  }
  return text;
}

}  // namespace

UnifiedDiff unifiedResultDiff(std::string_view expected, std::string_view actual,
                              const std::string& expectedFile, const std::string& rejectPath,
                              const std::string& diffPath, size_t firstLine) {
  const std::vector<std::string_view> oldLines = splitLines(expected);
  const std::vector<std::string_view> newLines = splitLines(actual);
  LineDiff diff = diffLines(oldLines, newLines);
  for (Hunk& h : diff.hunks) {
    h.oldStart += firstLine;
    h.newStart += firstLine;
  }
  UnifiedDiff out;
  out.shown = shownText(diff, oldLines, newLines, expectedFile, rejectPath, diffPath, false);
  out.colored = shownText(diff, oldLines, newLines, expectedFile, rejectPath, diffPath, true);
  out.file = "--- " + expectedFile + "\n+++ " + rejectPath + "\n";
  for (const Hunk& h : diff.hunks) appendFileHunk(out.file, h, oldLines, newLines);
  return out;
}

std::string resultDiff(const casescript::ResultMismatch& mismatch, const std::string& rejectPath,
                       bool color) {
  const std::string& expected = mismatch.expectedLine;
  const std::string& actual = mismatch.actualLine;
  const size_t start = windowStart(expected, actual);

  std::vector<std::string> lines;
  lines.push_back("--- " + visibleName(mismatch.expectedFile));
  lines.push_back("+++ " + visibleName(rejectPath));
  lines.push_back(fmt::format("@@ -{} +{} @@", rangeText(mismatch.lineNumber, expected),
                              rangeText(mismatch.lineNumber, actual)));
  appendDiffLine(lines, expected, start, '-', kRed, color);
  appendDiffLine(lines, actual, start, '+', kGreen, color);

  std::string text;
  for (const std::string& line : lines) {
    if (!text.empty()) text += '\n';
    text += line;
  }
  return text;
}

}  // namespace vantrel::driver
