/*
 * Checks how the text of vantrel.yaml becomes a SuiteConfig and which message each bad input
 * gives. Most cases go through two helpers: one parses text that must be accepted and returns the
 * settings, the other returns the error text for an exact comparison. Tests that read from disk
 * build a temporary test root and call readSuiteConfig, which adds the checks on the file itself.
 * Since messages are compared word for word, a change of wording or of line counting in the parser
 * has to be made here too.
 */
#include "driver/config/suite_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;
using testing::TempTree;

// Parses text that is expected to be valid. A failure is recorded but the settings are still
// returned, so the caller's own checks run on whatever cfg then holds.
SuiteConfig parsed(const std::string& text) {
  SuiteConfig cfg;
  cfg.user = "stale";  // overwritten by the defaults
  auto st = parseSuiteConfig(text, cfg);
  // EXPECT is needed here because the ASSERT macros return without a value, which a function
  // returning SuiteConfig cannot do. The streamed part is evaluated only when the check fails, so
  // error() is not called on a successful status.
  EXPECT_TRUE(st.has_value()) << text << " -> " << st.error().text();
  return cfg;
}

std::string failure(const std::string& text) {
  SuiteConfig cfg;
  auto st = parseSuiteConfig(text, cfg);
  // "no error" equals none of the expected messages, so input that is wrongly accepted shows up as
  // a plain mismatch in the caller.
  return st ? "no error" : st.error().text();
}

// Compares with literal values, so changing one of these defaults in the parser must be matched
// here. Settings that are not listed, such as the kept-failed-size limit, are checked in their own
// tests.
void expectDefaults(const SuiteConfig& cfg) {
  EXPECT_EQ(cfg.scoreDecimals, 0);
  EXPECT_THAT(cfg.suiteScoreDecimals, IsEmpty());
  EXPECT_THAT(cfg.sessionInit, IsEmpty());
  EXPECT_EQ(cfg.user, "root");
  EXPECT_EQ(cfg.password, "");
  EXPECT_THAT(cfg.initFiles, IsEmpty());
  EXPECT_FALSE(cfg.ignoreTrailingSpace);
  // 256 shifted left by 20 is 268435456 bytes, or 256 MiB. The cast to size_t comes before the
  // shift so that the arithmetic is done in the type of the setting.
  EXPECT_EQ(cfg.memoryBudget, size_t{256} << 20);
}

TEST(SuiteConfigTest, NoDocumentMeansDefaults) {
  // Covers an empty text, comments, blank lines, a document marker with nothing after it and an
  // explicit null. All must count as no settings, whereas a scalar such as hello is refused as not
  // being a mapping.
  for (std::string text : {"", "# only\n  # comments\n", "\n\n", "---\n", "--- ~\n"}) {
    SCOPED_TRACE(text);
    expectDefaults(parsed(text));
  }
}

