// Combinations: reading their files, crossing them, selecting and naming the
// cases they make, their result files, and the .rdiff patches.
#include "driver/config/case_combinations.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/config/case_options.h"
#include "driver/config/case_selection.h"
#include "driver/report/run_summary.h"
#include "driver/text/unified_patch.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TempTree;

std::vector<std::string> labels(const std::vector<CaseVariant>& variants) {
  std::vector<std::string> out;
  for (const CaseVariant& v : variants)
    out.push_back(combinationLabel(v.names) + ": " +
                  fmt::format("{}", fmt::join(v.parameters, " ")));
  return out;
}

TEST(CombinationsTest, GroupsBecomeCombinationsAndOtherPlatformsAreLeftOut) {
  TempTree t;
  const std::string path = t.write("x.combinations",
                                   "[COPY]\n--alter_algorithm=copy\n--skip-innodb-foo\n\n"
                                   "[log-bin]\nlog-bin\n[empty]\n"
                                   "[32bit]\n[64bit]\n[win]\n[unix]\n");
  auto file = readOptionFile(path);
  ASSERT_TRUE(file) << file.error().text();
  auto got = combinationsOf(*file);
  ASSERT_TRUE(got) << got.error().text();
  std::vector<std::string> seen;
  for (const Combination& c : *got)
    seen.push_back(c.name + ": " + fmt::format("{}", fmt::join(c.parameters, " ")));
  const std::string wordSize = sizeof(void*) == 8 ? "64bit: " : "32bit: ";
  EXPECT_THAT(seen, ElementsAre("COPY: alter_algorithm=copy skip-innodb-foo", "log-bin: log-bin",
                                "empty: ", wordSize, "unix: "));

  // A name becomes part of file names: one that could leave the directory
  // is refused, naming the file.
  for (const std::string name : {"../x", "a,b", "it's"}) {
    const std::string bad = t.write("bad.combinations", "[" + name + "]\nx=1\n");
    auto read = readOptionFile(bad);
    ASSERT_TRUE(read) << read.error().text();
    auto refused = combinationsOf(*read);
    ASSERT_FALSE(refused) << name;
    EXPECT_THAT(refused.error().text(), HasSubstr(bad + ": combination ")) << name;
  }
}

TEST(CombinationsTest, CrossingPicksOneOfEachSetAndSharedNamesOnce) {
  const std::vector<Combination> formats = {{"row", {"binlog-format=row"}},
                                            {"stmt", {"binlog-format=statement"}}};
  const std::vector<Combination> sums = {{"on", {"binlog-checksum=1"}}, {"off", {}}};
  const std::vector<Combination> engines = {{"timestamp", {"e=innodb"}}, {"trx_id", {"e=innodb"}}};
  const std::vector<Combination> sameNames = {{"trx_id", {"x=1"}}, {"timestamp", {}}};
  struct Case {
    std::vector<std::vector<Combination>> sets;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {}},
      {{{}, {}}, {}},
      {{formats}, {"row: binlog-format=row", "stmt: binlog-format=statement"}},
      {{formats, {}, sums},
       {"row,on: binlog-format=row binlog-checksum=1", "row,off: binlog-format=row",
        "stmt,on: binlog-format=statement binlog-checksum=1", "stmt,off: binlog-format=statement"}},
      // The second file names the same combinations: each is picked once,
      // with the options of both.
      {{engines, sameNames}, {"timestamp: e=innodb", "trx_id: e=innodb x=1"}},
  };
  for (const Case& c : cases) EXPECT_EQ(labels(crossCombinations(c.sets)), c.want);
}

TEST(CombinationsTest, SelectorsNameCombinationsAfterACommaOrQuoted) {
  struct Case {
    std::string selector, base;
    std::vector<std::string> names;
  } cases[] = {
      {"s.x", "s.x", {}},
      {"s.x,row", "s.x", {"row"}},
      {"s.x,16k,compact", "s.x", {"16k", "compact"}},
      {"s.x 'row'", "s.x", {"row"}},
      {"s.x '16k,compact'", "s.x", {"16k", "compact"}},
      {"a,b/s.x", "a,b/s.x", {}},  // a comma in a directory is no combination
      {"s/", "s/", {}},
  };
  for (const Case& c : cases) {
    auto [base, names] = splitCombinationSelector(c.selector);
    EXPECT_EQ(base, c.base) << c.selector;
    EXPECT_EQ(names, c.names) << c.selector;
  }
  // The selector a report prints for a combination selects it again.
  EXPECT_EQ(caseSelector("s.x '16k,compact'"), "s.x,16k,compact");
  EXPECT_EQ(caseSelector("s.x"), "s.x");
}

// A suite with a combinations file, a case with its own and one sourced
// include with its own: three files crossed, named in that order.
class CombinationSelectionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    t_.write("cases/s/combinations", "[row]\nbinlog-format=row\n[mix]\nbinlog-format=mixed\n");
    t_.addCase("s", "x");
    t_.write("cases/s/t/x.combinations", "[a]\n--max-connections=70\n[b]\n");
    t_.write("cases/s/t/x.test", "--source include/sizes.inc\nSELECT 1;\n");
    t_.write("include/sizes.inc", "");
    t_.write("include/sizes.combinations", "[4k]\npage=4k\n");
    t_.write("cases/s/r/x,mix,b.result", "own\n");
    t_.write("cases/s/r/x,a.rdiff", "--- x.result\n+++ x.reject\n");
  }

  std::vector<std::string> select(const std::vector<std::string>& selectors) {
    auto got = selectCases(t_.path(), selectors, "");
    if (!got) return {"error: " + got.error().text()};
    std::vector<std::string> out;
    for (const SelectedCase& c : *got) out.push_back(c.name);
    return out;
  }

  TempTree t_;
};

