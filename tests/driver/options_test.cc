/*
 * Pins down the command line: accepted spellings, the rules for where options and values end,
 * exact error messages and the full usage text. Most tests go through parseOk(), which turns a
 * parse failure into a test failure, while the help and error tests call parseOptions() themselves
 * to look at the error. The last test works on a bare FlagSet with its own variables, apart from
 * the options of vantrel.
 */
#include "driver/config/options.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vantrel::driver {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

Options parseOk(const std::vector<std::string>& args) {
  auto o = parseOptions(args);
  // An expectation and not an assertion, because GoogleTest's fatal assertions need a function
  // returning void. After a failure the caller goes on with default options.
  EXPECT_TRUE(o.has_value()) << (o ? "" : o.error().text());
  return o ? *o : Options{};
}

TEST(OptionsTest, DefaultsWithoutArguments) {
  Options o = parseOk({});
  EXPECT_EQ(o.caseTimeout, 10min);
  EXPECT_EQ(o.workers, 1);
  EXPECT_EQ(o.query, "SELECT 1");
  EXPECT_EQ(o.testRoot, ".");
  EXPECT_EQ(o.user, "root");
  EXPECT_FALSE(o.listCases);
  // Defaults do not count as given.
  EXPECT_THAT(o.given, IsEmpty());
  EXPECT_THAT(o.selectors, IsEmpty());
}

TEST(OptionsTest, IntegerForms) {
  // The worker count stands in for integer options in general. Zero and negative numbers parse, so
  // the parser itself sets no lower limit on it, and both ends of the 64-bit range are accepted.
  struct Case {
    std::string arg;
    int64_t want;
  } cases[] = {
      {"-j=4", 4},
      {"--j=4", 4},
      {"-j=+7", 7},
      {"-j=-3", -3},
      {"-j=0", 0},
      {"-j=-0", 0},
      {"-j=10", 10},
      {"-j=9223372036854775807", INT64_MAX},
      {"-j=-9223372036854775808", INT64_MIN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parseOk({c.arg}).workers, c.want) << c.arg;
  }
}

TEST(OptionsTest, SwitchSpellings) {
  for (std::string v : {"1", "t", "T", "true", "TRUE", "True"})
    EXPECT_TRUE(parseOk({"--list-cases=" + v}).listCases) << v;
  for (std::string v : {"0", "f", "F", "false", "FALSE", "False"}) {
    // The bare switch turns the option on first, so the second spelling has to turn it off again:
    // the later one wins. The option still counts as given although its value is back at the
    // default.
    Options o = parseOk({"--list-cases", "--list-cases=" + v});
    EXPECT_FALSE(o.listCases) << v;
    EXPECT_TRUE(o.wasGiven("list-cases")) << v;
  }
}