TEST(SuiteConfigTest, EveryKey) {
  // The values mix YAML styles on purpose: a hexadecimal integer, a quoted string, a block scalar,
  // a flow list and a capitalised boolean. One document thus covers both the keys and the ways of
  // writing their values.
  SuiteConfig cfg = parsed(
      "score-result-decimals: 4\n"
      "suite-score-result-decimals:\n"
      "  alpha: 3\n"
      "  alpha/beta: 0x0f\n"
      "suite-session-sql:\n"
      "  alpha: SET @a = 1\n"
      "  beta: |\n"
      "    SET @b = 2;\n"
      "user: tester\n"
      "password: 'se:cret'\n"
      "init-files: [setup.sql, /abs/x.sql]\n"
      "ignore-trailing-space: True\n"
      "connect-log: true\n"
      "multi-result-sets: set-by-set\n"
      "memory-budget: 2GiB\n");
  EXPECT_EQ(cfg.scoreDecimals, 4);
  // 0x0f is read as 15, the highest precision allowed. alpha/beta is a key of its own beside
  // alpha, not nested under it.
  EXPECT_THAT(cfg.suiteScoreDecimals, ElementsAre(Pair("alpha", 3), Pair("alpha/beta", 15)));
  // The plain scalar has no newline at its end, but the block scalar written with | keeps its last
  // one, so the two statements differ in how they end.
  EXPECT_THAT(cfg.sessionInit,
              ElementsAre(Pair("alpha", "SET @a = 1"), Pair("beta", "SET @b = 2;\n")));
  EXPECT_EQ(cfg.user, "tester");
  EXPECT_EQ(cfg.password, "se:cret");
  EXPECT_THAT(cfg.initFiles, ElementsAre("setup.sql", "/abs/x.sql"));
  EXPECT_TRUE(cfg.ignoreTrailingSpace);
  EXPECT_TRUE(cfg.connectLog);
  EXPECT_TRUE(cfg.setBySetResults);
  EXPECT_FALSE(parsed("multi-result-sets: held\n").setBySetResults);
  EXPECT_EQ(cfg.memoryBudget, size_t{2} << 30);
  // A space between number and unit is accepted. Units are powers of 1024, so 512 MiB is 512
  // shifted left by 20.
  EXPECT_EQ(parsed("memory-budget: 512 MiB\n").memoryBudget, size_t{512} << 20);
  // A number without a unit counts bytes. 1048576 is exactly 1MiB, the least size allowed, so this
  // also pins the lower bound as inclusive.
  EXPECT_EQ(parsed("memory-budget: 1048576\n").memoryBudget, size_t{1} << 20);
  EXPECT_EQ(parsed("memory-budget: 4096KiB\n").memoryBudget, size_t{4} << 20);
  EXPECT_EQ(parsed("user: x\n").keptFailedSize, kDefaultKeptFailedSize);
  // The cast must come before the shift: 3 GiB is 3221225472, more than a 32-bit int can hold.
  EXPECT_EQ(parsed("kept-failed-size: 3GiB\n").keptFailedSize, uint64_t{3} << 30);
}

TEST(SuiteConfigTest, PartialFileKeepsOtherDefaults) {
  SuiteConfig cfg = parsed("user: tester\n");
  EXPECT_EQ(cfg.user, "tester");
  // Puts back the one setting the text changed, so that expectDefaults can check that the others
  // kept their defaults.
  cfg.user = "root";
  expectDefaults(cfg);
  // Text settings take any scalar as it is written.
  EXPECT_EQ(parsed("password: 1234\n").password, "1234");
  // A text setting keeps the word true as it stands instead of turning it into a boolean.
  EXPECT_EQ(parsed("user: true\n").user, "true");
  // A key without a value is the zero value of its type.
  EXPECT_EQ(parsed("user:\n").user, "");
  // 15 is the inclusive upper bound, with 16 refused in the Errors test. The next line shows that
  // a leading plus sign is accepted.
  EXPECT_EQ(parsed("score-result-decimals: 15\n").scoreDecimals, 15);
  EXPECT_EQ(parsed("score-result-decimals: +0\n").scoreDecimals, 0);
}

