#include "driver/text/unified_patch.h"

#include <re2/re2.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "base/text.h"

namespace vantrel::driver {
namespace {

struct Hunk {
  size_t oldStart = 0;  // 1-based; 0 with an empty old side at the start
  size_t headerLine = 0;
  std::vector<std::string_view> oldLines;  // kept and removed lines
  std::vector<std::string_view> newLines;  // kept and added lines
  bool newEndsWithoutNewline = false;
  size_t leadingContext = 0;   // kept lines before the first change
  size_t trailingContext = 0;  // kept lines after the last change
};

// Kept lines at the edges of a hunk that may be ignored when the hunk does
// not fit as written: results change around the lines a diff is about.
constexpr size_t kMaxFuzz = 2;

// Where the old lines of `h`, less `fuzz` kept lines at either edge, are
// found at or after `next`, the nearest place to the planned one first.
std::optional<size_t> findHunk(const std::vector<std::string_view>& text, const Hunk& h,
                               size_t next, size_t fuzz, std::vector<std::string_view>& oldLines);

// The lines of `text` without their line feeds; a last line without one
// counts, an empty text has none.
std::vector<std::string_view> linesOf(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t lf = text.find('\n');
    lines.push_back(text.substr(0, lf));
    if (lf == std::string_view::npos) break;
    text.remove_prefix(lf + 1);
  }
  return lines;
}

// The hunk's lines run while its counts say so; a line feed alone stands
// for an empty kept line (some tools drop the space).
base::Result<std::vector<Hunk>> parseHunks(std::string_view patch) {
  static const RE2 kHeader(R"(@@ -(\d+)(?:,(\d+))? \+\d+(?:,(\d+))? @@.*)");
  std::vector<Hunk> hunks;
  const std::vector<std::string_view> lines = linesOf(patch);
  size_t i = 0;
  while (i < lines.size()) {
    const std::string_view line = lines[i++];
    if (!line.starts_with("@@")) continue;  // file headers and any preamble
    size_t start = 0;
    std::string oldCount;
    std::string newCount;
    if (!RE2::FullMatch(line, kHeader, &start, &oldCount, &newCount) || oldCount.size() > 9 ||
        newCount.size() > 9)
      return base::errorf("line {}: malformed hunk header {}", i, base::quote(line));
    Hunk h;
    h.oldStart = start;
    h.headerLine = i;
    size_t oldLeft = oldCount.empty() ? 1 : std::stoul(oldCount);
    size_t newLeft = newCount.empty() ? 1 : std::stoul(newCount);
    char previous = 0;
    while (i < lines.size() && (oldLeft > 0 || newLeft > 0 || lines[i].starts_with("\\"))) {
      const std::string_view l = lines[i++];
      if (l.starts_with("\\")) {
        if (previous == '+' || previous == ' ') h.newEndsWithoutNewline = true;
        continue;
      }
      const char kind = l.empty() ? ' ' : l[0];
      const std::string_view body = l.empty() ? l : l.substr(1);
      const bool old = kind == ' ' || kind == '-';
      const bool added = kind == ' ' || kind == '+';
      if ((!old && !added) || (old && oldLeft == 0) || (added && newLeft == 0))
        return base::errorf("line {}: unexpected {} in a hunk", i, base::quote(l));
      if (old) {
        h.oldLines.push_back(body);
        --oldLeft;
      }
      if (added) {
        h.newLines.push_back(body);
        --newLeft;
      }
      previous = kind;
    }
    size_t lead = 0;
    while (lead < h.oldLines.size() && lead < h.newLines.size() &&
           lines[h.headerLine + lead].starts_with(" "))
      ++lead;
    h.leadingContext = lead;
    size_t trail = 0;
    for (size_t k = i; k > h.headerLine && trail + lead < h.oldLines.size(); --k) {
      if (lines[k - 1].starts_with("\\")) continue;
      if (!lines[k - 1].starts_with(" ")) break;
      ++trail;
    }
    h.trailingContext = trail;
    if (oldLeft > 0 || newLeft > 0)
      return base::errorf("line {}: hunk ends before its counted lines", i);
    hunks.push_back(std::move(h));
  }
  return hunks;
}

bool matchesAt(const std::vector<std::string_view>& text, size_t at,
               const std::vector<std::string_view>& wanted) {
  if (at + wanted.size() > text.size()) return false;
  for (size_t k = 0; k < wanted.size(); ++k)
    if (text[at + k] != wanted[k]) return false;
  return true;
}

std::optional<size_t> findHunk(const std::vector<std::string_view>& text, const Hunk& h,
                               size_t next, size_t fuzz, std::vector<std::string_view>& oldLines) {
  const size_t front = std::min(fuzz, h.leadingContext);
  const size_t back = std::min(fuzz, h.trailingContext);
  if (front + back > h.oldLines.size()) return std::nullopt;
  oldLines.assign(h.oldLines.begin() + long(front), h.oldLines.end() - long(back));
  // An empty old side names the line after which the new lines go.
  const size_t start = h.oldLines.empty() ? h.oldStart : (h.oldStart == 0 ? 0 : h.oldStart - 1);
  const size_t planned = start + front;
  for (size_t offset = 0; offset <= text.size(); ++offset) {
    const size_t later = planned + offset;
    if (later >= next && later <= text.size() && matchesAt(text, later, oldLines)) return later;
    if (offset > 0 && planned >= offset && planned - offset >= next &&
        matchesAt(text, planned - offset, oldLines))
      return planned - offset;
  }
  return std::nullopt;
}

}  // namespace

base::Result<std::string> applyUnifiedPatch(std::string_view original, std::string_view patch) {
  VT_ASSIGN(std::vector<Hunk> hunks, parseHunks(patch));
  const std::vector<std::string_view> text = linesOf(original);
  const bool endsWithNewline = original.empty() || original.back() == '\n';
  std::vector<std::string_view> out;
  size_t next = 0;  // the first line of `text` not yet copied
  bool lastWithoutNewline = !endsWithNewline;
  for (size_t n = 0; n < hunks.size(); ++n) {
    const Hunk& h = hunks[n];
    std::vector<std::string_view> oldLines;
    std::optional<size_t> at;
    size_t fuzz = 0;
    for (; !at && fuzz <= kMaxFuzz; ++fuzz) at = findHunk(text, h, next, fuzz, oldLines);
    if (!at) return base::errorf("hunk {} (line {}) does not apply", n + 1, h.headerLine);
    // With fuzz the kept lines at the edges come from the text, not the hunk.
    const size_t front = std::min(fuzz - 1, h.leadingContext);
    const size_t back = std::min(fuzz - 1, h.trailingContext);
    out.insert(out.end(), text.begin() + long(next), text.begin() + long(*at));
    out.insert(out.end(), h.newLines.begin() + long(front), h.newLines.end() - long(back));
    next = *at + oldLines.size();
    if (next == text.size()) lastWithoutNewline = h.newEndsWithoutNewline;
  }
  if (next < text.size()) lastWithoutNewline = !endsWithNewline;
  out.insert(out.end(), text.begin() + long(next), text.end());
  std::string result;
  for (size_t k = 0; k < out.size(); ++k) {
    result.append(out[k]);
    if (k + 1 < out.size() || !lastWithoutNewline) result += '\n';
  }
  return result;
}

}  // namespace vantrel::driver
