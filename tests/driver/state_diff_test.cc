// Snapshot comparison, exclusions and the report text of the state check.
#include "driver/state/state_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using What = StateChange::What;

// Besides plain items this holds those with rules of their own: a session, a GTID position, and a
// database with an object in it for the exclusions.
const StateSnapshot kBaseline = {
    {{"database", "mtr"}, "latin1_swedish_ci"},
    {{"database", "test"}, "latin1_swedish_ci"},
    {{"table", "mtr.suppressions"}, ""},
    {{"global", "max_connections"}, "151"},
    {{"global", "gtid_binlog_pos"}, ""},
    {{"session", "4"}, "root Sleep"},
    {{"user", "root@localhost"}, "{\"access\":1}"},
};

// The baseline with `changes` applied: a value sets the item, nullopt removes it.
StateSnapshot with(std::initializer_list<
                   std::pair<std::pair<std::string, std::string>, std::optional<std::string>>>
                       changes) {
  StateSnapshot s = kBaseline;
  for (const auto& [key, value] : changes) {
    // An empty string is a value too and sets the item to ""; only nullopt removes it.
    if (value)
      s[key] = *value;
    else
      s.erase(key);
  }
  return s;
}

std::vector<std::string> texts(const std::vector<StateChange>& changes) {
  std::vector<std::string> out;
  for (const StateChange& c : changes) out.push_back(changeText(c));
  return out;
}

TEST(StateDiffTest, AnUnchangedSnapshotHasNoChanges) {
  EXPECT_THAT(diffSnapshots(kBaseline, kBaseline, {}), IsEmpty());
}

TEST(StateDiffTest, ChangesAsTheReportNamesThem) {
  struct Case {
    StateSnapshot after;
    std::vector<StateExclusion> exclusions;
    std::vector<std::string> want;
  };
  // An added item prints its name alone, even if it has a value, and a removed one gets "removed".
  // A changed one prints both values, or just "changed" when a value is too long, as with the 80
  // characters below.
  const std::vector<Case> cases = {
      {with({{{"table", "test.t1"}, ""}}), {}, {"table test.t1"}},
      {with({{{"database", "mtr"}, std::nullopt}}), {}, {"database mtr removed"}},
      {with({{{"global", "max_connections"}, "77"}}), {}, {"global max_connections 151 → 77"}},
      {with({{{"global", "init_connect"}, ""}}), {}, {"global init_connect"}},
      {with({{{"database", "test"}, "utf8mb4_general_ci"}}),
       {},
       {"database test latin1_swedish_ci → utf8mb4_general_ci"}},
      // A long value is not shown.
      {with({{{"user", "root@localhost"}, std::string(80, 'x')}}),
       {},
       {"user root@localhost changed"}},
      // A new session is described; one that ended or changed its command
      // is nothing left behind.
      {with({{{"session", "9"}, "root Query SELECT SLEEP(30)"}}),
       {},
       {"session 9 (root Query SELECT SLEEP(30))"}},
      {with({{{"session", "4"}, std::nullopt}}), {}, {}},
      {with({{{"session", "4"}, "root Query SELECT 1"}}), {}, {}},
      // The GTID positions move by themselves.
      {with({{{"global", "gtid_binlog_pos"}, "0-1-7"}}), {}, {}},
      // A database exclusion covers the objects in it; patterns ignore case.
      {with({{{"table", "mtr.t2"}, ""}, {{"procedure", "mtr.p"}, ""}, {{"table", "test.t1"}, ""}}),
       {{"database", "MT?"}},
       {"table test.t1"}},
      {with({{{"global", "max_connections"}, "7"}, {{"global", "max_user_connections"}, "8"}}),
       {{"global", "max_c*"}},
       {"global max_user_connections"}},
      // The suite's own kinds come after the built-in ones; built-in kinds in
      // their own order, not alphabetically.
      {with({{{"zeta", "a"}, "1"},
             {{"global", "max_connections"}, "1"},
             {{"table", "test.t1"}, ""},
             {{"alpha", "b"}, "2"},
             {{"user", "u@%"}, "{}"}}),
       {},
       {"table test.t1", "user u@%", "global max_connections 151 → 1", "alpha b", "zeta a"}},
  };
  // Each row is compared with the same baseline, so rows do not affect each other. In the last row
  // the built-in kinds come out as table, user, global, and then the suite's kinds alpha and zeta
  // by name, whatever order they were given in.
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(texts(diffSnapshots(kBaseline, c.after, c.exclusions))));
    EXPECT_EQ(texts(diffSnapshots(kBaseline, c.after, c.exclusions)), c.want);
  }
}

