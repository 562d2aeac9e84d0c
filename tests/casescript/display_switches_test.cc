/*
 * Runs switch commands through an interpreter and checks which state each one changes. A test
 * builds a Targets, calls run with a command name and its argument, and then reads the lasting
 * settings, the pending result format and the captured output. The table-driven tests take a new
 * Targets for each row, so no row sees the effect of an earlier one. The regex test keeps one
 * Targets throughout, because its last step depends on the list that the step before it set.
 */
#include <gtest/gtest.h>

#include <set>

#include "casescript/interpreter/display_switches.h"
#include "casescript/interpreter/interpreter.h"

namespace vantrel::casescript {
namespace {

// Lets a test compare with Display{} to show that none of these six fields moved. A field added to
// Display has to be added here too, or a switch that changes it goes unnoticed.
bool operator==(const Display& a, const Display& b) {
  return a.version == b.version && a.explain == b.explain && a.vertical == b.vertical &&
         a.metadata == b.metadata && a.info == b.info && a.track == b.track;
}

// One interpreter that runs switch commands as line-form items, from the
// command table on: its lasting settings, the pending format and the output;
// $re holds a substitution.
struct Targets {
  Interpreter in;
  StringSink sink;
  // These are aliases of the interpreter's own members, not copies: a test can preset a value
  // before run and read the effect after it.
  Display& display = in.display;
  ResultFormat& pending = in.format;

  Targets() {
    in.out.setSink(&sink);
    in.vars.put("re", "/x/y/");
  }

  // Builds the item by hand and gives it to step. The output is flushed even when the command
  // fails, so the sink holds all that was written by the time a test reads it.
  base::Status run(std::string_view name, std::string_view args) {
    ScriptItem item;
    item.text = ScriptText(std::string(name) + " " + std::string(args));
    item.lineForm = true;
    item.line = 1;
    base::Status status = in.step(base::Context::background(), 0, item);
    EXPECT_TRUE(in.out.flush());
    return status;
  }
};

// The flag settings of a Display, in a fixed order, to tell which one a
// switch changed.
std::vector<bool> flags(const Display& d) { return {d.vertical, d.metadata, d.info, d.track}; }

// The one flag that differs between two settings, or -1 when none or several
// do.
int changedFlag(const Display& before, const Display& after) {
  // Version and explain are not among the flags, so a change to one of them alone gives -1. If
  // only metadata differs, the result is 1, its index in flags.
  std::vector<bool> a = flags(before), b = flags(after);
  int changed = -1;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] == b[i]) continue;
    if (changed != -1) return -1;
    changed = static_cast<int>(i);
  }
  return changed;
}

TEST(DisplaySwitches, EachFlagPairTurnsOneSettingOnAndOffWhateverTheArgument) {
  const std::pair<std::string, std::string> pairs[] = {
      {"enable_info", "disable_info"},
      {"enable_metadata", "disable_metadata"},
      {"enable_session_track_info", "disable_session_track_info"},
      {"vertical_results", "horizontal_results"},
  };
  // The three arguments of a pair must hit the same setting, so four distinct indexes at the end
  // mean that no two pairs share one.
  std::set<int> seen;
  for (const auto& [on, off] : pairs) {
    for (std::string_view args : {"", "ONCE", "anything at all"}) {
      SCOPED_TRACE(on + " " + std::string(args));
      Targets t;
      ASSERT_TRUE(t.run(on, args));
      const int flag = changedFlag(Display{}, t.display);
      ASSERT_NE(flag, -1) << "exactly one setting changes";
      seen.insert(flag);
      ASSERT_TRUE(t.run(on, args));
      EXPECT_TRUE(t.display == Display{} || changedFlag(Display{}, t.display) == flag);
      // A single off follows two ons and must restore the defaults, so the switches do not nest.
      ASSERT_TRUE(t.run(off, args));
      EXPECT_TRUE(t.display == Display{}) << off << " undoes " << on;
      EXPECT_EQ(t.sink.text(), "");
      EXPECT_TRUE(t.pending.replace("x") == "x");
    }
  }
  EXPECT_EQ(seen.size(), std::size(pairs)) << "every pair has a setting of its own";
}

