// The differing part of two files: the diff built on it must be the diff of
// the whole files.
#include "driver/text/diff_window.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "driver/report/result_diff.h"
#include "driver/text/line_diff.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;

// Both ends are included, and each single-digit line takes 7 bytes.
std::string numbered(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += "line " + std::to_string(i) + "\n";
  return text;
}

// Lines long enough that a few thousand of them span several blocks.
std::string wide(int from, int to) {
  std::string text;
  for (int i = from; i <= to; ++i) text += std::to_string(i) + std::string(90, '.') + "\n";
  return text;
}

// Each case is diffed twice, once from the whole texts and once from the window alone, and both
// results must agree byte for byte. The table aims at the places where trimming a common head and
// tail can go wrong: file ends, block edges, repeated lines and a missing final line feed. For
// that last one, numbered(1, 5) is 35 bytes, so keeping 34 drops just the line feed.
TEST(DiffWindowTest, DiffOfTheWindowIsTheDiffOfTheFiles) {
  const std::string big = wide(1, 5000);  // about seven blocks
  // Exactly one block long, so this file ends where the first block of the longer one does.
  const std::string midBlock = big.substr(0, kDiffBlockBytes);
  struct Case {
    std::string name, expected, actual;
  } cases[] = {
      {"one line changed", numbered(1, 20), numbered(1, 9) + "changed\n" + numbered(11, 20)},
      {"first line", numbered(1, 10), "zero\n" + numbered(2, 10)},
      {"last line", numbered(1, 10), numbered(1, 9) + "ten\n"},
      {"line added at the end", numbered(1, 10), numbered(1, 11)},
      {"line removed at the start", numbered(1, 10), numbered(2, 10)},
      {"empty old", "", numbered(1, 3)},
      {"empty new", numbered(1, 3), ""},
      {"line feed missing at the end", numbered(1, 5), numbered(1, 5).substr(0, 34)},
      {"line feed added at the end", "a\nb", "a\nb\n"},
      {"last line grows", "a\nb\nc", "a\nb\ncd"},
      {"change inside a line, same tail bytes", "x\nab\ny\n", "x\nb\ny\n"},
      // The tail's bytes match further than its lines.
      {"suffix within a line", "k\nlong tail\nz\n", "k\ntail\nz\n"},
      // Repeated lines: where the head ends, the tail may not start again.
      {"repeated lines, one more", "a\na\na\na\na\n", "a\na\na\na\na\na\n"},
      {"repeated lines, one fewer", "a\na\na\n", "a\na\n"},
      {"two changes far apart", numbered(1, 40),
       numbered(1, 4) + "five\n" + numbered(6, 34) + "thirty-five\n" + numbered(36, 40)},
      {"change across a block edge", big,
       big.substr(0, kDiffBlockBytes - 5) + "XY" + big.substr(kDiffBlockBytes - 3)},
      {"change far from both ends", big,
       big.substr(0, 3 * kDiffBlockBytes) + "inserted\n" + big.substr(3 * kDiffBlockBytes)},
      {"new file is a prefix", big, midBlock},
      {"equal", big, big},
  };
  testing::TempTree tree;
  for (const Case& c : cases) {
    const std::string oldPath = tree.write("old", c.expected);
    const std::string newPath = tree.write("new", c.actual);
    auto window = differingWindow(oldPath, newPath, kContextLines);
    ASSERT_TRUE(window) << c.name << ": " << window.error().text();
    EXPECT_EQ(window->equal, c.expected == c.actual) << c.name;
    const UnifiedDiff whole = unifiedResultDiff(c.expected, c.actual, "e", "a", "d");
    // The reference: a diff that never saw a window, with the same labels as the one below.
    const UnifiedDiff part =
        unifiedResultDiff(window->oldText, window->newText, "e", "a", "d", window->firstLine);
    // Hunk headers carry line numbers, so these match only if firstLine shifts the window's lines
    // back to their place in the file.
    EXPECT_EQ(part.file, whole.file) << c.name;
    EXPECT_EQ(part.shown, whole.shown) << c.name;
  }
}

// Guards the size of the window, which the comparison of diffs above cannot see: a window holding
// both whole files would pass there too.
TEST(DiffWindowTest, HoldsOnlyTheDifferingLinesAndTheirContext) {
  const std::string expected = wide(1, 20000);  // about 1.8 MB
  const size_t at = expected.find("10000.");
  std::string actual = expected;
  actual.replace(at, 5, "ten thousand");
  testing::TempTree tree;
  auto window = differingWindow(tree.write("old", expected), tree.write("new", actual), 3);
  ASSERT_TRUE(window) << window.error().text();
  EXPECT_EQ(window->firstLine, 9996u);
  EXPECT_EQ(window->oldText, wide(9997, 10003));
  EXPECT_THAT(window->newText, HasSubstr("ten thousand"));
  // The replacement has 12 characters for the 5 digits it displaces, hence 7 more bytes.
  EXPECT_EQ(window->newText.size(), window->oldText.size() + 7);
}

// The bad path is given once as the old file and once as the new one, so both sides must be
// checked. Failure comes back as an error value, and the first message has to name the path.
TEST(DiffWindowTest, RefusesWhatIsNoRegularFile) {
  testing::TempTree tree;
  const std::string file = tree.write("file", "a\n");
  auto missing = differingWindow(tree.at("missing"), file, 3);
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error().text(), HasSubstr("missing"));
  auto directory = differingWindow(file, tree.mkdir("dir"), 3);
  ASSERT_FALSE(directory);
  EXPECT_THAT(directory.error().text(), HasSubstr("not a regular file"));
}

}  // namespace
}  // namespace vantrel::driver