TEST(StateDiffTest, ChangesKeepBothValues) {
  EXPECT_THAT(diffSnapshots(kBaseline, with({{{"global", "max_connections"}, "77"}}), {}),
              ElementsAre(StateChange{What::kChanged, "global", "max_connections", "151", "77"}));
  // Only a session missing from the baseline counts. When session 4 ends, the comparison yields no
  // change at all, so there is nothing for a caller to wait for.
  EXPECT_TRUE(hasNewSession(diffSnapshots(kBaseline, with({{{"session", "12"}, "x"}}), {})));
  EXPECT_FALSE(
      hasNewSession(diffSnapshots(kBaseline, with({{{"session", "4"}, std::nullopt}}), {})));
}

TEST(StateDiffTest, TheMessageNamesEachItemUpToALimit) {
  const std::vector<StateChange> two = {
      {What::kAdded, "table", "test.t1", "", ""},
      {What::kChanged, "global", "max_connections", "151", "77"},
  };
  // The same changes in two forms: one line joined by "; " for the message, and one line per item,
  // each with its line end, for the file. Without changes the message is empty and lacks even its
  // "left behind:" opening.
  EXPECT_EQ(leftBehindText(two), "left behind: table test.t1; global max_connections 151 → 77");
  EXPECT_EQ(leftBehindLines(two), "table test.t1\nglobal max_connections 151 → 77\n");
  EXPECT_EQ(leftBehindText({}), "");

  std::vector<StateChange> many;
  // 25 items exceed the limit of 20, so t0 to t19 are named and the other 5 are only counted.
  for (int i = 0; i < 25; ++i)
    many.push_back({What::kAdded, "table", "test.t" + std::to_string(i), "", ""});
  const std::string text = leftBehindText(many);
  EXPECT_THAT(text, ::testing::StartsWith("left behind: table test.t0; table test.t1; "));
  EXPECT_THAT(text, ::testing::EndsWith("; table test.t19; and 5 more"));
  // 19 separators between the 20 named items and one before "and 5 more".
  EXPECT_EQ(std::count(text.begin(), text.end(), ';'), 20);
  // A name cannot forge a line of its own.
  EXPECT_EQ(leftBehindText({{What::kAdded, "session", "9", "", "root Query SELECT\n1\x1b[2J"}}),
            "left behind: session 9 (root Query SELECT\\n1\\x1b[2J)");
  // The file lists them all.
  const std::string lines = leftBehindLines(many);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 25);
}

// A pattern has to match the whole text, without regard to case. "*" stands for any run of
// characters, even none, and "?" for exactly one, so "a?c" refuses "ac".
TEST(StateDiffTest, GlobPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  };
  // "a*b*c" takes "axxbyyc" with "xx" and "yy" for the stars, but refuses "axxbyy", where no "c"
  // is left for the end. An empty pattern matches only an empty text.
  for (const Case& c : std::vector<Case>{
           {"gtid_*", "gtid_binlog_pos", true},
           {"gtid_*", "xgtid_binlog_pos", false},
           {"*", "", true},
           {"", "", true},
           {"", "a", false},
           {"a?c", "abc", true},
           {"a?c", "ac", false},
           {"*_pos", "gtid_binlog_pos", true},
           {"*_pos", "gtid_binlog_state", false},
           {"a*b*c", "axxbyyc", true},
           {"a*b*c", "axxbyy", false},
           {"MTR", "mtr", true},
           {"mysqltest_*", "mysqltest_1@localhost", true},
       }) {
    EXPECT_EQ(globMatches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
  // Many stars against a long text that does not match: no blow-up.
  EXPECT_FALSE(globMatches(std::string(50, '*') + "b", std::string(20000, 'a')));
}

}  // namespace
}  // namespace vantrel::driver
