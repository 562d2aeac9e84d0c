// Commands and result conventions of real suites, run against the MariaDB
// stand-in: evalp, the protocol-mode switches, the one-line variable
// tracker, "ONCE" on the display switches and character_set with two-byte
// character sets.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "casescript/interpreter/interpreter.h"
#include "casescript/results/result_rendering.h"
#include "casescript/script/multibyte_charsets.h"
#include "casescript/session/session.h"
#include "script_runner.h"
#include "server_util.h"

namespace vantrel::casescript {
namespace {

// Checks script commands and output layouts by running whole scripts and comparing their text and
// final error. Two layout choices belong to the suite and not to the script, so runner() takes
// them as flags and sets them in the display settings before a script starts. runCases() carries
// the flags from each table row to a fresh runner with its own "default" session. One test skips
// the server and calls the tracker rendering directly with values made by hand.
base::Context bg() { return base::Context::background(); }

// The empty string stands for success, the same convention as wantError in the tables.
std::string errorText(const base::Status& st) { return st ? "" : st.error().text(); }

// Gives each script a new session on the shared server, with the two display flags chosen case by
// case.
class SuiteConventionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = testing::SharedServer::get(why);
    // When no server can be had, this fatal check stops the test before runner() would follow the
    // null pointer.
    ASSERT_NE(server_, nullptr) << why;
  }

  // A runner whose "default" session runs over TCP, as case sessions do,
  // with the display conventions given.
  std::unique_ptr<testing::ScriptRunner> runner(bool variablesOnOneLine = false,
                                                bool switchesTakeOnce = false) {
    auto r = std::make_unique<testing::ScriptRunner>();
    r->in.sessions.config = server_->tcpSettings();
    r->in.display.variablesOnOneLine = variablesOnOneLine;
    r->in.display.switchesTakeOnce = switchesTakeOnce;
    auto s = openSession(bg(), r->in.sessions.config);
    // Only a recorded failure, because a fatal assertion cannot be used in a function that returns
    // a value. The next line therefore checks the result again.
    EXPECT_TRUE(s) << s.error().text();
    if (s) r->in.sessions.add("default", std::move(*s));
    return r;
  }

  struct ScriptCase {
    std::string name;
    std::string script;
    std::string wantError;  // empty: success
    std::string wantOutput;
    // Both flags default to off, so a row that leaves them out tests the layout of a suite that
    // sets nothing.
    bool variablesOnOneLine = false;
    bool switchesTakeOnce = false;
  };
  // Session variables such as autocommit and switches left on by one script would change the
  // output of the next, so runners are not reused.
  void runCases(const std::vector<ScriptCase>& cases) {
    for (const ScriptCase& c : cases) {
      SCOPED_TRACE(c.name);
      auto r = runner(c.variablesOnOneLine, c.switchesTakeOnce);
      base::Status st = r->run(c.script);
      EXPECT_EQ(errorText(st), c.wantError);
      EXPECT_EQ(r->output(), c.wantOutput);
    }
  }

  testing::SharedServer* server_ = nullptr;
};

// With $v = 42, evalp prints "SELECT $v AS v;" and the server gets 42, while eval prints the 42
// too. In the second case the argument of replace_result is itself expanded to 7. The echo holds
// "$v" and no 7, so it stays as it was; in the row the 7 becomes SEVEN and the 8 is untouched.
TEST_F(SuiteConventionsTest, EvalpEchoesTheStatementAsWrittenAndRunsItExpanded) {
  runCases({
      {"evalp and eval side by side",
       "let $v = 42;\nevalp SELECT $v AS v;\n--evalp SELECT '$v' AS s\neval SELECT $v AS w;\n", "",
       "SELECT $v AS v;\nv\n42\nSELECT '$v' AS s;\ns\n42\nSELECT 42 AS w;\nw\n42\n"},
      {"the echo goes through the replacements like any other",
       "let $v = 7;\n--replace_result $v SEVEN\nevalp SELECT $v + 1 AS n, $v AS v;\n", "",
       "SELECT $v + 1 AS n, $v AS v;\nn\tv\n8\tSEVEN\n"},
      {"an expected error of the expanded statement",
       "let $t = no_such_table;\n--error 1146\nevalp SELECT * FROM $t;\n", "",
       "SELECT * FROM $t;\nERROR 42S02: Table 'test.no_such_table' doesn't exist\n"},
  });
}