TEST(OptionsTest, ValuesAndStopRules) {
  // A switch never takes the next argument; options may follow case names,
  // and "--" ends the options.
  Options o = parseOk({"--list-cases", "a.b", "-j", "3", "c.d"});
  EXPECT_TRUE(o.listCases);
  EXPECT_EQ(o.workers, 3);
  EXPECT_THAT(o.selectors, ElementsAre("a.b", "c.d"));
  // The names come back sorted, not in the order typed: --list-cases was first on the command
  // line.
  EXPECT_THAT(o.given, ElementsAre("j", "list-cases"));

  // Behind the double dash, -j and x are case names, so the worker count stays at 2 and x is not
  // reported as a bad number.
  o = parseOk({"-j", "2", "a.b", "--", "-j", "x"});
  EXPECT_EQ(o.workers, 2);
  EXPECT_THAT(o.selectors, ElementsAre("a.b", "-j", "x"));

  // A dash by itself is a case name, and options after it are still read.
  o = parseOk({"-", "--j=2"});
  EXPECT_EQ(o.workers, 2);
  EXPECT_THAT(o.selectors, ElementsAre("-"));

  // A value option takes the next argument even when it begins with a dash.
  o = parseOk({"--query", "--user", "-test-root=a=b"});
  // Here --user is the value of --query, which is why user is missing from the given names below.
  EXPECT_EQ(o.query, "--user");
  // One dash works like two, and the value starts after the first equals sign, so it may contain
  // another.
  EXPECT_EQ(o.testRoot, "a=b");
  EXPECT_THAT(o.given, ElementsAre("query", "test-root"));

  o = parseOk({"--parameter", "a=1", "-parameter=b=2", "--parameter=a=3"});
  // A repeatable option collects its values in the order typed. The second setting of a does not
  // replace the first.
  EXPECT_THAT(o.parameters, ElementsAre("a=1", "b=2", "a=3"));

  o = parseOk({"--case-timeout", "1h30m", "--user=root", "--init-files="});
  EXPECT_EQ(o.caseTimeout, 90min);
  EXPECT_EQ(o.initFiles, "");
  // Giving an option the value it has by default still counts as giving it, as with user here.
  EXPECT_THAT(o.given, ElementsAre("case-timeout", "init-files", "user"));

  // Zero needs no unit, whereas a bare 10 is refused in the error cases below.
  EXPECT_EQ(parseOk({"-case-timeout=0"}).caseTimeout, 0s);
  // Fractions are allowed: 1.5 s is 1500 ms.
  EXPECT_EQ(parseOk({"-case-timeout=1.5s"}).caseTimeout, 1500ms);
}

TEST(OptionsTest, HelpNames) {
  // Help is reported as an error value of its own, so the caller can tell it from a mistake. In
  // the last row parsing ends at --help, and the unknown option after it is not complained about.
  for (auto args : std::vector<std::vector<std::string>>{
           {"-h"}, {"--h"}, {"-help"}, {"--help"}, {"-j", "2", "--help", "--nope"}}) {
    auto o = parseOptions(args);
    ASSERT_FALSE(o.has_value()) << args[0];
    EXPECT_TRUE(o.error().is(errHelp())) << args[0];
  }
}