// Type errors carry the line of the offending value, while the 0 to 15 range errors name only the
// key. The two large integers show the difference: 99999999999 is read as an integer and then
// fails the range check, but the one with twenty digits does not fit 64 bits and fails while being
// read. A quoted '3' is text, so it is refused as an integer.
TEST(SuiteConfigTest, Errors) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {"score-result-decimals: 16\n",
       "vantrel.yaml: score-result-decimals must be between 0 and 15"},
      {"score-result-decimals: -1\n",
       "vantrel.yaml: score-result-decimals must be between 0 and 15"},
      {"score-result-decimals: 99999999999\n",
       "vantrel.yaml: score-result-decimals must be between 0 and 15"},
      {"suite-score-result-decimals:\n  alpha: 3\n  beta: 16\n",
       "vantrel.yaml: score precision for beta must be between 0 and 15"},
      {"ignore-trailing-spaces: true\n",
       "vantrel.yaml: line 1: unknown key \"ignore-trailing-spaces\""},
      {"user: a\npassword: b\nuser: c\n",
       "vantrel.yaml: line 3: mapping key \"user\" already defined at line 1"},
      {"suite-session-sql:\n  a: x\n  a: y\n",
       "vantrel.yaml: line 3: mapping key \"a\" already defined at line 2"},
      {"score-result-decimals: abc\n",
       "vantrel.yaml: line 1: cannot use the value \"abc\" as an integer for "
       "score-result-decimals"},
      {"score-result-decimals: '3'\n",
       "vantrel.yaml: line 1: cannot use the value \"3\" as an integer for "
       "score-result-decimals"},
      {"score-result-decimals: 1.5\n",
       "vantrel.yaml: line 1: cannot use the value \"1.5\" as an integer for "
       "score-result-decimals"},
      {"score-result-decimals: 99999999999999999999\n",
       "vantrel.yaml: line 1: integer \"99999999999999999999\" out of range for "
       "score-result-decimals"},
      {"suite-score-result-decimals:\n  alpha: [1]\n",
       "vantrel.yaml: line 2: cannot use a sequence as an integer for "
       "suite-score-result-decimals \"alpha\""},
      {"suite-score-result-decimals: 3\n",
       "vantrel.yaml: line 1: cannot use the value \"3\" as a mapping for "
       "suite-score-result-decimals"},
      {"memory-budget: 1KiB\n",
       "vantrel.yaml: line 1: memory-budget must be a size such as 512MiB or 2GiB (at least "
       "1MiB), not the value \"1KiB\""},
      {"kept-failed-size: lots\n",
       "vantrel.yaml: line 1: kept-failed-size must be a size such as 512MiB or 2GiB (at least "
       "1MiB), not the value \"lots\""},
      {"memory-budget: 2GB\n",
       "vantrel.yaml: line 1: memory-budget must be a size such as 512MiB or 2GiB (at least "
       "1MiB), not the value \"2GB\""},
      {"memory-budget: 99999999999999999999GiB\n",
       "vantrel.yaml: line 1: memory-budget must be a size such as 512MiB or 2GiB (at least "
       "1MiB), not the value \"99999999999999999999GiB\""},
      {"memory-budget: [1]\n",
       "vantrel.yaml: line 1: memory-budget must be a size such as 512MiB or 2GiB (at least "
       "1MiB), not a sequence"},
      {"multi-result-sets: interleaved\n",
       "vantrel.yaml: line 1: multi-result-sets must be \"held\" or \"set-by-set\""},
      {"ignore-trailing-space: yes\n",
       "vantrel.yaml: line 1: cannot use the value \"yes\" as a boolean for "
       "ignore-trailing-space"},
      {"init-files: setup.sql\n",
       "vantrel.yaml: line 1: cannot use the value \"setup.sql\" as a list for init-files"},
      {"init-files:\n  - {a: b}\n",
       "vantrel.yaml: line 2: cannot use a mapping as text for init-files"},
      {"user: [a]\n", "vantrel.yaml: line 1: cannot use a sequence as text for user"},
      {"? [a]\n: b\n", "vantrel.yaml: line 1: key of the settings must be text"},
      {"- user\n", "vantrel.yaml: line 1: expected a mapping of settings, got a sequence"},
      {"hello\n", "vantrel.yaml: line 1: expected a mapping of settings, got the value \"hello\""},
      {"user: a\n---\nuser: b\n", "vantrel.yaml: expected a single YAML document"},
      {"user: a\n...\nuser: [\n", "vantrel.yaml: expected a single YAML document"},
      // The parser makes empty documents of this without end.
      {",", "vantrel.yaml: expected a single YAML document"},
      {"user: a\n...\n,\n", "vantrel.yaml: expected a single YAML document"},
      {"parameters: a=1\n",
       "vantrel.yaml: line 1: cannot use the value \"a=1\" as a list for parameters"},
      {"parameters:\n  - a=1\n  - =1\n",
       "vantrel.yaml: line 3: invalid dovrix parameter \"=1\", expected name=value"},
      {"parameters: ['a=b c']\n",
       "vantrel.yaml: line 1: invalid dovrix parameter \"a=b c\", expected name=value"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.want) << c.text;
}

