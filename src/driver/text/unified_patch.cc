#include "driver/text/unified_patch.h"

#include <re2/re2.h>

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
};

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
    // An empty old side names the line after which the new lines go.
    const size_t planned = h.oldLines.empty() ? h.oldStart : (h.oldStart == 0 ? 0 : h.oldStart - 1);
    std::optional<size_t> at;
    for (size_t offset = 0; !at && offset <= text.size(); ++offset) {
      const size_t later = planned + offset;
      if (later >= next && later <= text.size() && matchesAt(text, later, h.oldLines)) {
        at = later;
      } else if (offset > 0 && planned >= offset && planned - offset >= next &&
                 matchesAt(text, planned - offset, h.oldLines)) {
        at = planned - offset;
      }
    }
    if (!at || *at < next)
      return base::errorf("hunk {} (line {}) does not apply", n + 1, h.headerLine);
    out.insert(out.end(), text.begin() + long(next), text.begin() + long(*at));
    out.insert(out.end(), h.newLines.begin(), h.newLines.end());
    next = *at + h.oldLines.size();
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
