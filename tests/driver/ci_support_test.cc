// The pure parts of the CI features: shard assignment and its sources in the
// environment, the timings file and longest-first order, the JUnit report.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <set>

#include "driver/config/case_timings.h"
#include "driver/config/sharding.h"
#include "driver/report/junit_report.h"
#include "junit_check_util.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Checks sharding, case timings and the JUnit report by calling their functions directly, with no
// server and no child process. Environment variables come from a map wrapped as a lookup, so the
// tests neither read nor change the real environment. Cases and results are built in memory with
// made-up paths, and temporary trees are used only where a file is written, read or checked. The
// sharding tests go from the hash and the parser to the partition and the choice of source; the
// report tests check the XML against the schema as well as its text.
EnvLookup envOf(const std::map<std::string, std::string>& vars) {
  // The map is captured by value because callers pass temporaries; the returned pointer refers to
  // that copy. An unset name gives null, while a variable set to nothing gives an empty string,
  // and the shard sources are tested with both.
  return [vars](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

// With n = 2 and prefix "c" this gives s.c0 and s.c1. The paths only follow the layout of a case
// tree; no such files are created.
std::vector<SelectedCase> namedCases(int n, const std::string& prefix) {
  std::vector<SelectedCase> cases;
  for (int i = 0; i < n; ++i) {
    const std::string name = prefix + std::to_string(i);
    cases.push_back(
        {"s." + name, "/r/cases/s/t/" + name + ".test", "/r/cases/s/r/" + name + ".result"});
  }
  return cases;
}

// Known values of 64-bit FNV-1a. They would change with other constants, or if the multiplication
// came before the xor as in FNV-1.
TEST(ShardingTest, Fnv1aKnownValues) {
  EXPECT_EQ(fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

TEST(ShardingTest, ParseShard) {
  EXPECT_EQ(*parseShard("0/1"), (Shard{0, 1}));
  EXPECT_EQ(*parseShard("3/4"), (Shard{3, 4}));
  // The index must be below the count, so 4/4 fails, and 0/0 has no valid index at all. Signs,
  // spaces, missing numbers and a third part are refused rather than partly read.
  for (const char* bad : {"4/4", "0/0", "1", "", "/2", "1/", "-1/2", "a/b", "1/2/3", " 1/2"}) {
    auto s = parseShard(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_EQ(s.error().text(),
              std::string("invalid --shard \"") + bad + "\": expected I/N with 0 <= I < N");
  }
}

TEST(ShardingTest, ShardsPartitionTheSelectionAndNewCasesMoveNoOther) {
  const std::vector<SelectedCase> all = namedCases(300, "c");
  std::vector<std::vector<SelectedCase>> parts;
  std::multiset<std::string> seen;
  for (int64_t i = 0; i < 7; ++i) {
    parts.push_back(casesOfShard(all, {i, 7}));
    // With 300 cases over 7 shards, about 43 each, an empty shard would mean that the names are
    // badly spread.
    EXPECT_FALSE(parts.back().empty()) << "shard " << i;
    for (const SelectedCase& c : parts.back()) seen.insert(c.name);
  }
  ASSERT_EQ(seen.size(), all.size());
  for (const SelectedCase& c : all) EXPECT_EQ(seen.count(c.name), 1u) << c.name;

  // Adding cases (anywhere in the order) leaves the old ones where they were.
  std::vector<SelectedCase> grown = namedCases(20, "new");
  // The 20 new cases go in front, so every old one moves by 20 places. An assignment by position
  // would change, since 20 is not a multiple of 7; one that depends on the name alone does not.
  grown.insert(grown.end(), all.begin(), all.end());
  for (int64_t i = 0; i < 7; ++i) {
    std::vector<SelectedCase> old;
    // The old names start with "s.c" and the new ones with "s.new", so the prefix test keeps just
    // the old cases, still in their order.
    for (const SelectedCase& c : casesOfShard(grown, {i, 7}))
      if (c.name.rfind("s.c", 0) == 0) old.push_back(c);
    EXPECT_EQ(old, parts[size_t(i)]) << "shard " << i;
  }
}

TEST(ShardingTest, ShardSources) {
  // One row: the two options, the environment and the expected outcome. An empty want in a row
  // without an error means that the run is not sharded.
  struct Case {
    std::optional<std::string> shard;
    std::optional<int64_t> shards;
    std::map<std::string, std::string> env;
    std::optional<Shard> want;
    // If this is set, resolving must fail with exactly this text and want is not looked at.
    std::string error;
  };
  const std::map<std::string, std::string> bazel = {{"TEST_TOTAL_SHARDS", "3"},
                                                    {"TEST_SHARD_INDEX", "2"}};
  // The rows also fix which source wins: --shard beats Bazel's variables and GitLab's, --shards
  // with the job index beats CircleCI's, and Bazel's beat CircleCI's. A total set to nothing
  // counts as unset, and a job index without --shards is ignored. GitLab's index 3 of 3 becomes
  // Shard{2, 3}, as shards count from 0 inside.
  const Case cases[] = {
      {{}, {}, {}, std::nullopt, ""},
      {{}, {}, {{"TEST_TOTAL_SHARDS", ""}}, std::nullopt, ""},
      {{}, {}, bazel, Shard{2, 3}, ""},
      {"0/2", {}, bazel, Shard{0, 2}, ""},
      {{}, 4, {{"JOB_COMPLETION_INDEX", "1"}}, Shard{1, 4}, ""},
      {{}, {}, {{"JOB_COMPLETION_INDEX", "1"}}, std::nullopt, ""},
      {"0/2", 2, {}, {}, "--shard and --shards exclude each other"},
      {{}, 4, {}, {}, "--shards needs the shard index in JOB_COMPLETION_INDEX"},
      {{}, 0, {}, {}, "invalid --shards 0: expected a count of at least 1"},
      {{},
       4,
       {{"JOB_COMPLETION_INDEX", "4"}},
       {},
       "invalid JOB_COMPLETION_INDEX \"4\": expected an index from 0 to 3"},
      {{},
       {},
       {{"TEST_TOTAL_SHARDS", "3"}},
       {},
       "invalid TEST_SHARD_INDEX \"\": expected an index from 0 to 2"},
      {{},
       {},
       {{"TEST_TOTAL_SHARDS", "3"}, {"TEST_SHARD_INDEX", "3"}},
       {},
       "invalid TEST_SHARD_INDEX \"3\": expected an index from 0 to 2"},
      {{},
       {},
       {{"TEST_TOTAL_SHARDS", "x"}, {"TEST_SHARD_INDEX", "0"}},
       {},
       "invalid TEST_TOTAL_SHARDS \"x\": expected a count of at least 1"},
      {{},
       {},
       {{"TEST_TOTAL_SHARDS", "0"}, {"TEST_SHARD_INDEX", "0"}},
       {},
       "invalid TEST_TOTAL_SHARDS \"0\": expected a count of at least 1"},
      // Other CI engines: GitLab's index counts from 1, Buildkite's and
      // CircleCI's from 0; an explicit option or Bazel comes first.
      {{}, {}, {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", "3"}}, Shard{2, 3}, ""},
      {{}, {}, {{"CI_NODE_TOTAL", "1"}}, std::nullopt, ""},
      {{},
       {},
       {{"BUILDKITE_PARALLEL_JOB_COUNT", "4"}, {"BUILDKITE_PARALLEL_JOB", "0"}},
       Shard{0, 4},
       ""},
      {{}, {}, {{"CIRCLE_NODE_TOTAL", "2"}, {"CIRCLE_NODE_INDEX", "1"}}, Shard{1, 2}, ""},
      {"1/2", {}, {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", "1"}}, Shard{1, 2}, ""},
      {{}, 4, {{"JOB_COMPLETION_INDEX", "3"}, {"CIRCLE_NODE_TOTAL", "2"}}, Shard{3, 4}, ""},
      {{},
       {},
       {{"CIRCLE_NODE_TOTAL", "5"},
        {"CIRCLE_NODE_INDEX", "4"},
        {"TEST_TOTAL_SHARDS", "3"},
        {"TEST_SHARD_INDEX", "1"}},
       Shard{1, 3},
       ""},
      {{},
       {},
       {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", "0"}},
       {},
       "invalid CI_NODE_INDEX \"0\": expected an index from 1 to 3"},
      {{},
       {},
       {{"CI_NODE_TOTAL", "3"}, {"CI_NODE_INDEX", "4"}},
       {},
       "invalid CI_NODE_INDEX \"4\": expected an index from 1 to 3"},
      {{},
       {},
       {{"BUILDKITE_PARALLEL_JOB_COUNT", "2"}},
       {},
       "invalid BUILDKITE_PARALLEL_JOB \"\": expected an index from 0 to 1"},
      {{},
       {},
       {{"CIRCLE_NODE_TOTAL", "-2"}, {"CIRCLE_NODE_INDEX", "0"}},
       {},
       "invalid CIRCLE_NODE_TOTAL \"-2\": expected a count of at least 1"},
  };
  for (const Case& c : cases) {
    auto got = resolveShard({c.shard, c.shards}, envOf(c.env));
    if (!c.error.empty()) {
      ASSERT_FALSE(got) << c.error;
      EXPECT_EQ(got.error().text(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << (c.shard ? *c.shard : "-");
  }
}

TEST(ShardingTest, TouchesBazelsStatusFile) {
  testing::TempTree t;
  const std::string status = t.at("shard-status");
  ASSERT_TRUE(touchShardStatusFile(envOf({{"TEST_SHARD_STATUS_FILE", status}})));
  struct stat st;
  EXPECT_EQ(::stat(status.c_str(), &st), 0);
  // The parent directory does not exist and is not created, so the failure is reported with the
  // path.
  auto refused = touchShardStatusFile(envOf({{"TEST_SHARD_STATUS_FILE", t.at("no/dir/x")}}));
  ASSERT_FALSE(refused);
  EXPECT_THAT(refused.error().text(), HasSubstr("touch " + t.at("no/dir/x") + ": no such file"));
  // Without the variable there is nothing to touch, and that is a success.
  EXPECT_TRUE(touchShardStatusFile(envOf({})));
}

TEST(TimingsTest, FileRoundTripAndDamage) {
  testing::TempTree t;
  const std::string path = t.at("timings.txt");
  EXPECT_TRUE(readTimingsFile(path)->empty()) << "a missing file is no history";
  // The values span the range the format must keep: 1us is the last of its six decimals, and 2h is
  // far above a second. The name with a tab works because only the first tab in a line separates
  // the duration from the name.
  const CaseTimings timings = {{"s.a", 1500ms}, {"b", 2h}, {"weird\tname", 1us}, {"x\ny", 1s}};
  // Writing succeeds although one name cannot be stored; that entry is left out and does not cost
  // the others their history.
  ASSERT_TRUE(writeTimingsFile(path, timings));
  auto back = readTimingsFile(path);
  ASSERT_TRUE(back) << back.error().text();
  // A name with a line feed cannot be kept; the others come back exactly.
  EXPECT_EQ(*back, (CaseTimings{{"s.a", 1500ms}, {"b", 2h}, {"weird\tname", 1us}}));

  const std::pair<std::string, std::string> damaged[] = {
      {"1.5\ta\nnot a line\n", "line 2: expected seconds, a tab and a case name"},
      {"# c\n\n1.x\ta\n", "line 3: invalid duration \"1.x\""},
      {"-1\ta\n", "line 1: invalid duration \"-1\""},
      {"1.\ta\n", "line 1: invalid duration \"1.\""},
      {"2\t\n", "line 1: expected seconds, a tab and a case name"},
  };
  for (const auto& [text, message] : damaged) {
    auto parsed = parseTimings(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), message);
  }
}

TEST(TimingsTest, LongestFirstWithUnknownCasesAhead) {
  const std::vector<std::string> names = {"a", "b", "c", "d", "e", "f"};
  const CaseTimings timings = {{"b", 1s}, {"c", 5s}, {"e", 3s}, {"f", 3s}, {"gone", 9s}};
  // The result holds indexes into names. The unknown a and d come first in their given order (0,
  // 3), then c with 5s (2), then e and f, which tie at 3s and keep their order (4, 5), then b with
  // 1s (1). The timing of "gone" matches no name and adds nothing.
  EXPECT_THAT(longestFirst(names, timings), ElementsAre(0, 3, 2, 4, 5, 1));
  EXPECT_THAT(longestFirst(names, {}), ElementsAre(0, 1, 2, 3, 4, 5));
}

// Splits the name at its last dot: "alpha/beta.skip" becomes suite alpha/beta and file skip, while
// "top" has no dot and lies directly under /r/cases.
CaseResult record(const std::string& name, CaseStatus status) {
  CaseResult r;
  const size_t dot = name.rfind('.');
  const std::string suite = dot == std::string::npos ? "" : name.substr(0, dot);
  const std::string file = dot == std::string::npos ? name : name.substr(dot + 1);
  const std::string dir = suite.empty() ? "/r/cases" : "/r/cases/" + suite;
  r.files = {name, dir + "/t/" + file + ".test", dir + "/r/" + file + ".result"};
  r.status = status;
  // A case that never started has no attempts; the others begin with one, and a test raises that
  // where it needs a retry.
  r.attempts = status == CaseStatus::kNotRun ? 0 : 1;
  // The same time for every record, whatever its status, makes the sum of a suite easy to work
  // out.
  r.totalElapsed = 1250ms;
  return r;
}

TEST(JUnitTest, EveryOutcomeValidatesAndCounts) {
  std::vector<CaseResult> records = {
      record("alpha.pass", CaseStatus::kPass),       record("alpha.fail", CaseStatus::kFail),
      record("alpha/beta.skip", CaseStatus::kSkip),  record("top", CaseStatus::kPass),
      record("alpha.int", CaseStatus::kInterrupted), record("alpha.never", CaseStatus::kNotRun)};
  records[1].failure = AttemptFailure::plain("mismatch", "x.result:2: result differs");
  records[1].failure->detail = "--- x.result\n+++ y.reject\n@@ -2 +2 @@\n-a\n+b";
  records[1].failure->rejectPath = "/y.reject";
  // The escape character is not allowed in XML 1.0, not even as a character reference, so the
  // report has to spell it out as the visible text \x1b.
  records[2].skipReason = "not <here> & \"now\"\x1b[2J";
  // A pass on the second attempt with its first failure kept: it appears as a flakyFailure and
  // does not add to the failures.
  records[3].attempts = 2;
  records[3].firstFailure = AttemptFailure::plain("error", "lost\nconnection");
  // A start at the epoch makes the timestamp in the report a fixed text.
  const std::string xml = junitXml(records, {std::chrono::system_clock::from_time_t(0), 3s});

  testing::TempTree t;
  const std::string path = t.write("report.xml", xml);
  EXPECT_EQ(testing::junitSchemaProblems(path), "") << xml;
  auto counts = testing::junitCounts(xml);
  EXPECT_EQ(counts["tests"], 6);
  EXPECT_EQ(counts["failures"], 1);
  // The interrupted case and the one that never ran.
  EXPECT_EQ(counts["errors"], 2);
  EXPECT_EQ(counts["skipped"], 1);
  EXPECT_EQ(counts["<testsuite"], 3);  // alpha, alpha/beta and the root
  EXPECT_EQ(counts["<testcase"], 6);
  EXPECT_EQ(counts["<flakyFailure"], 1);

  EXPECT_THAT(xml, HasSubstr("timestamp=\"1970-01-01T00:00:00\""));
  // Four cases of 1.250 s add up to 5.000. The time is the sum over the suite's cases, not the 3s
  // given for the run.
  EXPECT_THAT(xml, HasSubstr("<testsuite name=\"alpha\" tests=\"4\" failures=\"1\" errors=\"2\" "
                             "skipped=\"0\" time=\"5.000\""));
  // A case outside any suite gets "." as its class name.
  EXPECT_THAT(xml, HasSubstr("<testcase name=\"top\" classname=\".\" time=\"1.250\">"));
  // The body is the diff followed by the path of the reject file on a line of its own.
  EXPECT_THAT(xml, HasSubstr("<failure message=\"x.result:2: result differs\" type=\"mismatch\">"
                             "--- x.result\n+++ y.reject\n@@ -2 +2 @@\n-a\n+b\n"
                             "reject file: /y.reject</failure>"));
  // Markup and control characters cannot break the document or a terminal.
  EXPECT_THAT(xml,
              HasSubstr("<skipped message=\"not &lt;here&gt; &amp; &quot;now&quot;\\x1b[2J\"/>"));
  // The line feed is written as a character reference because an XML parser turns a raw one inside
  // an attribute into a space.
  EXPECT_THAT(xml, HasSubstr("<flakyFailure message=\"lost&#10;connection\" type=\"error\">"));
  EXPECT_THAT(xml, HasSubstr("<error message=\"interrupted\" type=\"interrupted\"/>"));
  EXPECT_THAT(xml, HasSubstr("<error message=\"not run\" type=\"not run\"/>"));
}

// A run without cases, such as an empty shard, still has to leave a document that the schema
// accepts. This goes through the function that writes the file, where the test above checks the
// text alone.
TEST(JUnitTest, AnEmptyRunIsAValidReport) {
  testing::TempTree t;
  const std::string path = t.at("empty.xml");
  ASSERT_TRUE(writeJUnitReport(path, {}, {std::chrono::system_clock::now(), 0s}));
  EXPECT_EQ(testing::junitSchemaProblems(path), "");
}

}  // namespace
}  // namespace vantrel::driver