// Builds the table in loops: 5 modes, on and off, in 5 spellings make 50 scripts, and one bad
// argument per mode brings it to 55. All 50 must print the same text, which is how "change
// nothing" is checked.
TEST_F(SuiteConventionsTest, ProtocolSwitchesAreAcceptedAndChangeNothing) {
  std::vector<ScriptCase> cases;
  for (std::string mode : {"view_protocol", "cursor_protocol", "ps2_protocol", "service_connection",
                           "prepare_warnings"}) {
    for (std::string name : {"enable_" + mode, "disable_" + mode}) {
      // The spellings cover no argument, ONCE in either case, a trailing comment, a trailing
      // semicolon, and the command without its dashes. The text also serves as the case name.
      for (std::string form : {"--" + name + "\n", "--" + name + " ONCE\n",
                               "--" + name + " once # why\n", "--" + name + ";\n", name + ";\n"}) {
        cases.push_back({form, form + "--echo between\nSELECT 1 AS a;\nSELECT 2 AS b;\n", "",
                         "between\nSELECT 1 AS a;\na\n1\nSELECT 2 AS b;\nb\n2\n"});
      }
    }
    // An argument other than ONCE is refused and not ignored, and the message quotes it as
    // written.
    cases.push_back({"bad argument", "--enable_" + mode + " TWICE\n",
                     "t.test:1: unsupported enable_" + mode + " argument \"TWICE\"", ""});
  }
  runCases(cases);
}

TEST_F(SuiteConventionsTest, VariableTrackersOnOneLineWhenTheSuiteSaysSo) {
  // Shared by the first two cases, so only the flag can account for their different output. The
  // second SET runs with tracking off and must print no tracker lines.
  const std::string script =
      "--enable_session_track_info\nSET @@session.autocommit = 0;\n"
      "--disable_session_track_info\nSET @@session.autocommit = 1;\n";
  const std::string heading = "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n";
  // The flag joins name and value for system variables only. The schema tracker carries a single
  // value, which stays on a line of its own in the last case.
  runCases({
      {"two lines by default", script, "",
       "SET @@session.autocommit = 0;\n" + heading +
           "-- autocommit\n-- OFF\n\nSET @@session.autocommit = 1;\n"},
      {"one line", script, "",
       "SET @@session.autocommit = 0;\n" + heading +
           "-- autocommit: OFF\n\nSET @@session.autocommit = 1;\n",
       true},
      {"another variable, and the other trackers unchanged",
       "--enable_session_track_info\nSET @@session.time_zone = '+01:00';\nUSE test;\n", "",
       "SET @@session.time_zone = '+01:00';\n" + heading +
           "-- time_zone: +01:00\n\nUSE test;\n-- Tracker : SESSION_TRACK_SCHEMA\n-- test\n\n",
       true},
  });
}

TEST(VariableTrackers, PairsOnOneLineAndANameWithoutValueAlone) {
  mysql::TrackerValues trackers;
  // System variables arrive as a flat list of name, value, name, value. Five entries make two
  // pairs and a last name without a partner, which must still be printed, alone. An empty value
  // keeps its place, so the colon and the space after it remain.
  trackers.set(mysql::kTrackSystemVariables,
               {"character_set_client", "sjis", "character_set_results", "", "dangling"});
  trackers.set(mysql::kTrackSchema, {"db2"});
  std::string out;
  appendTrackers(out, trackers, true);
  EXPECT_EQ(out,
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- character_set_client: sjis\n"
            "-- character_set_results: \n-- dangling\n\n"
            "-- Tracker : SESSION_TRACK_SCHEMA\n-- db2\n\n");
  out.clear();
  // The footer reaches the same rendering through its options. Info is not switched on, so the row
  // count of 0 prints nothing and the trackers are all that is left.
  appendFooter(out, {.track = true, .variablesOnOneLine = false}, 0, "", trackers);
  EXPECT_EQ(out,
            "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- character_set_client\n-- sjis\n"
            "-- character_set_results\n-- \n-- dangling\n\n"
            "-- Tracker : SESSION_TRACK_SCHEMA\n-- db2\n\n");
}

