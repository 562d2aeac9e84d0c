// The line diff and the unified result diff built on it.
#include "driver/text/line_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "driver/report/result_diff.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

std::string numbered(int from, int to, const std::string& suffix = "") {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + suffix + "\n";
  return text;
}

// The file form of the diff without its two header lines.
std::string hunks(const std::string& expected, const std::string& actual) {
  const std::string file = unifiedResultDiff(expected, actual, "e", "a", "d").file;
  return file.substr(file.find('\n', file.find('\n') + 1) + 1);
}

TEST(LineDiffTest, HunksAsDiffUWritesThem) {
  struct Case {
    std::string expected, actual, hunks;
  } cases[] = {
      {"a\n", "a\n", ""},
      {"a\nb\nc\n", "a\nc\n", "@@ -1,3 +1,2 @@\n a\n-b\n c\n"},
      {"", "x\n", "@@ -0,0 +1 @@\n+x\n"},
      {"x\n", "", "@@ -1 +0,0 @@\n-x\n"},
      {"a\nb", "a\nb\n", "@@ -1,2 +1,2 @@\n a\n-b\n\\ No newline at end of file\n+b\n"},
      // Changes further apart than twice the context are separate hunks;
      // closer ones share a hunk.
      {numbered(1, 20), "1\n2\n3\n5\n" + numbered(6, 17) + "18x\n19\n20\n",
       "@@ -1,7 +1,6 @@\n 1\n 2\n 3\n-4\n 5\n 6\n 7\n@@ -15,6 +14,6 @@\n 15\n 16\n 17\n-18\n+18x\n"
       " 19\n 20\n"},
      {numbered(1, 9), "1\n2\n3x\n4\n5\n6\n7\n8x\n9\n",
       "@@ -1,9 +1,9 @@\n 1\n 2\n-3\n+3x\n 4\n 5\n 6\n 7\n-8\n+8x\n 9\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(hunks(c.expected, c.actual), c.hunks) << c.expected;
}

TEST(LineDiffTest, PastTheBoundTheMiddleIsOneChange) {
  // Every other line differs: more edits than the search may look for.
  std::string expected, actual;
  for (size_t i = 0; i < kMaxEdits * 2; ++i) {
    expected += "same\nold " + std::to_string(i) + "\n";
    actual += "same\nnew " + std::to_string(i) + "\n";
  }
  const std::vector<std::string_view> a = splitLines(expected), b = splitLines(actual);
  LineDiff diff = diffLines(a, b);
  ASSERT_TRUE(diff.bounded);
  ASSERT_EQ(diff.hunks.size(), 1u);
  // Still a correct diff: all old lines of the middle out, all new ones in.
  EXPECT_EQ(diff.hunks[0].oldCount, a.size());
  EXPECT_EQ(diff.hunks[0].newCount, b.size());
  const UnifiedDiff shown = unifiedResultDiff(expected, actual, "e", "a", "e.diff");
  EXPECT_THAT(shown.shown, HasSubstr("more lines; full diff in e.diff"));
  EXPECT_THAT(shown.shown, HasSubstr("the differing part is shown as one change"));
}

TEST(LineDiffTest, TheShownDiffPairsLinesAndIsBounded) {
  const UnifiedDiff d = unifiedResultDiff(numbered(1, 100), numbered(1, 100, "!"), "e", "a", "p");
  // 100 changed lines make 1 + 200 hunk lines; 60 are shown, both sides of
  // the change: what went and what came instead.
  EXPECT_THAT(d.shown, HasSubstr("\n@@ -1,100 +1,100 @@\n-1\n-2\n"));
  EXPECT_THAT(d.shown, HasSubstr("\n-29\n+1!\n+2!\n"));
  EXPECT_THAT(d.shown, HasSubstr("\n+30!\n… 141 more lines; full diff in p"));
  EXPECT_THAT(d.shown, Not(HasSubstr("\n-30\n")));
  EXPECT_THAT(d.colored, HasSubstr("\x1b[91m-1\x1b[0m"));
  EXPECT_THAT(d.file, HasSubstr("+100!\n"));
}

}  // namespace
}  // namespace vantrel::driver