// The server's file area: which folders of the test root it holds, and the
// harness variables a suite switches on.
TEST(SuiteConfigTest, ServerFilesAndHarnessVariables) {
  // A missing key leaves serverFiles without a value, which must stay distinct from the empty list
  // tested below.
  SuiteConfig none = parsed("user: root\n");
  EXPECT_FALSE(none.serverFiles.has_value());
  EXPECT_FALSE(none.harnessVariables);
  SuiteConfig cfg = parsed(
      "server-files: [std_data, suite/x/std_data]\n"
      "harness-variables: true\n");
  // ASSERT stops the test here, because the next line dereferences the optional and that is
  // undefined without a value.
  ASSERT_TRUE(cfg.serverFiles.has_value());
  EXPECT_THAT(*cfg.serverFiles, ElementsAre("std_data", "suite/x/std_data"));
  EXPECT_TRUE(cfg.harnessVariables);
  // An empty list says: no server files, not even std_data.
  SuiteConfig empty = parsed("server-files: []\n");
  ASSERT_TRUE(empty.serverFiles.has_value());
  EXPECT_TRUE(empty.serverFiles->empty());
  // Entries must be relative paths without . or .. parts and must not be empty. The collision
  // check looks at the first folder of the path, so mysqld.1/data is refused because of mysqld.1.
  struct Case {
    std::string text, want;
  } cases[] = {
      {"server-files: [../etc]\n",
       "vantrel.yaml: line 1: server-files entry \"../etc\" must name a folder below the test "
       "root"},
      {"server-files:\n  - std_data\n  - /etc\n",
       "vantrel.yaml: line 3: server-files entry \"/etc\" must name a folder below the test "
       "root"},
      {"server-files: [a/./b]\n",
       "vantrel.yaml: line 1: server-files entry \"a/./b\" must name a folder below the test "
       "root"},
      {"server-files: ['']\n",
       "vantrel.yaml: line 1: server-files entry \"\" must name a folder below the test root"},
      {"server-files: [tmp]\n",
       "vantrel.yaml: line 1: server-files entry \"tmp\" collides with the server's own tmp "
       "folder"},
      {"server-files: [mysqld.1/data]\n",
       "vantrel.yaml: line 1: server-files entry \"mysqld.1/data\" collides with the server's "
       "own mysqld.1 folder"},
      {"harness-variables: on\n",
       "vantrel.yaml: line 1: cannot use the value \"on\" as a boolean for harness-variables"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.text), c.want) << c.text;
}

TEST(SuiteConfigTest, ReaderErrorsNameTheLine) {
  EXPECT_THAT(failure("user: a\ninit-files: [a\n"),
              AllOf(StartsWith("vantrel.yaml: line 3, column 1: "), HasSubstr("flow")));
  // YAML forbids tabs as indentation. The check stops before the line number and so leaves open
  // which line is named.
  EXPECT_THAT(failure("user: a\n\tpassword: b\n"), StartsWith("vantrel.yaml: line "));
  // Hostile nesting is refused, not followed to the end of the stack.
  EXPECT_THAT(failure("user: " + std::string(100000, '[') + std::string(100000, ']') + "\n"),
              StartsWith("vantrel.yaml: "));
}

