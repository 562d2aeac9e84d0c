/*
 * Exercises the path a server option takes from text to a final list. Option-file text is split
 * into words without their leading dashes, each word is reduced to a key that tells which setting
 * it touches, lists are merged so that a later word with the same key replaces an earlier one, and
 * $NAME references are listed or filled in from a map. A separate test covers the reader of the
 * disabled-case list, which yields a map from name to reason. The tests share no state, and most
 * walk a table of input and expected output.
 */
#include "driver/config/server_options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "driver/config/case_options.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

TEST(ServerOptionsTest, ParsesOptionFilesLikeServerCommandLines) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  };
  // Spaces and line ends both separate words, and empty text is an empty list rather than an
  // error. The last row keeps $MYSQL_TMP_DIR as it stands, because filling in variables is a
  // separate step, and drops the carriage return of a CRLF line end.
  const std::vector<Case> cases = {
      {"", {}},
      {"--innodb\n", {"innodb"}},
      {"--loose-innodb --skip-innodb-stats-persistent\n--max_connections=7",
       {"loose-innodb", "skip-innodb-stats-persistent", "max_connections=7"}},
      // Quotes group and disappear; "=" and "%" stay in the value.
      {"--performance-schema-instrument='wait/%=ON'", {"performance-schema-instrument=wait/%=ON"}},
      {"\"--replicate-rewrite-db=test->rewrite\"", {"replicate-rewrite-db=test->rewrite"}},
      {"--init-slave=\"set global x=1\"", {"init-slave=set global x=1"}},
      {"--general-log-file=\"\"", {"general-log-file="}},
      // "#" starts a comment only at the start of a word.
      {"# off for now: --innodb\n--ignore-db-dirs=#rocksdb # why\n", {"ignore-db-dirs=#rocksdb"}},
      {"\t--a=$MYSQL_TMP_DIR/x\r\n", {"a=$MYSQL_TMP_DIR/x"}},
  };
  for (const Case& c : cases) {
    auto parsed = parseServerOptions(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error().text();
    EXPECT_THAT(*parsed, ElementsAreArray(c.want)) << c.text;
  }
}

// A word needs exactly two dashes followed by a name: "--" has no name and "---a" has a dash too
// many. The message quotes the word as written, opening quote included, so it can be found in the
// file.
TEST(ServerOptionsTest, RefusesWordsThatAreNotOptions) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"innodb", "\"innodb\" is not an option, expected --name or --name=value"},
      {"-a", "\"-a\" is not an option, expected --name or --name=value"},
      {"--", "\"--\" is not an option, expected --name or --name=value"},
      {"---a", "\"---a\" is not an option, expected --name or --name=value"},
      {"--a='b", "unterminated quote in \"--a='b\""},
  };
  for (const auto& [text, want] : cases) {
    auto parsed = parseServerOptions(text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_EQ(parsed.error().text(), want);
  }
}

// Prefixes are stripped one after another, the value is cut at "=", and the rest is lower-cased
// with underscores: "loose-skip-innodb" loses "loose-", then "skip-", and leaves "innodb".
TEST(ServerOptionsTest, KeysIgnoreModifiersCaseAndDashes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"innodb", "innodb"},
      {"loose-skip-innodb", "innodb"},
      {"Skip_InnoDB", "innodb"},
      {"loose-innodb-buffer-pool-size=8M", "innodb_buffer_pool_size"},
      {"enable-performance-schema", "performance_schema"},
      {"disable-log-bin", "log_bin"},
      {"maximum-sort-buffer-size=1M", "sort_buffer_size"},
      {"skip-name-resolve", "name_resolve"},
  };
  for (const auto& [option, key] : cases) EXPECT_EQ(optionKey(option), key) << option;
}

// Slots trace as a=1, loose-skip-innodb, b=2; then innodb takes slot two, A=3 slot one and
// loose_b=4 slot three. The new c is appended and c=5 replaces it there, so duplicates within the
// second list collapse too. The replacing word keeps its own spelling.
TEST(ServerOptionsTest, LaterOptionsReplaceInPlace) {
  EXPECT_THAT(
      mergeOptions({"a=1", "loose-skip-innodb", "b=2"}, {"innodb", "A=3", "c", "loose_b=4", "c=5"}),
      ElementsAre("A=3", "innodb", "loose_b=4", "c=5"));
}

TEST(ServerOptionsTest, VariablesAreReplacedOrNamed) {
  const std::map<std::string, std::string> values = {{"VARDIR", "/w/1"}, {"T", "/t"}};
  // A name ends at the first character that cannot belong to it, here "/", and the final "$" has
  // no name after it, so it stays literal.
  EXPECT_THAT(optionVariables("a=$VARDIR/x:${T}/y$"), ElementsAre("VARDIR", "T"));
  EXPECT_EQ(*expandOptionVariables("a=$VARDIR/x:${T}/y$", values), "a=/w/1/x:/t/y$");
  EXPECT_EQ(*expandOptionVariables("plain=1", values), "plain=1");
  // A missing variable is an error, not an empty value, and the message puts back the dashes that
  // parsing removed.
  auto unknown = expandOptionVariables("plugin-load=$HA_X_SO", values);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().text(), "option --plugin-load=$HA_X_SO: unknown variable $HA_X_SO");
}

// The first colon splits name from reason, so "requires x: y" keeps its second one. A line without
// a colon gets an empty reason, and one without a name is dropped. Entries come out sorted by
// name, hence "lonely" before "rocksdb.skip_core_dump".
TEST(DisabledListTest, ReadsNameColonReasonLines) {
  const auto entries = parseDisabledList(
      "##########\n#  Separate the name and the comment with ':'.\n\n"
      "all_vars: obsolete, see sysvars_* tests\n"
      "  ddl_high_priority : Needs fractional @@lock_wait_timeout  \n"
      "rocksdb.skip_core_dump : requires x: y\n"
      "lonely\n"
      " : no name\n");
  EXPECT_THAT(
      entries,
      ElementsAre(
          std::pair<const std::string, std::string>("all_vars", "obsolete, see sysvars_* tests"),
          std::pair<const std::string, std::string>("ddl_high_priority",
                                                    "Needs fractional @@lock_wait_timeout"),
          std::pair<const std::string, std::string>("lonely", ""),
          std::pair<const std::string, std::string>("rocksdb.skip_core_dump", "requires x: y")));
}

}  // namespace
}  // namespace vantrel::driver
