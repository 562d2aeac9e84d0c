// The state check's keys of vantrel.yaml.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/config/suite_config.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Gives the parse error for a text, or "no error" when it is accepted, so a mistake that slips
// through fails the substring match with a readable message. Each call parses into a fresh config.
std::string failure(const std::string& text) {
  SuiteConfig cfg;
  auto st = parseSuiteConfig(text, cfg);
  return st ? "no error" : st.error().text();
}

// The first text names no state check key, so the expectations after it describe the defaults.
TEST(StateCheckConfigTest, TheCheckFailsCasesUnlessTheSuiteSaysOtherwise) {
  SuiteConfig cfg;
  ASSERT_TRUE(parseSuiteConfig("user: root\n", cfg).has_value());
  EXPECT_EQ(cfg.stateCheck.mode, StateCheckMode::kFail);
  EXPECT_THAT(cfg.stateCheck.queries, IsEmpty());
  EXPECT_THAT(cfg.stateCheck.exclusions, IsEmpty());
  // The same config is parsed into again for each text, so every mode has to overwrite the one
  // before. With "fail" last, after "off", that row shows the word being read and not just the
  // default showing through.
  for (const auto& [text, mode] : std::vector<std::pair<std::string, StateCheckMode>>{
           {"check-state: warn\n", StateCheckMode::kWarn},
           {"check-state: off\n", StateCheckMode::kOff},
           {"check-state: fail\n", StateCheckMode::kFail}}) {
    ASSERT_TRUE(parseSuiteConfig(text, cfg).has_value()) << text;
    EXPECT_EQ(cfg.stateCheck.mode, mode) << text;
  }
  // Putting back what a case left on a --server is asked for, never assumed.
  EXPECT_FALSE(cfg.stateCheck.restore);
  // None of the texts parsed so far names this key, so the false seen just before is the default;
  // only now is it set.
  ASSERT_TRUE(parseSuiteConfig("check-state-restore: true\n", cfg).has_value());
  EXPECT_TRUE(cfg.stateCheck.restore);
}

// Queries keep the order of the mapping, and a name may contain a hyphen, as "time-zones" does.
TEST(StateCheckConfigTest, QueriesAndExclusions) {
  SuiteConfig cfg;
  auto st = parseSuiteConfig(
      "check-state-queries:\n"
      "  servers: SELECT Server_name, Host FROM mysql.servers\n"
      "  time-zones: SELECT Name FROM mysql.time_zone_name\n"
      "check-state-exclude:\n"
      "  - database: mtr\n"
      "  - variable: gtid_*\n"
      "  - servers: s?\n",
      cfg);
  ASSERT_TRUE(st.has_value()) << st.error().text();
  EXPECT_THAT(cfg.stateCheck.queries,
              ElementsAre(StateQuery{"servers", "SELECT Server_name, Host FROM mysql.servers"},
                          StateQuery{"time-zones", "SELECT Name FROM mysql.time_zone_name"}));
  // The file says "variable", but the stored kind is "global", the one snapshots use for global
  // variables. "servers" is accepted as a kind because the same text defines a query of that name.
  EXPECT_THAT(cfg.stateCheck.exclusions,
              ElementsAre(StateExclusion{"database", "mtr"}, StateExclusion{"global", "gtid_*"},
                          StateExclusion{"servers", "s?"}));
}

TEST(StateCheckConfigTest, MistakesNameTheValue) {
  struct Case {
    const char* text;
    const char* message;
  };
  for (const Case& c : std::vector<Case>{
           {"check-state: yes\n",
            "vantrel.yaml: line 1: check-state must be fail, warn or off, "
            "not \"yes\""},
           {"check-state: [fail]\n", "check-state must be fail, warn or off, not a collection"},
           {"check-state-restore: yes\n",
            "vantrel.yaml: line 1: check-state-restore must be true or false, not \"yes\""},
           {"check-state-queries:\n  Bad Name: SELECT 1\n",
            "line 2: check-state-queries name \"Bad Name\" must be lower-case letters"},
           {"check-state-queries:\n  table: SELECT 1\n",
            "line 2: check-state-queries name \"table\" is a built-in kind"},
           {"check-state-queries:\n  a: SELECT 1\n  a: SELECT 2\n",
            "line 3: check-state-queries name \"a\" repeated"},
           {"check-state-queries:\n  a: ' '\n", "check-state-queries a is empty"},
           {"check-state-queries: SELECT 1\n", "check-state-queries must be a mapping"},
           {"check-state-exclude:\n  database: mtr\n",
            "line 2: each check-state-exclude entry is one kind and a pattern, such as "
            "database: mtr"},
           {"check-state-exclude:\n  - database: mtr\n    table: x\n",
            "each check-state-exclude entry is one kind and a pattern"},
           {"check-state-exclude:\n  - tables: x\n",
            "vantrel.yaml: check-state-exclude: unknown kind \"tables\" (database, table, "},
       }) {
    EXPECT_THAT(failure(c.text), HasSubstr(c.message)) << c.text;
  }
  // Together with the last row of the table this checks both ends of the list of known kinds. The
  // middle is left open, so another built-in kind can be added without changing the test.
  EXPECT_THAT(failure("check-state-exclude:\n  - tables: x\n"),
              HasSubstr(", variable, or a check-state-queries name)"));
}

}  // namespace
}  // namespace vantrel::driver