TEST_F(CombinationSelectionTest, EveryCombinationIsACaseOfItsOwn) {
  EXPECT_THAT(select({}),
              ElementsAre("s.x 'row,a,4k'", "s.x 'row,b,4k'", "s.x 'mix,a,4k'", "s.x 'mix,b,4k'"));
  auto got = selectCases(t_.path(), {"s.x,mix"}, "");
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(got->size(), 2u);
  const SelectedCase& a = (*got)[0];
  EXPECT_EQ(a.combination, "mix,a,4k");
  EXPECT_EQ(plainName(a), "s.x");
  EXPECT_THAT(a.combinationOptions,
              ElementsAre("binlog-format=mixed", "max-connections=70", "page=4k"));
  // The most specific result file wins; an .rdiff patches the case's result.
  EXPECT_EQ(a.result, t_.at("cases/s/r/x.result"));
  EXPECT_EQ(a.resultPatch, t_.at("cases/s/r/x,a.rdiff"));
  EXPECT_EQ((*got)[1].result, t_.at("cases/s/r/x,mix,b.result"));
  EXPECT_EQ((*got)[1].resultPatch, "");
  EXPECT_EQ(rejectNamingPath(a), t_.at("cases/s/t/x,mix,a,4k.test"));

  // The combination's options sit between the suite's and the case's own.
  t_.write("cases/s/t/x.opt", "--max-connections=80\n");
  CaseOptionsReader reader(CaseOptionRules{t_.path(), {"page=1k"}, {}, false, false});
  EXPECT_THAT(reader.forCase(a).parameters,
              ElementsAre("page=4k", "binlog-format=mixed", "max-connections=80"));
}

TEST_F(CombinationSelectionTest, SelectorsPickCombinationsAndNameMissingOnes) {
  struct Case {
    std::vector<std::string> selectors;
    std::vector<std::string> want;
  } cases[] = {
      {{"s.x 'mix,b,4k'"}, {"s.x 'mix,b,4k'"}},
      {{"s.x,b,row", "s/"},
       {"s.x 'row,b,4k'", "s.x 'row,a,4k'", "s.x 'mix,a,4k'", "s.x 'mix,b,4k'"}},
      {{"s.*,a"}, {"s.x 'row,a,4k'", "s.x 'mix,a,4k'"}},
      {{"s.x,stmt"},
       {"error: no combination \"stmt\" of \"s.x\" (it has: mix,a,4k, mix,b,4k, row,a,4k, "
        "row,b,4k)"}},
  };
  for (const Case& c : cases) EXPECT_EQ(select(c.selectors), c.want) << c.selectors[0];
  t_.addCase("s", "plain");
  t_.write("cases/s/combinations", "");
  EXPECT_THAT(select({"s.plain,row"}),
              ElementsAre("error: no combination \"row\" of \"s.plain\" (it has no combinations)"));
}

TEST(UnifiedPatchTest, AppliesHunksAndRefusesWhatDoesNotFit) {
  const std::string original = "a\nb\nc\nd\ne\nf\ng\n";
  struct Case {
    std::string patch, want;
  } cases[] = {
      {"--- r\n+++ j\n@@ -2,3 +2,3 @@\n b\n-c\n+C\n d\n", "a\nb\nC\nd\ne\nf\ng\n"},
      // Two hunks; the second one's line is off by two and found nearby.
      {"@@ -1,2 +1,1 @@\n-a\n b\n@@ -4,2 +3,3 @@\n f\n+f2\n g\n", "b\nc\nd\ne\nf\nf2\ng\n"},
      // Lines added at the start and the end, the last without a line feed.
      {"@@ -0,0 +1 @@\n+top\n@@ -7 +8,2 @@\n g\n+end\n\\ No newline at end of file\n",
       "top\na\nb\nc\nd\ne\nf\ng\nend"},
      // Kept lines at the edges that changed since the diff was made are
      // passed over, up to two at either edge; the text keeps its own.
      {"@@ -2,3 +2,3 @@\n X\n-c\n+C\n d\n", "a\nb\nC\nd\ne\nf\ng\n"},
      {"@@ -2,2 +2,2 @@\n b\n-x\n+y\n", "error: hunk 1 (line 1) does not apply"},
      {"@@ -2,3 +2,3 @@\n b\n-c\n", "error: line 3: hunk ends before its counted lines"},
      {"@@ -x +1 @@\n", "error: line 1: malformed hunk header \"@@ -x +1 @@\""},
  };
  for (const Case& c : cases) {
    auto got = applyUnifiedPatch(original, c.patch);
    EXPECT_EQ(got ? *got : "error: " + got.error().text(), c.want) << c.patch;
  }
}

}  // namespace
}  // namespace vantrel::driver