TEST(SuiteConfigTest, ReadFromTestRoot) {
  TempTree t;
  SuiteConfig cfg;
  cfg.user = "stale";
  // Without a file the call still succeeds and writes the defaults, replacing the stale user
  // rather than leaving the destination as it was.
  ASSERT_TRUE(readSuiteConfig(t.path(), cfg).has_value());  // no file
  expectDefaults(cfg);

  t.write("vantrel.yaml", "user: tester\ninit-files:\n  - setup.sql\n");
  ASSERT_TRUE(readSuiteConfig(t.path(), cfg).has_value());
  EXPECT_EQ(cfg.user, "tester");
  EXPECT_THAT(cfg.initFiles, ElementsAre("setup.sql"));  // rooted by the caller

  // A second tree is needed because vantrel.yaml already exists as a file in the first and cannot
  // also be made a directory there.
  TempTree dir;
  dir.mkdir("vantrel.yaml");
  auto st = readSuiteConfig(dir.path(), cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(), "read " + dir.at("vantrel.yaml") + ": not a regular file");

  // The destination still holds tester from the earlier read. Both values in this text differ from
  // it, so a partly applied read would show in the last check.
  t.write("vantrel.yaml", "user: a\nuser: b\n");
  st = readSuiteConfig(t.path(), cfg);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "vantrel.yaml: line 2: mapping key \"user\" already defined at line 1");
  EXPECT_EQ(cfg.user, "tester");  // a failed read leaves the destination alone
}

TEST(SuiteConfigTest, Parameters) {
  SuiteConfig cfg = parsed("parameters:\n  - max_connections=10\n  - 'sql_mode=ANSI'\n");
  // The quotes belong to YAML and are gone from the value. Each parameter stays one name=value
  // string, in the order of the file.
  EXPECT_THAT(cfg.parameters, ElementsAre("max_connections=10", "sql_mode=ANSI"));
  EXPECT_THAT(parsed("user: a\n").parameters, IsEmpty());
}

TEST(SuiteConfigTest, OnlyBoundedRegularFilesAreRead) {
  TempTree t;
  SuiteConfig cfg;
  const std::string path = t.at("vantrel.yaml");
  // A link to an endless device and a FIFO without a writer are refused at
  // once instead of being read for ever or waited on.
  t.symlink("/dev/zero", "vantrel.yaml");
  auto st = readSuiteConfig(t.path(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + path + ": not a regular file");
  // mkfifo fails if the name exists, so the link has to go first. unlink removes the link itself,
  // not the device it points to.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  st = readSuiteConfig(t.path(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + path + ": not a regular file");
  // The FIFO must be removed before the next write: opening it for writing would block, as nothing
  // reads from it.
  ASSERT_EQ(::unlink(path.c_str()), 0);

  // The two characters in front and the newline make this three bytes longer than the limit. It is
  // a single comment, so size is the only reason to refuse it.
  t.write("vantrel.yaml", "# " + std::string(kMaxSuiteConfigSize, 'x') + "\n");
  st = readSuiteConfig(t.path(), cfg);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + path + ": larger than 1048576 bytes");
  // 2 + (kMaxSuiteConfigSize - 3) + 1 is exactly the limit, which is still accepted.
  t.write("vantrel.yaml", "# " + std::string(kMaxSuiteConfigSize - 3, 'x') + "\n");
  EXPECT_TRUE(readSuiteConfig(t.path(), cfg));
}