TEST(DisplaySwitches, IntegerSwitchesEchoValidValuesAndRefuseOthers) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;  // empty: accepted
    std::string echo;
    // A pointer to member lets one table drive both integer settings.
    int Display::*field;
    int value;
  };
  // The rows sit on the limits: 1 and 4 pass while 0 and 5 fail for result_format, and 0 and 3
  // pass while -1 and 4 fail for explain_protocol. The echo shows the parsed number, so "+3"
  // prints as 3, whereas an error quotes the argument as typed.
  const Case cases[] = {
      {"result_format", "2", "", "result_format: 2\n", &Display::version, 2},
      {"result_format", "1", "", "result_format: 1\n", &Display::version, 1},
      {"result_format", "4", "", "result_format: 4\n", &Display::version, 4},
      {"result_format", "+3", "", "result_format: 3\n", &Display::version, 3},
      {"result_format", "0", "invalid result_format \"0\"", "", &Display::version, 9},
      {"result_format", "5", "invalid result_format \"5\"", "", &Display::version, 9},
      {"result_format", "", "invalid result_format \"\"", "", &Display::version, 9},
      {"result_format", "2x", "invalid result_format \"2x\"", "", &Display::version, 9},
      {"result_format", "$v", "invalid result_format \"$v\"", "", &Display::version, 9},
      {"explain_protocol", "0", "", "explain_protocol: 0\n", &Display::explain, 0},
      {"explain_protocol", "3", "", "explain_protocol: 3\n", &Display::explain, 3},
      {"explain_protocol", "4", "invalid explain_protocol \"4\"", "", &Display::explain, 9},
      {"explain_protocol", "-1", "invalid explain_protocol \"-1\"", "", &Display::explain, 9},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.args);
    Targets t;
    // A value that a refused argument must leave alone.
    t.display.*c.field = c.error.empty() ? -1 : c.value;
    base::Status status = t.run(c.name, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(status) << status.error().text();
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), c.error);
      EXPECT_TRUE(status.error().has(base::ErrorKind::kScript));
    }
    EXPECT_EQ(t.display.*c.field, c.value);
    EXPECT_EQ(t.sink.text(), c.echo);
  }
}

TEST(DisplaySwitches, NumericRoundingIsPendingForTheNextStatement) {
  struct Case {
    std::string args;
    std::optional<int> digits;  // none: refused
  };
  const Case cases[] = {{"0", 0}, {"16", 16}, {"+7", 7}, {"17", {}}, {"-1", {}}, {"x", {}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    Targets t;
    // No row sets 3, so an accepted row proves a write and a refused one proves that the old value
    // stayed.
    t.pending.digits = 3;
    base::Status status = t.run("replace_numeric_round", c.args);
    // This tests whether digits are present, not their value: the "0" row counts as accepted.
    if (c.digits) {
      EXPECT_TRUE(status);
      EXPECT_EQ(t.pending.digits, c.digits);
    } else {
      ASSERT_FALSE(status);
      EXPECT_EQ(status.error().text(), "invalid numeric precision \"" + c.args + "\"");
      EXPECT_EQ(t.pending.digits, 3);
    }
    EXPECT_TRUE(t.display == Display{});
    EXPECT_EQ(t.sink.text(), "");
  }
}

TEST(DisplaySwitches, ReplaceRegexSetsThePendingSubstitutions) {
  Targets t;
  base::Status status = t.run("replace_regex", "/a/b/ /b/c/");
  ASSERT_TRUE(status) << status.error().text();
  // The substitutions run in order, each on the result of the one before: "xa" becomes "xb" and
  // then "xc".
  EXPECT_EQ(t.pending.replace("xa"), "xc");

  // A single variable reference is expanded.
  status = t.run("replace_regex", "$re");
  ASSERT_TRUE(status) << status.error().text();
  EXPECT_EQ(t.pending.replace("x"), "y");

  // An error leaves the pending list as it was.
  status = t.run("replace_regex", "/a/b/x");
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().has(base::ErrorKind::kScript));
  EXPECT_EQ(t.pending.replace("x"), "y");
}

TEST(DisplaySwitches, PreparedProtocolIsAcceptedAndChangesNothing) {
  for (std::string_view name : {"enable_ps_protocol", "disable_ps_protocol"}) {
    SCOPED_TRACE(name);
    Targets t;
    EXPECT_TRUE(t.run(name, "2"));
    EXPECT_TRUE(t.display == Display{});
    EXPECT_EQ(t.sink.text(), "");
  }
}

}  // namespace
}  // namespace vantrel::casescript
