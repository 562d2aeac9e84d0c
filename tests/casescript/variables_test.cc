// Expansion, variable lookup, conditions, comma lists and assignments.
#include "casescript/interpreter/variables.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>
#include <vector>

#include "casescript/interpreter/interpreter.h"
#include "casescript/session/session.h"

namespace vantrel::casescript {
namespace {

const base::Context& bg() {
  static const base::Context ctx = base::Context::background();
  return ctx;
}

std::string errorText(const base::Error& e) { return e.text(); }

// Copying a large value takes time: an expansion looks at the case's context
// between pieces, so a case whose deadline passed while it builds a text
// stops there, leaves the variable as it was and fails with the context's
// error.
TEST(Variables, ALargeExpansionEndsWithTheCasesContext) {
  Interpreter in;
  const std::string piece(kExpansionBytesPerContextCheck, 'x');
  in.vars.put("x", piece);
  base::Context ctx = bg().withCancel();
  // expand takes no context of its own and reads this one; the cancellation comes after the
  // assignment and still has to reach it.
  in.format.context = ctx;
  ctx.cancel();
  // One piece is copied before the first look.
  EXPECT_EQ(expand(in, "$x"), piece);
  EXPECT_FALSE(in.takeNotedFailure());

  // Two pieces put one look between them. expand returns plain text, so the failure shows as an
  // empty string plus a noted error, which the caller has to take.
  EXPECT_EQ(expand(in, "$x$x"), "");
  std::optional<base::Error> noted = in.takeNotedFailure();
  ASSERT_TRUE(noted);
  EXPECT_TRUE(noted->has(base::ErrorKind::kCanceled)) << noted->text();

  // A self-append copies into the stored value; another assignment into a
  // new text.
  for (std::string_view text : {"$x$x$x", "$y$x$x"}) {
    SCOPED_TRACE(text);
    in.vars.put("y", "");
    // The context passed here is live, so the error has to come from in.format.context. With
    // $x$x$x the first $x is the value already stored, which leaves two pieces to copy and a look
    // between them.
    base::Status st = assignVariable(in, bg(), "x", text);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().has(base::ErrorKind::kCanceled)) << st.error().text();
    EXPECT_EQ(in.vars.value("x"), piece);
    EXPECT_FALSE(in.takeNotedFailure());
  }
}

TEST(Variables, Expand) {
  Interpreter in;
  in.vars.put("a", "x");
  in.vars.put("1", "one");
  in.vars.put("long_name_2", "L");
  in.vars.put("d", "$a");
  // Names match without regard to case and run on through letters, digits and underscores, but a
  // leading digit is a name by itself: $12 is variable 1 followed by the text 2. A backslash is
  // dropped before a dollar sign, a double quote or another backslash, and kept before n and t.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"$a$a", "xx"},
      {"\\$a", "$a"},
      {"\\\\$a", "\\x"},
      {"\\\"", "\""},
      {"\\n\\t", "\\n\\t"},
      {"$", "$"},
      {"a$", "a$"},
      {"$ a", "$ a"},
      {"$-", "$-"},
      {"$1a", "onea"},
      {"$12", "one2"},
      {"$a-b", "x-b"},
      {"$A", "x"},
      {"$Long_Name_2!", "L!"},
      {"$undefined_here|", "|"},
      {"$d", "$a"},  // values are not expanded again
      {"trailing\\", "trailing\\"},
      {"", ""},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(expand(in, text), want) << text;
}

TEST(Variables, LookupOrder) {
  Interpreter in;
  ::setenv("VANTREL_VAR_FROMENV", "env value", 1);
  ::setenv("VANTREL_VAR_SHADOWED", "env", 1);
  in.vars.put("shadowed", "script");
  // A name missing from the script's variables is looked up in the environment, in upper case
  // behind VANTREL_VAR_. A script variable hides the environment, and a name found in neither
  // gives empty text.
  EXPECT_EQ(variable(in, "FromEnv"), "env value");
  EXPECT_EQ(variable(in, "shadowed"), "script");
  EXPECT_EQ(variable(in, "nowhere"), "");
  ::unsetenv("VANTREL_VAR_FROMENV");
  ::unsetenv("VANTREL_VAR_SHADOWED");

  in.vars.put("current_connection", "default");
  in.sessions.add("con1", std::make_unique<Session>());
  EXPECT_EQ(variable(in, "current_connection"), "con1");
  // Without a current session the stored text is read.
  (void)in.sessions.take("con1");
  EXPECT_EQ(variable(in, "current_connection"), "default");
}

// The log switches read live, as the suites' includes save and restore them.
TEST(Variables, SwitchStates) {
  Interpreter in;
  EXPECT_EQ(expand(in,
                   "$ENABLED_QUERY_LOG$ENABLED_RESULT_LOG$ENABLED_WARNINGS"
                   "$ENABLED_ABORT_ON_ERROR"),
            "1111");
  in.log.queryLog = false;
  in.log.warnings = false;
  // The abort switch is the inverse of this flag, so true reads as 0; with the result log left on,
  // the four digits become 0100.
  in.log.continueOnError = true;
  EXPECT_EQ(expand(in,
                   "$ENABLED_QUERY_LOG$ENABLED_RESULT_LOG$ENABLED_WARNINGS"
                   "$enabled_abort_on_error"),
            "0100");
}

TEST(Variables, ComparisonInteger) {
  // Leading whitespace may include line breaks, and text after the blank that ends the number is
  // ignored: "12 rows" gives 12, while "12rows" gives no number. Values outside the 64-bit range
  // are refused, not clamped.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"12", 12},
      {"12 rows", 12},
      {" \t\r\n-7\tx", -7},
      {"+5", 5},
      {"05", 5},
      {"12rows", std::nullopt},
      {"1.5", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"12\n", std::nullopt},  // only space and tab end the number
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(comparisonInteger(text), want) << text;
}

TEST(Variables, ConditionTruth) {
  Interpreter in;
  struct TruthCase {
    std::string value;
    bool want;
  };
  // Once blanks and signs are skipped, an empty rest or one that starts with 0 is false. So -0.5
  // and 0abc are false though neither is plain zero, while 1.5 and abc are true.
  const std::vector<TruthCase> cases = {
      {"", false},     {"0", false},   {"00", false},   {"-0.5", false},
      {"0abc", false}, {" 0 ", false}, {"+-0x", false}, {"1", true},
      {"-3", true},    {"abc", true},  {"1.5", true},   {" 7 ", true},
  };
  for (const TruthCase& c : cases) {
    in.vars.put("x", c.value);
    EXPECT_EQ(*condition(in, bg(), "$x"), c.want) << "[" << c.value << "]";
    EXPECT_EQ(*condition(in, bg(), " ! $x "), !c.want) << "[" << c.value << "]";
  }
  EXPECT_TRUE(*condition(in, bg(), "literal"));
  EXPECT_FALSE(*condition(in, bg(), "$never_set"));
}

TEST(Variables, ConditionComparisons) {
  Interpreter in;
  struct CompareCase {
    std::string x;
    std::string cond;
    bool want;
  };
  // Operands that both read as integers compare as numbers, so "05" and "5 apples" equal 5.
  // Otherwise == compares bytes, where a trailing space counts, after a matching pair of quotes is
  // taken off the right side.
  const std::vector<CompareCase> cases = {
      {"5", "$x == 5", true},        {" 5", "$x == 5", true},      {"05", "$x==5", true},
      {"5 apples", "$x == 5", true}, {"5", "$x == 6", false},      {"5", "$x != 6", true},
      {"abc", "$x == abc", true},    {"abc ", "$x == abc", false},  // texts compare byte for byte
      {"5", "$x == abc", false},  // a number never equals a non-number
      {"abc", "$X == 'abc'", true},  {"a b", "$x == 'a b'", true}, {"a b", "$x == \"a b\"", true},
      {"'", "$x == '", true},  // a lone quote is not stripped
      {"3", "$x < 5", true},         {"5", "$x <= 5", true},       {"5", "$x >= 6", false},
      {"-1", "$x > -2", true},       {"2", "$x < $y", true},       {"2", "$x == $y", false},
  };
  in.vars.put("y", "3");
  for (const CompareCase& c : cases) {
    in.vars.put("x", c.x);
    auto got = condition(in, bg(), c.cond);
    ASSERT_TRUE(got) << c.cond << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << "x=[" << c.x << "] " << c.cond;
  }

  in.vars.put("x", "abc");
  // Ordering texts is an error, not a false result. The message quotes the condition with its
  // outer spaces trimmed and $x unexpanded.
  EXPECT_EQ(errorText(condition(in, bg(), " $x < 5 ").error()),
            "non-integer operands in condition \"$x < 5\"");
  EXPECT_EQ(errorText(condition(in, bg(), "!$x == 1").error()),
            "negation and comparison in the same condition");
  EXPECT_TRUE(condition(in, bg(), "!$x == 1").error().has(base::ErrorKind::kScript));
}

TEST(Variables, CommaArgs) {
  Interpreter in;
  in.vars.put("v", "val");
  // Three kinds of quotes protect commas, text between a closing quote and the next comma is
  // dropped, and an unclosed quote takes the rest. Unquoted arguments keep trailing spaces, and a
  // comma at the end adds an empty argument. Variables are expanded even inside single quotes.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"", {""}},
      {"a", {"a"}},
      {"a,b,", {"a", "b", ""}},
      {"  a , b", {"a ", "b"}},
      {"\t a", {"\t a"}},  // only spaces are skipped
      {"'SELECT a, b FROM t', b, 1", {"SELECT a, b FROM t", "b", "1"}},
      {"SELECT a, b FROM t, b, 1", {"SELECT a", "b FROM t", "b", "1"}},
      {"'x'junk, y", {"x", "y"}},
      {"\"unclosed, still", {"unclosed, still"}},
      {"`q,1`", {"q,1"}},
      {"$v, '$v'", {"val", "val"}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(commaArgs(in, text), want) << text;
}

TEST(Variables, AssignmentForms) {
  Interpreter in;
  in.vars.put("q", "query_get_value(SELECT 1, a");
  struct FormCase {
    std::string text;
    std::string want;  // value, or error text prefixed with "!"
  };
  // The interpreter has no session, so a well-formed query ends in the active-connection error,
  // and reaching it shows that parsing succeeded. Malformed forms fail earlier with their own
  // message: the unquoted "SELECT a, b FROM t" splits at its comma and makes four arguments
  // instead of three. "$q, 1)" expands to query_get_value(SELECT 1, a, 1) and has to be recognised
  // as a call.
  const std::vector<FormCase> cases = {
      {" \t\r\n keep  ", "keep  "},
      {"`SELECT 1", "!unterminated query expression"},
      {"`", "!unterminated query expression"},
      {"`SELECT 1` \n", "!query_get_value requires an active connection without a pending query"},
      {"query_get_value(SELECT 1 AS a, a, 1", "!invalid query_get_value arguments"},
      {"QUERY_GET_VALUE(SELECT 1 AS a, a)", "!query_get_value expects query,column,row"},
      {"query_get_value(SELECT a, b FROM t, b, 1)", "!query_get_value expects query,column,row"},
      {"query_get_value('SELECT 1', , 1)", "!query_get_value expects query,column,row"},
      {"query_get_value('SELECT 1', a, x )", "!invalid query_get_value row \"x \""},
      {"query_get_value('SELECT 1', a, -1)", "!invalid query_get_value row \"-1\""},
      {"query_get_value('SELECT 1', a, 2)",
       "!query_get_value requires an active connection without a pending query"},
      {"$q, 1)",
       "!query_get_value requires an active connection without a pending query"},  // the form may
                                                                                   // come from a
                                                                                   // value
      {"query_get_value", "query_get_value"},
  };
  for (const FormCase& c : cases) {
    auto got = assignment(in, bg(), "", c.text);
    if (c.want.starts_with("!")) {
      ASSERT_FALSE(got) << c.text;
      EXPECT_EQ(got.error().text(), c.want.substr(1)) << c.text;
      EXPECT_TRUE(got.error().has(base::ErrorKind::kScript)) << c.text;
    } else {
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

// The in-place self-append gives exactly what the plain expansion gives.
TEST(Variables, SelfAppendMatchesPlainExpansion) {
  struct AppendCase {
    std::string name;
    std::string text;
  };
  // "$s,x" and "$S$s" begin with the assigned variable, but $sx names another one and "x$s" begins
  // with other text. The env case has no stored value at first: its text comes from the
  // environment in round 0 and from the store after that.
  const std::vector<AppendCase> cases = {
      {"s", "$s,x"},    {"s", "$S$s"},  {"s", "  $s tail  "},
      {"s", "$s\\$s"},  {"s", "$sx,1"}, {"unset", "$unset,a"},
      {"env", "$env+"}, {"1", "$1$1"},  {"s", "x$s"},
  };
  ::setenv("VANTREL_VAR_ENV", "from-env", 1);
  for (const AppendCase& c : cases) {
    Interpreter in;
    in.vars.put("s", "ab");
    in.vars.put("sx", "other");
    in.vars.put("1", "9");
    // Computed before the assignment, while the old value is still stored. Leading spaces are cut
    // here because an assignment drops them.
    std::string want = expand(in, std::string_view(c.text).substr(c.text.find_first_not_of(' ')));
    for (int round = 0; round < 3; ++round) {
      ASSERT_TRUE(assignVariable(in, bg(), c.name, c.text)) << c.text;
      EXPECT_EQ(in.vars.value(c.name), want) << c.text << " round " << round;
      // Takes the next round's expected text from the value just stored: "$s,x" goes from ab to
      // ab,x, then ab,x,x, then ab,x,x,x.
      want = expand(in, std::string_view(c.text).substr(c.text.find_first_not_of(' ')));
    }
  }
  ::unsetenv("VANTREL_VAR_ENV");

  // The session name of current_connection is read, not the stored text.
  Interpreter in;
  in.vars.put("current_connection", "default");
  in.sessions.add("con1", std::make_unique<Session>());
  // Appending in place to the stored text would give "default!", so this self-append has to start
  // from the live session name instead.
  ASSERT_TRUE(assignVariable(in, bg(), "current_connection", "$current_connection!"));
  EXPECT_EQ(in.vars.value("current_connection"), "con1!");
}

TEST(Variables, SelfAppendThatFormsAQueryLeavesTheVariableAlone) {
  Interpreter in;
  in.vars.put("q", "query_get");
  auto st = assignVariable(in, bg(), "q", "$q_value('SELECT 1', a, 1)");
  // "$q_value" is another variable: plain text.
  ASSERT_TRUE(st);
  // The name runs on through the underscore to q_value, which is unset and gives nothing, so the
  // old value of q is not part of the result.
  EXPECT_EQ(in.vars.value("q"), "('SELECT 1', a, 1)");

  in.vars.put("q", "query_get");
  st = assignVariable(in, bg(), "q", "$q\\_value('SELECT 1', a, 1)");
  ASSERT_TRUE(st);  // "\_" is kept as is, so this is not a call
  EXPECT_EQ(in.vars.value("q"), "query_get\\_value('SELECT 1', a, 1)");

  in.vars.put("u", "_value('SELECT 1', a, 1)");
  in.vars.put("q", "QUERY_GET");
  // Neither value is a call by itself; joined they read QUERY_GET_value('SELECT 1', a, 1), which
  // is one whatever its letter case. The check has to see the joined text, and the failed query
  // must leave q without the appended part.
  st = assignVariable(in, bg(), "q", "$q$u");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(),
            "query_get_value requires an active connection without a pending query");
  EXPECT_EQ(in.vars.value("q"), "QUERY_GET");

  in.vars.put("q", "query_get_value('SELECT 1', a");
  // Here the stored value already opens the call and the appended text completes it; the error
  // must again leave q as it was.
  st = assignVariable(in, bg(), "q", "$q, 1)");
  ASSERT_FALSE(st);
  EXPECT_EQ(in.vars.value("q"), "query_get_value('SELECT 1', a");
}

}  // namespace
}  // namespace vantrel::casescript