TEST(OptionsTest, ParseErrors) {
  // Messages are compared in full. They show long options with two dashes and single letters with
  // one, whatever was typed, so -nope=1 is reported as --nope. Leading zeros are refused with the
  // number to write instead, 10 for 010, rather than being read as octal. The two out-of-range
  // rows are one step past each end of the 64-bit range, next to the limits accepted in
  // IntegerForms.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"--nope"}, "flag provided but not defined: --nope"},
      {{"-nope=1"}, "flag provided but not defined: --nope"},
      {{"-j"}, "flag needs an argument: -j"},
      {{"--list-cases", "--case-list"}, "flag needs an argument: --case-list"},
      {{"-j", "x"}, "invalid value \"x\" for flag -j: not a whole decimal number, such as 4"},
      {{"-j="}, "invalid value \"\" for flag -j: not a whole decimal number, such as 4"},
      {{"-j", "08"}, "invalid value \"08\" for flag -j: leading zeros are not allowed, write 8"},
      {{"-j", "010"}, "invalid value \"010\" for flag -j: leading zeros are not allowed, write 10"},
      {{"-j", "-00"}, "invalid value \"-00\" for flag -j: leading zeros are not allowed, write -0"},
      {{"-j", "0x1F"}, "invalid value \"0x1F\" for flag -j: not a whole decimal number, such as 4"},
      {{"-j", "1.5"}, "invalid value \"1.5\" for flag -j: not a whole decimal number, such as 4"},
      {{"-j", "1\t"}, "invalid value \"1\\t\" for flag -j: not a whole decimal number, such as 4"},
      {{"-j", "9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -j: value out of range"},
      {{"-j=-9223372036854775809"},
       "invalid value \"-9223372036854775809\" for flag -j: value out of range"},
      {{"--case-timeout", "10"},
       "invalid value \"10\" for flag --case-timeout: a duration needs a unit, such as 10s or 10m"},
      {{"--case-timeout=5d"},
       "invalid value \"5d\" for flag --case-timeout: not a duration, such as 90s, 10m or 1h30m "
       "(units ns, us, ms, s, m, h)"},
      {{"--list-cases=yes"}, "invalid boolean value \"yes\" for --list-cases: parse error"},
      {{"--list-cases="}, "invalid boolean value \"\" for --list-cases: parse error"},
      {{"---j"}, "bad flag syntax: ---j"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    auto o = parseOptions(c.args);
    ASSERT_FALSE(o.has_value()) << c.message;
    // A real mistake must not be taken for a request for help.
    EXPECT_FALSE(o.error().is(errHelp()));
    EXPECT_EQ(o.error().text(), c.message);
  }
}

TEST(OptionsTest, UsageText) {
  // One element per output line, with the newline added below; a line break inside a description
  // would need an element of its own. Options are sorted by name, so a new one goes in its
  // alphabetical place and not at the end. Those that can be repeated show "value" as their type,
  // switches show none, and a default appears where it is not zero, false or empty.
  const std::vector<std::string> want = {
      "Usage: vantrel (--dovrix /path/to/dovrix | --server HOST:PORT) [--run-dir DIR] [-j N] "
      "[CASE ...]",
      "Select cases by name, suite/ or pattern (suite.*). Without selectors, discover all cases.",
      "Examples:",
      "  vantrel --dovrix /path/to/dovrix --run-dir /data/test -j 12",
      "  vantrel --dovrix /path/to/dovrix --run-dir /data/test alias2 trx.tsc",
      "  vantrel --dovrix /path/to/dovrix --run-dir /data/test 'inv.*' --fail-fast",
      "  vantrel --dovrix /path/to/dovrix --run-dir /data/test --rerun-failed",
      "  vantrel --dovrix /path/to/dovrix --run-dir /data/test --query 'SELECT 1'",
      "  vantrel --server db.example:3306 --password-file pw --ssl-ca ca.pem --run-dir /data/test",
      "Options:",
      "  --case-list string",
      "    \tmanifest of case names or suite directories, relative to test-root",
      "  --case-timeout duration",
      "    \ttime limit per case attempt (default 10m0s)",
      "  --dovrix string",
      "    \tpath to the dovrix executable, which vantrel starts an instance of per worker (or "
      "--server)",
      "  --durations int",
      "    \tat the end, list the N slowest case runs with their durations (0 for all)",
      "  --fail-fast",
      "    \tafter the first case that fails for good, start no more cases",
      "  --filter value",
      "    \trun only the selected cases whose full name this regular expression finds (a plain "
      "word is a substring; repeatable: any one matches)",
      "  --get-server-public-key",
      "    \tlet caching_sha2_password ask the server for its RSA key when the connection is not "
      "private (plain TCP, or TLS without a certificate check)",
      "  --html string",
      "    \twrite a self-contained HTML page of the case run to this file",
      "  --ignore-trailing-space",
      "    \tignore trailing spaces and tabs when comparing result lines",
      "  --init-files string",
      "    \tcomma-separated SQL files to run on every new case instance",
      "  -j int",
      "    \tnumber of case workers (default 1)",
      "  --junit string",
      "    \twrite a JUnit XML report of the case run to this file (else to $XML_OUTPUT_FILE "
      "when set)",
      "  -k value",
      "    \tthe same as --filter",
      "  --list-cases",
      "    \tprint selected case names without running them",
      "  --parameter value",
      "    \tdovrix parameter name=value (repeatable)",
      "  --password string",
      "    \tcase connection password (visible to other users: prefer --password-file or "
      "$VANTREL_PASSWORD)",
      "  --password-file string",
      "    \tfile whose first line is the case connection password",
      "  --query string",
      "    \tSQL statement to execute (default \"SELECT 1\")",
      "  --record",
      "    \twrite the output of each case whose script runs to its end as its new .result "
      "(one attempt, no retry)",
      "  --repeat string",
      "    \trun each selected case N times, or up to N times until it passes (until-pass:N) or "
      "until it fails (until-fail:N); retries apply within each run (default \"1\")",
      "  --rerun-failed",
      "    \trun the cases that failed in the last run of this test root",
      "  --result string",
      "    \twith --script: write the output to this file instead",
      "  --retries int",
      "    \tfurther attempts of a failed case on a new instance (0 for none) (default 1)",
      "  --run-dir string",
      "    \texisting directory in which the run's directory for instance data is made (default: "
      "a private directory under $TMPDIR or /tmp, or run-dir in vantrel.yaml)",
      "  --run-disabled",
      "    \trun the cases that disabled.def or vantrel.yaml's disabled list skip",
      "  --script string",
      "    \trun this one script file (- for standard input) on the --server and print its output",
      "  --server value",
      "    \tHOST:PORT ([ADDRESS]:PORT for IPv6) of a running server to run cases on instead of "
      "starting instances (repeatable: one per worker)",
      "  --server-public-key string",
      "    \tPEM file of the server's RSA public key: caching_sha2_password seals the password "
      "with it when the connection is not private",
      "  --shard string",
      "    \trun only shard I of N (I/N, I from 0), split by a hash of the case names; without "
      "it TEST_TOTAL_SHARDS and TEST_SHARD_INDEX are honoured",
      "  --shards int",
      "    \tnumber of shards, with this shard's index in JOB_COMPLETION_INDEX",
      "  --ssl-ca string",
      "    \tPEM file of the authority that signed the server's certificate (verifies it)",
      "  --ssl-cert string",
      "    \tPEM file of the client's certificate, with --ssl-key",
      "  --ssl-key string",
      "    \tPEM file of the client's private key",
      "  --ssl-mode string",
      "    \tTLS to the server: disabled, preferred, required, verify-ca or verify-identity "
      "(default \"preferred\")",
      "  --strict-retries",
      "    \tfail the run when a case passed only after a retry",
      "  --test-root string",
      "    \troot containing cases, includes and vantrel.yaml (default \".\")",
      "  --timings string",
      "    \tfile of case durations: run the longest cases first, and update it at the end",
      "  --user string",
      "    \tcase connection user (default \"root\")",
      "  --version",
      "    \tprint the version and exit",
  };
  std::string text;
  for (const auto& line : want) text += line + "\n";
  // The text is compared as a whole, so a changed description or default has to be changed here
  // too.
  EXPECT_EQ(usageText(), text);
}

// The generic parts of the parser: defaults shown only when not zero, and
// the given set.
TEST(FlagSetTest, DefaultsShownOnlyWhenNotZero) {
  // The quote inside the value shows that defaults are printed escaped.
  std::string s = "a\"b";
  std::string empty;
  bool on = true;
  int64_t zero = 0;
  base::Duration none{};
  // The flags write through pointers to the variables above. Those are declared first and so
  // outlive the set.
  FlagSet flags;
  flags.addString("s", &s, "text");
  flags.addString("e", &empty, "empty");
  flags.addBool("b", &on, "switch");
  flags.addInt("n", &zero, "number");
  flags.addDuration("d", &none, "wait");
  // Called before parse(), while the variables still hold their starting values. The options were
  // added as s, e, b, n, d and are listed by name. Only b and s start with something other than
  // zero or empty, so those two show a default.
  EXPECT_EQ(flags.defaults(),
            "  -b\n    \tswitch (default true)\n"
            "  -d duration\n    \twait\n"
            "  -e string\n    \tempty\n"
            "  -n int\n    \tnumber\n"
            "  -s string\n    \ttext (default \"a\\\"b\")\n");
  // The switch needs the equals sign to be turned off, since it never takes the next argument. The
  // option s does take one, which leaves y as the rest.
  auto rest = flags.parse({"-b=false", "-s", "x", "y"});
  ASSERT_TRUE(rest.has_value());
  EXPECT_THAT(*rest, ElementsAreArray({"y"}));
  EXPECT_FALSE(on);
  EXPECT_EQ(s, "x");
  EXPECT_THAT(flags.given(), ElementsAre("b", "s"));
}

}  // namespace
}  // namespace vantrel::driver
