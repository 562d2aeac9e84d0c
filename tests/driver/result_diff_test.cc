#include "driver/report/result_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> diffLines(const std::string& expected, const std::string& actual,
                                   int line = 5, bool color = false) {
  casescript::ResultMismatch m("r/x.result", line, expected, actual);
  return base::split(resultDiff(m, "rejects/x.reject", color), '\n');
}

TEST(ResultDiffTest, HeaderRangesAndLines) {
  struct Case {
    std::string expected, actual;
    int line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"abc\n", "abd\n", 5, {"@@ -5 +5 @@", "-abc", "+abd"}},
      {"", "extra\n", 7, {"@@ -6,0 +7 @@", "+extra"}},
      {"gone\n", "", 3, {"@@ -3 +2,0 @@", "-gone"}},
      {"abc\n", "abc", 1, {"@@ -1 +1 @@", "-abc", "+abc", "\\ No newline at end of file"}},
      {"a\tb\n", std::string("a\tb\0\r\n", 6), 2, {"@@ -2 +2 @@", "-a\tb", "+a\tb\\x00\\r"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.actual);
    auto lines = diffLines(c.expected, c.actual, c.line);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "--- r/x.result");
    EXPECT_EQ(lines[1], "+++ rejects/x.reject");
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 2, lines.end()), c.want);
  }
}

TEST(ResultDiffTest, CharacterEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\a\b\f\v", "\\a\\b\\f\\v"},
      {"\x1b[31m", "\\x1b[31m"},
      {"\x7f", "\\x7f"},
      {"\xc2\x85", "\\u0085"},                             // a C1 control
      {"\xe2\x80\x8b", "\\u200b"},                         // zero-width space (format)
      {"\xe2\x80\xa8", "\\u2028"},                         // line separator
      {"\xc2\xa0|\xe3\x80\x80", "\xc2\xa0|\xe3\x80\x80"},  // shown space separators
      {"\xf3\xa0\x80\x81", "\\U000e0001"},                 // a tag character above U+FFFF
      {"\xff", "\xef\xbf\xbd"},                            // invalid byte: U+FFFD
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},            // truncated sequence
      {"caf\xc3\xa9 \xe2\x82\xac", "caf\xc3\xa9 \xe2\x82\xac"},
  };
  for (const auto& [raw, shown] : cases) {
    auto lines = diffLines("", raw + "\n");
    ASSERT_EQ(lines.size(), 4u) << raw;
    EXPECT_EQ(lines[3], "+" + shown) << raw;
  }
}

TEST(ResultDiffTest, WindowAroundTheFirstDifference) {
  std::string expected(1000, 'a'), actual(1000, 'a');
  actual[100] = 'b';
  auto lines = diffLines(expected + "\n", actual + "\n");
  ASSERT_EQ(lines.size(), 5u);
  const std::string ellipsis = "\xe2\x80\xa6";
  EXPECT_EQ(lines[3], "-" + ellipsis + expected.substr(20, 240) + ellipsis);
  EXPECT_EQ(lines[4], "+" + ellipsis + actual.substr(20, 240) + ellipsis);

  // A difference near the start shows the line from its beginning.
  actual = std::string(300, 'a');
  actual[10] = 'b';
  lines = diffLines(std::string(300, 'a') + "\n", actual + "\n");
  EXPECT_EQ(lines[4], "+" + actual.substr(0, 240) + ellipsis);
}

TEST(ResultDiffTest, WindowEdgesMoveToCharacterBoundaries) {
  // "é" is two bytes; with the difference at byte 101 the window would start
  // at byte 21, inside a character, and moves back to byte 20.
  std::string line;
  while (line.size() < 400) line += "\xc3\xa9";
  std::string other = line;
  other[101] = 'x';
  auto lines = diffLines(line + "\n", other + "\n");
  const std::string ellipsis = "\xe2\x80\xa6";
  // From byte 20 to byte 260 (both boundaries): 120 whole characters.
  EXPECT_EQ(lines[3], "-" + ellipsis + line.substr(20, 240) + ellipsis);
}

TEST(ResultDiffTest, ContinuationScansStopAfterThreeBytes) {
  // A line of stray continuation bytes has no boundary to find: each edge
  // moves at most three bytes, and every byte shows as U+FFFD.
  std::string junk(1000, '\x80');
  std::string other = junk;
  other[500] = 'x';
  auto lines = diffLines(junk + "\n", other + "\n");
  ASSERT_EQ(lines.size(), 5u);
  const std::string ellipsis = "\xe2\x80\xa6";
  std::string shown;
  for (int i = 0; i < 243; ++i) shown += "\xef\xbf\xbd";  // 240 bytes and 3 more at the end
  EXPECT_EQ(lines[3], "-" + ellipsis + shown + ellipsis);
}

TEST(ResultDiffTest, Colour) {
  auto lines = diffLines("abc\n", "abd", 5, true);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "--- r/x.result");
  EXPECT_EQ(lines[3], "\x1b[91m-abc\x1b[0m");
  EXPECT_EQ(lines[4], "\x1b[92m+abd\x1b[0m");
  EXPECT_EQ(lines[5], "\\ No newline at end of file");

  std::string longLine(300, 'z');
  lines = diffLines(longLine + "\n", "", 1, true);
  EXPECT_EQ(lines[3], "\x1b[91m-" + longLine.substr(0, 240) + "\xe2\x80\xa6\x1b[0m");
}

}  // namespace
}  // namespace vantrel::driver
