#include <gtest/gtest.h>

#include "casescript/display.h"
#include "casescript/output_writer.h"
#include "casescript/result_format.h"

namespace vantrel::casescript {
namespace {

bool operator==(const Display& a, const Display& b) {
  return a.version == b.version && a.explain == b.explain && a.vertical == b.vertical &&
         a.metadata == b.metadata && a.info == b.info && a.track == b.track;
}

// The targets of one switch command: lasting settings, the pending format,
// the output and a variable expansion that knows $re.
struct Targets {
  Display display;
  ResultFormat pending;
  StringSink sink;
  OutputWriter out{&sink};

  FormatOutcome run(std::string_view name, std::string_view args) {
    DisplayTargets t{display, pending, out, [](std::string_view text) {
                       return text == "$re" ? std::string("/x/y/") : std::string(text);
                     }};
    FormatOutcome o = formatCommand(t, name, args);
    EXPECT_TRUE(out.flush());
    return o;
  }
};

TEST(DisplaySwitches, FlagsSetTheirFieldWhateverTheArgument) {
  struct Case {
    std::string name;
    bool Display::*field;
    bool value;
  };
  const Case cases[] = {
      {"enable_info", &Display::info, true},
      {"disable_info", &Display::info, false},
      {"enable_metadata", &Display::metadata, true},
      {"disable_metadata", &Display::metadata, false},
      {"enable_session_track_info", &Display::track, true},
      {"disable_session_track_info", &Display::track, false},
      {"vertical_results", &Display::vertical, true},
      {"horizontal_results", &Display::vertical, false},
  };
  for (const Case& c : cases) {
    for (std::string_view args : {"", "ONCE", "anything at all"}) {
      SCOPED_TRACE(c.name + " " + std::string(args));
      Targets t;
      t.display.*c.field = !c.value;
      Display want = t.display;
      want.*c.field = c.value;
      FormatOutcome o = t.run(c.name, args);
      EXPECT_TRUE(o.handled);
      EXPECT_TRUE(o.status);
      EXPECT_TRUE(t.display == want);
      EXPECT_EQ(t.sink.text(), "");
    }
  }
}

TEST(DisplaySwitches, IntegerSwitchesEchoValidValuesAndRefuseOthers) {
  struct Case {
    std::string name;
    std::string args;
    std::string error;  // empty: accepted
    std::string echo;
    int Display::*field;
    int value;
  };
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
    FormatOutcome o = t.run(c.name, c.args);
    EXPECT_TRUE(o.handled);
    if (c.error.empty()) {
      EXPECT_TRUE(o.status) << o.status.error().text();
    } else {
      ASSERT_FALSE(o.status);
      EXPECT_EQ(o.status.error().text(), c.error);
      EXPECT_TRUE(o.status.error().has(base::ErrorKind::kScript));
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
    t.pending.digits = 3;
    FormatOutcome o = t.run("replace_numeric_round", c.args);
    EXPECT_TRUE(o.handled);
    if (c.digits) {
      EXPECT_TRUE(o.status);
      EXPECT_EQ(t.pending.digits, c.digits);
    } else {
      ASSERT_FALSE(o.status);
      EXPECT_EQ(o.status.error().text(), "invalid numeric precision \"" + c.args + "\"");
      EXPECT_EQ(t.pending.digits, 3);
    }
    EXPECT_TRUE(t.display == Display{});
    EXPECT_EQ(t.sink.text(), "");
  }
}

TEST(DisplaySwitches, ReplaceRegexSetsThePendingSubstitutions) {
  Targets t;
  FormatOutcome o = t.run("replace_regex", "/a/b/ /b/c/");
  EXPECT_TRUE(o.handled);
  ASSERT_TRUE(o.status) << o.status.error().text();
  EXPECT_EQ(t.pending.replace("xa"), "xc");

  // A single variable reference is expanded.
  o = t.run("replace_regex", "$re");
  ASSERT_TRUE(o.status) << o.status.error().text();
  EXPECT_EQ(t.pending.replace("x"), "y");

  // An error leaves the pending list as it was.
  o = t.run("replace_regex", "/a/b/x");
  EXPECT_TRUE(o.handled);
  ASSERT_FALSE(o.status);
  EXPECT_TRUE(o.status.error().has(base::ErrorKind::kScript));
  EXPECT_EQ(t.pending.replace("x"), "y");
}

TEST(DisplaySwitches, OtherNamesAreNotHandled) {
  for (std::string_view name :
       {"enable_ps_protocol", "disable_ps_protocol", "echo", "query_vertical", "sorted_result",
        "enable_query_log", "result_format_x", "RESULT_FORMAT"}) {
    SCOPED_TRACE(name);
    Targets t;
    FormatOutcome o = t.run(name, "2");
    const bool ps = name.find("ps_protocol") != std::string_view::npos;
    EXPECT_EQ(o.handled, ps);  // accepted and ignored
    EXPECT_TRUE(o.status);
    EXPECT_TRUE(t.display == Display{});
    EXPECT_EQ(t.sink.text(), "");
  }
}

}  // namespace
}  // namespace vantrel::casescript