// ONCE covers the next statement sent to the server, not the next command, so the echo in between
// does not use it up.
TEST_F(SuiteConventionsTest, DisplaySwitchesTakeOnceWhenTheSuiteSaysSo) {
  // The second SET tells the two meanings apart: it prints no tracker when ONCE is honoured and
  // reports autocommit ON when the switch simply lasts.
  const std::string trackerOnce =
      "--enable_session_track_info ONCE\n--echo between\nSET @@session.autocommit = 0;\n"
      "SET @@session.autocommit = 1;\n";
  const std::string trackLines =
      "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit: OFF\n\n";
  const std::string trackLinesOn =
      "-- Tracker : SESSION_TRACK_SYSTEM_VARIABLES\n-- autocommit: ON\n\n";
  const std::string infoOnce = "--enable_info ONCE\nSELECT 1 AS a;\nSELECT 2 AS b;\n";
  // ONCE works in both directions: with info on, --disable_info ONCE silences SELECT 2 and the row
  // count is back for SELECT 3. A plain switch given after ONCE, before any statement, replaces
  // the planned return, so both SELECTs show a row count. vertical_results takes no part in this
  // and lasts even with the setting on.
  runCases({
      {"tracker info for one statement", trackerOnce, "",
       "between\nSET @@session.autocommit = 0;\n" + trackLines + "SET @@session.autocommit = 1;\n",
       true, true},
      {"without the setting ONCE lasts", trackerOnce, "",
       "between\nSET @@session.autocommit = 0;\n" + trackLines + "SET @@session.autocommit = 1;\n" +
           trackLinesOn,
       true, false},
      {"info for one statement", infoOnce, "",
       "SELECT 1 AS a;\na\n1\naffected rows: 1\nSELECT 2 AS b;\nb\n2\n", false, true},
      {"off for one statement",
       "--enable_metadata\n--disable_metadata ONCE\nSELECT 1 AS a;\n--disable_metadata\n"
       "--enable_info\n--disable_info ONCE\nSELECT 2 AS b;\nSELECT 3 AS c;\n",
       "", "SELECT 1 AS a;\na\n1\nSELECT 2 AS b;\nb\n2\nSELECT 3 AS c;\nc\n3\naffected rows: 1\n",
       false, true},
      {"a lasting change after ONCE stays",
       "--enable_info ONCE\n--enable_info\nSELECT 1 AS a;\nSELECT 2 AS b;\n", "",
       "SELECT 1 AS a;\na\n1\naffected rows: 1\nSELECT 2 AS b;\nb\n2\naffected rows: 1\n", false,
       true},
      {"the layout switches still ignore ONCE",
       "--vertical_results ONCE\nSELECT 1 AS a;\nSELECT 2 AS b;\n", "",
       "SELECT 1 AS a;\na\t1\nSELECT 2 AS b;\nb\t2\n", false, true},
  });
}

TEST_F(SuiteConventionsTest, TwoByteCharactersWithABackslashRoundTrip) {
  // One character per set whose second byte is 0x5C, sent inside a literal
  // and read back as hexadecimal.
  struct Charset {
    // Used in four places: as the argument of character_set, in SET NAMES, as the introducer in
    // front of the hexadecimal literal, and for the lookup at the end.
    std::string name;
    std::string character;
    std::string hex;
  };
  // In the first row a reader that goes byte by byte would see 0x83 and then a backslash, which
  // would escape the closing quote.
  const Charset charsets[] = {
      {"sjis", "\x83\x5C", "835C"},
      {"cp932", "\x81\x5C", "815C"},
      {"gbk", "\xD5\x5C", "D55C"},
      {"big5", "\xA5\x5C", "A55C"},
  };
  for (const Charset& c : charsets) {
    SCOPED_TRACE(c.name);
    auto r = runner();
    // Checks the bytes in two ways. HEX shows what the server received, 835C for sjis, and the
    // comparison with the same bytes written as a hexadecimal literal must give 1.
    const std::string select = "SELECT HEX('" + c.character + "') AS h, '" + c.character + "' = _" +
                               c.name + " 0x" + c.hex + " AS same";
    // character_set sets how the script is split into statements, and SET NAMES sets how the
    // server reads them. The SELECT needs both in place first. The final echo shows that the
    // statement ended at its own semicolon.
    base::Status st = r->run("--character_set " + c.name + "\nSET NAMES " + c.name + ";\n" +
                             select + ";\n--echo done\n");
    EXPECT_EQ(errorText(st), "");
    EXPECT_EQ(r->output(),
              "SET NAMES " + c.name + ";\n" + select + ";\nh\tsame\n" + c.hex + "\t1\ndone\n");
    // The server reported the client character set that its statements are
    // now read in, which the rewriting of file paths follows.
    Session* s = r->in.sessions.current();
    // Fatal, because the two checks below read through the pointer.
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(s->clientCharsetKnown);
    EXPECT_EQ(s->clientCharset, findMultiByteCharset(c.name));
  }

  // Before character_set the same text is read as single bytes: the second
  // byte escapes the quote and the statement never ends.
  auto r = runner();
  base::Status st = r->run("SET NAMES sjis;\nSELECT HEX('\x83\x5C') AS h;\n");
  EXPECT_EQ(errorText(st), "t.test:2: unterminated statement (expected \";\")");
  // A set the server does not have still skips the case.
  st = runner()->run("--character_set klingon\n");
  EXPECT_EQ(errorText(st), "t.test:1: test requires charset klingon");
}

}  // namespace
}  // namespace vantrel::casescript
