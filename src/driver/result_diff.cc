#include "driver/result_diff.h"

#include <fmt/format.h>

#include <algorithm>
#include <string_view>

#include "base/text.h"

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

}  // namespace

std::string resultDiff(const casescript::ResultMismatch& mismatch, const std::string& rejectPath,
                       bool color) {
  const std::string& expected = mismatch.expectedLine;
  const std::string& actual = mismatch.actualLine;
  const auto common = std::mismatch(expected.begin(), expected.end(), actual.begin(), actual.end());
  const size_t prefix = size_t(common.first - expected.begin());

  size_t start = prefix > kDiffLead ? prefix - kDiffLead : 0;
  // The bytes before the first difference are equal, so a boundary found in
  // the expected line is one in the produced line as well.
  for (size_t moved = 0; start > 0 && continuationByte(expected[start]) && moved < kMaxContinuation;
       ++moved)
    --start;

  std::vector<std::string> lines;
  lines.push_back("--- " + mismatch.expectedFile);
  lines.push_back("+++ " + rejectPath);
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
