// The block loop, step dispatch, the log switches with "ONCE", display
// switches and the file:line chain of errors.
#include "casescript/interpreter/interpreter.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "casescript/interpreter/command_table.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "script_runner.h"

namespace vantrel::casescript {
namespace {

using testing::ScriptRunner;

// Checks the interpreter in two ways: whole scripts go through a ScriptRunner, which yields the
// collected output and the final status, and single items go through `stepText` on a bare
// Interpreter whose fields are then inspected. Interpreter state such as the delimiter, saved
// "ONCE" values and expected errors carries over between calls on one instance, so the order of
// steps inside a test matters. No test here opens a server connection, so a plain statement that
// gets as far as being sent ends in error 2006, which the tests use as proof of dispatch.
// `errorText` maps success to "<ok>", letting one string comparison cover both outcomes.
std::string errorText(const base::Status& st) { return st ? "<ok>" : st.error().text(); }

// Runs one item through `step` as the block loop would hand it over.
base::Status stepText(Interpreter& in, std::string_view text, bool lineForm) {
  ScriptItem item;
  item.text = ScriptText(std::string(text));
  // The form decides the dispatch of an unknown first word: "SELECT 1" in line form is the
  // unsupported directive "select", while in statement form it is sent to the server.
  item.lineForm = lineForm;
  item.line = 1;
  // `step` is called below the block loop, so its errors come back without the "t.test:1: " prefix
  // that whole-script runs show.
  return in.step(base::Context::background(), 0, item);
}

// Variable and command names ignore case: `$N` set by `--let` is the `$n` the loop reads, and
// "ECHO" runs as "echo". The loop counts `$i` through 1, 2 and 3, and the inner `if` drops 2, so
// only i=1 and i=3 are printed.
TEST(Interpreter, RunsLanguageScriptIntoExactOutput) {
  ScriptRunner r;
  // The include changes the delimiter halfway, so its own last command already ends with "//". The
  // change outlives the include: the next command in the outer script must end with "//" too,
  // until `--delimiter ;` sets it back.
  r.writeFile("inc/greet.inc",
              "--echo hello from $who\n"
              "delimiter //;\n"
              "let $sourced = yes//\n");
  const base::Status st = r.run(
      "# a comment line\n"
      "let $who = world;\n"
      "--let $N = 3\n"
      "let $i = 0;\n"
      "while ($i < $n)\n"
      "{\n"
      "  inc $i;\n"
      "  if ($i != 2) {\n"
      "    echo i=$i;\n"
      "  }\n"
      "}\n"
      "--source inc/greet.inc\n"
      "echo after source: $sourced//\n"
      "--delimiter ;\n"
      "ECHO done;\n"
      "--Echo   keep trailing  \n");
  ASSERT_TRUE(st) << errorText(st);
  // The last line shows the trimming rule of line-form echo: the spaces between the name and the
  // text are dropped, the two at the end of the line are kept.
  EXPECT_EQ(r.output(),
            "i=1\n"
            "i=3\n"
            "hello from world\n"
            "after source: yes\n"
            "done\n"
            "keep trailing  \n");
  EXPECT_EQ(r.in.delimiter, ";");
}

TEST(Interpreter, ErrorsCarryTheFileAndLineChain) {
  // One failing script with the full error text it must give. Each enclosing level puts its own
  // position in front, so the outermost comes first and the innermost sits next to the message.
  struct ErrorCase {
    std::string script;
    std::string include;  // content of "x.inc", if any
    std::string want;
  };
  const std::vector<ErrorCase> cases = {
      {"echo a;\n--foo\n", "", "t.test:2: unsupported directive: foo"},
      {"let $i = 0;\nwhile ($i < 2)\n{\n  inc $i;\n  --bogus\n}\n", "",
       "t.test:2: t.test:5: unsupported directive: bogus"},
      {"echo 1;\n\n\n\n\n\n--source x.inc\n", "echo a;\necho b;\n--nope\n",
       "t.test:7: x.inc:3: unsupported directive: nope"},
      {"while (0) {\necho x;\n", "", "t.test:1: t.test:3: missing closing brace"},
      {"echo a;\n}\n", "", "t.test:2: unexpected closing brace"},
      {"{\n", "", "t.test:1: unexpected opening brace"},
      {"if (0)\nSELECT 1;\n", "", "t.test:1: expected opening brace after if (0)"},
      {"echo a;\nSELECT 'x\n", "", "t.test:2: unterminated statement (expected \";\")"},
      {"--source /dev/zero\n", "", "t.test:1: read /dev/zero: not a regular file"},
      {"--source missing.inc\n", "",
       "t.test:1: open " + std::string("ROOT") + "/missing.inc: no such file or directory"},
  };
  for (const ErrorCase& c : cases) {
    // A new runner for each case keeps variables, output and x.inc from leaking into the next one.
    ScriptRunner r;
    if (!c.include.empty()) r.writeFile("x.inc", c.include);
    const base::Status st = r.run(c.script);
    std::string want = c.want;
    // The message holds the absolute path below the runner's root, known only at run time, so the
    // four characters of the ROOT marker are swapped for it here.
    if (auto at = want.find("ROOT"); at != std::string::npos) want.replace(at, 4, r.root());
    // This has to stop the test on success, because the next line reads the error of `st`.
    ASSERT_FALSE(st) << c.script;
    EXPECT_EQ(st.error().text(), want) << c.script;
  }
}

// Prefixes are added to the text without hiding the original error. Callers can still tell a skip
// or an exit from a real failure by type or kind, however many blocks and files it passed through.
TEST(Interpreter, WrappedErrorsKeepTheirKind) {
  ScriptRunner r;
  r.writeFile("x.inc", "if (1) {\n  --skip not today\n}\n");
  base::Status st = r.run("--source x.inc\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "t.test:1: x.inc:1: x.inc:2: not today");
  ASSERT_NE(st.error().find<SkipError>(), nullptr);
  EXPECT_EQ(st.error().find<SkipError>()->reason, "not today");

  ScriptRunner e;
  st = e.run("echo before;\nif (1) {\n--exit\n}\necho after;\n");
  ASSERT_FALSE(st);
  // `--exit` travels as an error so that it unwinds the enclosing `if` and the rest of the script
  // in one go. That is why the run reports failure, "after" is not printed, and a caller must test
  // `isExitRequest` before treating the status as a fault.
  EXPECT_TRUE(isExitRequest(st.error()));
  EXPECT_EQ(e.output(), "before\n");

  ScriptRunner s;
  st = s.run("--perl\n");
  ASSERT_FALSE(st);
  // Only the kind is pinned here, not the wording.
  EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
}

TEST(Interpreter, SourceNestingLimit) {
  ScriptRunner r;
  // A file that sources itself would recurse without end, so only the depth limit can stop this
  // run.
  r.writeFile("self.inc", "--source self.inc\n");
  const base::Status st = r.run("--source self.inc\n");
  ASSERT_FALSE(st);
  const std::string& text = st.error().text();
  EXPECT_TRUE(text.starts_with("t.test:1: self.inc:1: ")) << text;
  EXPECT_TRUE(text.ends_with("self.inc:1: source nesting limit reached at self.inc")) << text;
  // The test file is depth 0; sourcing fails when depth 64 is reached, so 63
  // nested files run, each adding its prefix.
  size_t prefixes = 0;
  // Moving on by one character is enough, because the searched text cannot overlap itself. The
  // closing "at self.inc" lacks the ":1: " and so is not counted.
  for (size_t at = text.find("self.inc:1: "); at != std::string::npos;
       at = text.find("self.inc:1: ", at + 1))
    ++prefixes;
  EXPECT_EQ(prefixes, 63u);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
}

// Pins which names are commands, in which form, and what has already been written when a step
// fails.
TEST(Interpreter, DispatchByCommandName) {
  struct DispatchCase {
    std::string script;
    std::string wantError;  // empty: success
    std::string wantOutput;
  };
  // Directive names are lowered before they are reported, hence "select" for `--SELECT`.
  // `disable_parsing` works only in line form; ended by a delimiter it is sent as a statement.
  // Between the parsing switches lines are not parsed, so neither the bad directive nor the open
  // quote there causes an error, and a missing end is reported at the line of the opening switch.
  // `send` is left out of the echo, which shows just the statement.
  const std::vector<DispatchCase> cases = {
      {"ECHO hi;\n--Echo hi\n-- echo spaced\n", "", "hi\nhi\nspaced\n"},
      {"--SELECT 1\n", "t.test:1: unsupported directive: select", ""},
      {"--python\n", "t.test:1: unsupported directive: python", ""},
      {"ssh ls;\n", "t.test:1: unsupported directive: ssh", ""},
      {"--enable_parsing\n", "t.test:1: unsupported directive: enable_parsing", ""},
      // Without a session, statements fail as a server that has gone away.
      {"SELECT 1;\n", "t.test:1: Error 2006 (HY000): Tirnavale server has gone away",
       "SELECT 1;\n"},
      {"disable_parsing;\n", "t.test:1: Error 2006 (HY000): Tirnavale server has gone away",
       "disable_parsing;\n"},
      {"send SELECT 1;\n", "t.test:1: Error 2006 (HY000): Tirnavale server has gone away",
       "SELECT 1;\n"},
      {"--disable_parsing\n--bogus\nSELECT 'unterminated\n--enable_parsing\necho after;\n", "",
       "after\n"},
      {"--disable_parsing\necho x;\n", "t.test:1: missing --enable_parsing", ""},
      {"echo a;\n--character_set UTF8MB4\necho b;\n", "", "a\nb\n"},
      {"--character_set gbk\n", "t.test:1: test requires charset gbk", ""},
      {"let $m = boom;\n--die $m here\n", "t.test:2: case assertion failed: boom here", ""},
  };
  for (const DispatchCase& c : cases) {
    ScriptRunner r;
    const base::Status st = r.run(c.script);
    if (c.wantError.empty()) {
      EXPECT_TRUE(st) << c.script << ": " << errorText(st);
    } else {
      EXPECT_EQ(errorText(st), c.wantError) << c.script;
    }
    // Output is compared for failing cases too: a statement is echoed before it is sent, so
    // "SELECT 1;" appears although the send fails.
    EXPECT_EQ(r.output(), c.wantOutput) << c.script;
  }
}

// The table is keyed by whole lower-case names: "ECHO", "echo2" and the empty name find nothing.
// Lowering is therefore the caller's job before `findCommand`.
TEST(Interpreter, CommandTableLookup) {
  // Spot checks of the error-check column and that the names used by the
  // block loop are not table commands.
  const std::vector<std::pair<std::string, ErrorCheck>> checks = {
      {"let", ErrorCheck::kServerErrorOnly}, {"eval", ErrorCheck::kAlways},
      {"send", ErrorCheck::kOnFailure},      {"echo", ErrorCheck::kNever},
      {"connect", ErrorCheck::kAlways},      {"reap", ErrorCheck::kAlways},
  };
  for (const auto& [name, check] : checks) {
    const CommandEntry* e = findCommand(name);
    // Stops the test before the null entry would be read on the next line.
    ASSERT_NE(e, nullptr) << name;
    EXPECT_EQ(e->check, check) << name;
  }
  for (std::string_view absent : {"if", "while", "{", "}", "disable_parsing", "ECHO", "echo2", ""})
    EXPECT_EQ(findCommand(absent), nullptr) << absent;
  // The layout commands are unwrapped by `step`, not run by a handler.
  for (std::string_view layout : {"query_vertical", "query_horizontal"}) {
    const CommandEntry* e = findCommand(layout);
    ASSERT_NE(e, nullptr) << layout;
    // A null handler marks an entry that must be unwrapped before the handler is called.
    EXPECT_EQ(e->handler, nullptr) << layout;
  }
  // Every name of the language reaches a handler.
  for (std::string_view name : {"cat_file",
                                "change_user",
                                "character_set",
                                "connect",
                                "connection",
                                "dec",
                                "delimiter",
                                "die",
                                "dirty_close",
                                "disable_abort_on_error",
                                "disable_connect_log",
                                "disable_info",
                                "disable_metadata",
                                "disable_ps_protocol",
                                "disable_query_log",
                                "disable_reconnect",
                                "disable_result_log",
                                "disable_session_track_info",
                                "disable_sorted_result",
                                "disable_warnings",
                                "disconnect",
                                "echo",
                                "enable_abort_on_error",
                                "enable_connect_log",
                                "enable_info",
                                "enable_metadata",
                                "enable_ps_protocol",
                                "enable_query_log",
                                "enable_reconnect",
                                "enable_result_log",
                                "enable_session_track_info",
                                "enable_sorted_result",
                                "enable_warnings",
                                "error",
                                "eval",
                                "exec",
                                "execw",
                                "perl",
                                "python",
                                "ssh",
                                "system",
                                "exit",
                                "explain_protocol",
                                "fixture_dir",
                                "hex_file",
                                "horizontal_results",
                                "inc",
                                "let",
                                "list_files",
                                "ping",
                                "query",
                                "real_sleep",
                                "sleep",
                                "reap",
                                "remove_file",
                                "replace_column",
                                "replace_numeric_round",
                                "replace_regex",
                                "replace_result",
                                "require",
                                "reset_connection",
                                "result_format",
                                "send",
                                "send_eval",
                                "skip",
                                "sorted_result",
                                "source",
                                "temp_dir",
                                "vertical_results",
                                "write_file"})
    EXPECT_NE(findCommand(name), nullptr) << name;
}

// Each "ONCE" saves the value to go back to, and the next step that is compared restores it. All
// four parts share one interpreter, so each relies on the one before having left no saved value
// behind.
TEST(Interpreter, OnceSwitchesComeBackAfterTheNextComparedStep) {
  Interpreter in;
  StringSink sink;
  in.out.setSink(&sink);

  // "ONCE" outlives an echo (never compared) and ends with the next statement.
  ASSERT_TRUE(stepText(in, "disable_result_log ONCE", true));
  EXPECT_FALSE(in.log.resultLog);
  ASSERT_TRUE(stepText(in, "echo a", true));
  EXPECT_FALSE(in.log.resultLog);
  // The statement fails for want of a session, yet the switch is restored: the end of "ONCE" does
  // not depend on success.
  EXPECT_FALSE(stepText(in, "SELECT 1", false));
  EXPECT_TRUE(in.log.resultLog);

  // A lasting change after "ONCE" is not undone.
  ASSERT_TRUE(stepText(in, "disable_query_log ONCE", true));
  // The plain switch discards the value saved by the line before. Otherwise the statement would
  // turn the query log on again.
  ASSERT_TRUE(stepText(in, "disable_query_log", true));
  EXPECT_FALSE(stepText(in, "SELECT 1", false));
  EXPECT_FALSE(in.log.queryLog);

  // A second "ONCE" keeps the value saved first.
  ASSERT_TRUE(stepText(in, "disable_warnings ONCE", true));
  // The first switch saved true and set false. Saving again here would store that false and leave
  // warnings off after the statement. The lower-case "once" and the trailing comment are accepted
  // as well.
  ASSERT_TRUE(stepText(in, "enable_warnings once # comment", true));
  EXPECT_FALSE(stepText(in, "SELECT 1", false));
  EXPECT_TRUE(in.log.warnings);

  // Abort-on-error is inverted: disable sets continueOnError.
  ASSERT_TRUE(stepText(in, "disable_abort_on_error ONCE", true));
  EXPECT_TRUE(in.log.continueOnError);
  // The server error is logged and the case goes on, this once.
  EXPECT_TRUE(stepText(in, "SELECT 1", false));
  EXPECT_FALSE(in.log.continueOnError);
  EXPECT_TRUE(!in.log.hasOnceRestores());
}

// Forms real suites write: a "#" comment after a switch (disable_parsing
// and enable_parsing included) and after sleep's time, and a header whose
// "{" opens the next line with a command after it.
TEST(Interpreter, CommentsAfterSwitchesAndBraceWithCommand) {
  ScriptRunner r;
  const base::Status st = r.run(
      "--disable_query_log # keep paths out\n"
      "echo a;\n"
      "--disable_parsing # not yet\n"
      "echo skipped;\n"
      "--enable_parsing # back\n"
      "--sleep 0.01 # settle\n"
      "let $n = 1;\n"
      "if ($n != 2)\n"
      "{ echo ### differs: $n ###;\n"
      "}\n"
      "if ($n == 2)\n"
      "{ echo never;\n"
      "}\n"
      "--enable_query_log # again\n"
      "echo b;\n");
  ASSERT_TRUE(st) << errorText(st);
  // "a" is printed while the query log is off: that switch hides statements, not echo output.
  EXPECT_EQ(r.output(), "a\n### differs: 1 ###\nb\n");
  EXPECT_TRUE(r.in.log.queryLog);
}

TEST(Interpreter, SwitchArguments) {
  Interpreter in;
  StringSink sink;
  in.out.setSink(&sink);
  // The delimiter at the end of a line-form switch is dropped.
  ASSERT_TRUE(stepText(in, "disable_query_log;", true));
  EXPECT_FALSE(in.log.queryLog);
  // The ending that is dropped follows the current delimiter and is not a fixed ";". The last
  // checks of this test rely on "//" staying set.
  in.delimiter = "//";
  ASSERT_TRUE(stepText(in, "enable_query_log//", true));
  EXPECT_TRUE(in.log.queryLog);

  EXPECT_EQ(errorText(stepText(in, "enable_query_log TWICE", true)),
            "unsupported enable_query_log argument \"TWICE\"");
  EXPECT_TRUE(in.log.queryLog);
  // With another delimiter, a ";" is part of the text: glued to the name it
  // makes another name, after a space it is an argument.
  EXPECT_EQ(errorText(stepText(in, "disable_query_log;", true)),
            "unsupported directive: disable_query_log;");
  EXPECT_EQ(errorText(stepText(in, "disable_query_log ;", true)),
            "unsupported disable_query_log argument \";\"");
  // Both rejected forms asked for the log to be turned off, so a value still true shows that a
  // failed switch changes nothing.
  EXPECT_TRUE(in.log.queryLog);
  EXPECT_EQ(errorText(stepText(in, "enable_everything", true)),
            "unsupported directive: enable_everything");
}

// Expected errors belong to the very next step, whatever it is. An echo, which has no server error
// to match, uses them up.
TEST(Interpreter, EveryStepTakesTheExpectedErrors) {
  Interpreter in;
  StringSink sink;
  in.out = OutputWriter(&sink, 1);  // unbuffered
  in.expect = {ExpectedError{1062, ""}};
  ASSERT_TRUE(stepText(in, "echo x", true));
  EXPECT_TRUE(in.expect.empty());
  // The statement after the echo no longer carries the expectation.
  EXPECT_EQ(errorText(stepText(in, "SELECT 1", false)),
            "Error 2006 (HY000): Tirnavale server has gone away");
  // The item text has no terminator; the echo adds the current delimiter, giving "SELECT 1;". It
  // is written before the send, so it is there despite the error.
  EXPECT_EQ(sink.text(), "x\nSELECT 1;\n");
}

TEST(Interpreter, DisplaySwitches) {
  struct SwitchCase {
    std::string script;
    std::string wantError;
    std::string wantOutput;
  };
  // The bounds are tested from both sides: `result_format` refuses 0 and 5, `explain_protocol`
  // takes 0 but refuses 4, and `replace_numeric_round` takes 16 but refuses 17 and -1. The number
  // is parsed and printed anew, so "+3" shows as 3. Variables are not expanded in the argument, so
  // "$v" is refused as written even though it holds 2.
  const std::vector<SwitchCase> cases = {
      {"--result_format 2\n", "", "result_format: 2\n"},
      {"--result_format +3\n", "", "result_format: 3\n"},
      {"--result_format 0\n", "t.test:1: invalid result_format \"0\"", ""},
      {"--result_format 5\n", "t.test:1: invalid result_format \"5\"", ""},
      {"let $v = 2;\n--result_format $v\n", "t.test:2: invalid result_format \"$v\"", ""},
      {"--explain_protocol 0\n", "", "explain_protocol: 0\n"},
      {"--explain_protocol 4\n", "t.test:1: invalid explain_protocol \"4\"", ""},
      {"--replace_numeric_round 16\n", "", ""},
      {"--replace_numeric_round 17\n", "t.test:1: invalid numeric precision \"17\"", ""},
      {"--replace_numeric_round -1\n", "t.test:1: invalid numeric precision \"-1\"", ""},
  };
  for (const SwitchCase& c : cases) {
    ScriptRunner r;
    EXPECT_EQ(errorText(r.run(c.script)), c.wantError.empty() ? "<ok>" : c.wantError) << c.script;
    EXPECT_EQ(r.output(), c.wantOutput) << c.script;
  }

  Interpreter in;
  StringSink sink;
  in.out.setSink(&sink);
  ASSERT_TRUE(stepText(in, "enable_metadata ONCE", true));
  ASSERT_TRUE(stepText(in, "enable_info", false));
  EXPECT_FALSE(stepText(in, "SELECT 1", false));
  // Unlike the log switches, a display switch accepts "ONCE" but stays on: the statement does not
  // undo it and no restore is pending at the end.
  EXPECT_TRUE(in.display.metadata);
  EXPECT_TRUE(in.display.info);
  EXPECT_TRUE(!in.log.hasOnceRestores());
}

// The layout command sets `display.vertical`, runs the rest of its text as a step of its own and
// puts the former value back.
TEST(Interpreter, QueryVerticalRunsTheRestAsOneStatement) {
  Interpreter in;
  StringSink sink;
  // Unbuffered: each write reaches the sink at once.
  in.out = OutputWriter(&sink, 1);
  // The rest is a statement (not the unsupported directive "select"), and the
  // layout switch lasts for that step only.
  EXPECT_EQ(errorText(stepText(in, "query_vertical SELECT 1", true)),
            "Error 2006 (HY000): Tirnavale server has gone away");
  // Restored even though the inner statement failed.
  EXPECT_FALSE(in.display.vertical);
  // Starting from true tells restoring the former value apart from simply clearing the flag, which
  // the first half could not do.
  in.display.vertical = true;
  EXPECT_EQ(errorText(stepText(in, "query_horizontal SELECT 1", true)),
            "Error 2006 (HY000): Tirnavale server has gone away");
  EXPECT_TRUE(in.display.vertical);
  // The rest goes through normal dispatch, so a command name in it runs that command and is not
  // sent to the server.
  ASSERT_TRUE(stepText(in, "query_vertical echo inner", true));
  EXPECT_EQ(sink.text(), "SELECT 1;\nSELECT 1;\ninner\n");
}

TEST(Interpreter, ConnectLogEchoesConnectionCommands) {
  struct EchoCase {
    std::string text;
    std::string want;
  };
  // Variables are expanded in the line for `disconnect` and `connection`, but `connect` shows its
  // arguments as written, so `$u` stays. `dirty_close` is logged as "disconnect". The
  // parenthesised `connect` leaves two spaces after the name, the plain one a single space.
  const std::vector<EchoCase> cases = {
      {"disconnect $c", "disconnect con1;\n"},
      {"dirty_close con1", "disconnect con1;\n"},
      {"connection $c", "connection con1;\n"},
      // A refused connect first writes what it tried (here: no server, no
      // port, no socket).
      {"connect (con2,localhost,$u,,)",
       "connect(localhost,,,,,);\nconnect  con2,localhost,$u,,;\n"},
      {"connect con2,localhost", "connect(localhost,,,,,);\nconnect con2,localhost;\n"},
  };
  for (const EchoCase& c : cases) {
    Interpreter in;
    StringSink sink;
    in.out = OutputWriter(&sink, 1);  // unbuffered
    in.vars.put("c", "con1");
    in.log.connectLog = true;
    // The line is written whatever the command's outcome (there is no
    // session con1 here).
    (void)stepText(in, c.text, true);
    // Only the beginning is compared, which leaves room for anything the command writes after its
    // log line.
    EXPECT_TRUE(sink.text().starts_with(c.want)) << c.text << ": " << sink.text();

    Interpreter quiet;
    StringSink quietSink;
    quiet.out.setSink(&quietSink);
    quiet.log.connectLog = true;
    // The connect log needs the query log as well: with this one off nothing is written, though
    // `connectLog` is on.
    quiet.log.queryLog = false;
    (void)stepText(quiet, c.text, true);
    EXPECT_EQ(quietSink.text(), "") << c.text;
  }
}

// Blank lines and "##" lines are copied to the output as they stand while the query log is on.
// After it is turned off both disappear, but "b" and "c" are still echoed.
TEST(Interpreter, VerbatimLinesFollowTheQueryLog) {
  ScriptRunner r;
  const base::Status st = r.run(
      "--result_format 2\n"
      "echo a;\n"
      "\n"
      "## shown\n"
      "--disable_query_log\n"
      "echo b;\n"
      "\n"
      "## hidden\n"
      "echo c;\n");
  ASSERT_TRUE(st) << errorText(st);
  EXPECT_EQ(r.output(), "result_format: 2\na\n\n## shown\nb\nc\n");
}

// A sink that fails every write.
class FailingSink : public OutputSink {
 public:
  base::Status write(std::string_view) override { return base::errorf("disk full"); }
};

TEST(Interpreter, WriteErrorsAreStickyAndStopStatements) {
  Interpreter in;
  FailingSink sink;
  in.out.setSink(&sink);
  // Buffered: the step succeeds, the error comes with the flush.
  ASSERT_TRUE(stepText(in, "echo x", true));
  EXPECT_EQ(errorText(in.out.flush()), "disk full");
  // Sticky: the statement's echo cannot be written, so it is not sent (no
  // session error about a missing connection).
  EXPECT_EQ(errorText(stepText(in, "SELECT 1", false)), "disk full");
  // The same kind of echo succeeded at the start of the test. It fails now because the writer
  // remembers the error, even without another flush.
  EXPECT_EQ(errorText(stepText(in, "echo y", true)), "disk full");
}

// `$current_connection` is worked out when it is read: a registered session's name wins over the
// stored variable, which is used only once no session is left.
TEST(Interpreter, CurrentConnectionNamesTheRegisteredSession) {
  ScriptRunner r;
  auto s = std::make_unique<Session>();
  r.in.sessions.add("con1", std::move(s));
  // Stored after the session was added, so the "con1" printed below cannot come from this
  // variable.
  r.in.vars.put("current_connection", "default");
  ASSERT_TRUE(r.run("echo $current_connection;\n"));
  (void)r.in.sessions.take("con1");
  r.in.vars.put("current_connection", "-closed_connection-");
  // The upper-case spelling reaches the same special variable.
  ASSERT_TRUE(r.run("echo $CURRENT_CONNECTION;\n"));
  // Both runs use one runner, so its output holds the lines of the two scripts in order.
  EXPECT_EQ(r.output(), "con1\n-closed_connection-\n");
}

}  // namespace
}  // namespace vantrel::casescript