// Both settings are off by default, and writing the default out gives the same result as leaving
// the key away. The tracker setting takes one of two words, so its error lists them, while the
// other is an ordinary boolean.
TEST(SuiteConfigTest, ResultConventionsOfTrackersAndOnce) {
  SuiteConfig defaults = parsed("");
  EXPECT_FALSE(defaults.variablesOnOneLine);
  EXPECT_FALSE(defaults.displaySwitchesOnce);
  SuiteConfig cfg = parsed("variable-trackers: one-line\ndisplay-switches-once: true\n");
  EXPECT_TRUE(cfg.variablesOnOneLine);
  EXPECT_TRUE(cfg.displaySwitchesOnce);
  EXPECT_FALSE(parsed("variable-trackers: two-lines\n").variablesOnOneLine);
  EXPECT_FALSE(parsed("display-switches-once: false\n").displaySwitchesOnce);

  SuiteConfig kept;
  base::Status st = parseSuiteConfig("variable-trackers: one\n", kept);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "vantrel.yaml: line 1: variable-trackers must be \"two-lines\" or \"one-line\"");
  st = parseSuiteConfig("display-switches-once: sometimes\n", kept);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "vantrel.yaml: line 1: cannot use the value \"sometimes\" as a boolean for "
            "display-switches-once");
}

// The key is the part of a case name before its first dot, so alpha.x.y gives alpha. Slashes stay,
// which lets alpha/beta match a key of that form in the per-suite settings, and a name without a
// dot is returned whole.
TEST(SuiteConfigTest, SuiteKey) {
  EXPECT_EQ(suiteKey("alpha.x"), "alpha");
  EXPECT_EQ(suiteKey("alpha/beta.x"), "alpha/beta");
  EXPECT_EQ(suiteKey("alpha.x.y"), "alpha");
  EXPECT_EQ(suiteKey("x"), "x");
}

}  // namespace
}  // namespace vantrel::driver

namespace vantrel::driver {
namespace {

TEST(SuiteConfigTest, CaseOptionKeys) {
  SuiteConfig cfg = parsed(
      "case-default-options: ['--loose-skip-innodb --skip-log-bin', \"--a='%=ON'\"]\n"
      "disabled:\n  s.x: flaky\n  y: off\n"
      "requirements:\n"
      "  - include: include/have_debug.inc\n"
      "    query: SELECT 1\n"
      "    skip: needs a debug build\n");
  // One list entry may hold several options, split at the blank. The leading dashes and the
  // shell-style quotes are removed, and only the first = separates name from value: --a='%=ON'
  // becomes a=%=ON.
  EXPECT_THAT(cfg.caseDefaultOptions,
              ::testing::ElementsAre("loose-skip-innodb", "skip-log-bin", "a=%=ON"));
  // off stays text here, because the values are reasons and not switches. Keys may be a full case
  // name or a name without a dot.
  EXPECT_EQ(cfg.disabled, (std::map<std::string, std::string>{{"s.x", "flaky"}, {"y", "off"}}));
  // The size is asserted so that the element accesses below do not run past the end of an empty
  // vector.
  ASSERT_EQ(cfg.requirements.size(), 1u);
  EXPECT_EQ(cfg.requirements[0].include, "include/have_debug.inc");
  EXPECT_EQ(cfg.requirements[0].query, "SELECT 1");
  EXPECT_EQ(cfg.requirements[0].skip, "needs a debug build");
  // An unquoted value containing a blank is refused even though its quotes were well formed. For
  // requirements, a missing key is reported at the line where the entry starts, an unknown key at
  // its own line.
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"case-default-options: [innodb]\n",
       "vantrel.yaml: line 1: case-default-options: \"innodb\" is not an option, expected --name "
       "or --name=value"},
      {"case-default-options: ['--a=\"b c\"']\n",
       "vantrel.yaml: line 1: case-default-options: option --a=b c cannot be passed to the "
       "server"},
      {"disabled: [a]\n", "vantrel.yaml: line 1: cannot use a sequence as a mapping for disabled"},
      {"requirements:\n  - include: a.inc\n    query: SELECT 1\n",
       "vantrel.yaml: line 2: each of requirements needs include, query and skip"},
      {"requirements:\n  - include: a.inc\n    when: x\n",
       "vantrel.yaml: line 3: unknown key \"when\" in requirements"},
  };
  for (const auto& [text, want] : bad) EXPECT_EQ(failure(text), want) << text;
}

}  // namespace
}  // namespace vantrel::driver
