// if/while, let, inc, dec, echo, sleep, source and delimiter, and the
// cancellation of long loops and sleeps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "script_runner.h"

namespace vantrel::casescript {
namespace {

using testing::ScriptRunner;

std::string errorText(const base::Status& st) { return st ? "<ok>" : st.error().text(); }

struct ScriptCase {
  std::string script;
  std::string wantOutput;
  std::string wantError;  // empty: success
};

void runCases(const std::vector<ScriptCase>& cases) {
  for (const ScriptCase& c : cases) {
    ScriptRunner r;
    const base::Status st = r.run(c.script);
    EXPECT_EQ(errorText(st), c.wantError.empty() ? "<ok>" : c.wantError) << c.script;
    EXPECT_EQ(r.output(), c.wantOutput) << c.script;
  }
}

TEST(ControlFlow, LetIncDecEcho) {
  runCases({
      {"let $A = x;\necho $a;\n", "x\n", ""},
      {"let $x = 1  ;\necho [$x];\n", "[1  ]\n", ""},
      {"--let $x = 1\necho [$x];\n", "[1]\n", ""},
      {"--let $x = 1  \necho [$x];\n", "[1  ]\n", ""},
      {"let x = 5;\necho $x;\n", "5\n", ""},
      {"let $x=a=b;\necho $x;\n", "a=b\n", ""},
      {"let $a-b = v;\necho [$a-b];\n", "[-b]\n", ""},
      {"let $x 5;\n", "", "t.test:1: invalid assignment \"$x 5\""},
      {"let = 5;\n", "", "t.test:1: invalid assignment \"= 5\""},
      {"let $ = 5;\n", "", "t.test:1: invalid assignment \"$ = 5\""},
      {"let $a b = 5;\n", "", "t.test:1: invalid assignment \"$a b = 5\""},
      {"let $n = 41;\ninc $n;\necho $n;\n", "42\n", ""},
      {"let $n =  7 ;\ninc $n;\necho [$n];\n", "[8]\n", ""},
      {"let $n = -1;\ninc $N;\ninc $n;\ndec $n;\necho $n;\n", "0\n", ""},
      {"let $n = 0;\ndec $n;\necho $n;\n", "-1\n", ""},
      {"inc $n;\n", "", "t.test:1: parsing \"\": invalid syntax"},
      {"let $n = 1.5;\ninc $n;\n", "", "t.test:2: parsing \"1.5\": invalid syntax"},
      {"let $n = 9223372036854775807;\ninc $n;\n", "", "t.test:2: inc $n: value out of range"},
      {"inc n;\n", "", "t.test:1: expected a variable: \"n\""},
      {"dec $n x;\n", "", "t.test:1: expected a variable: \"$n x\""},
      {"echo $undefined_var;\n", "\n", ""},
      {"echo;\n--echo\n", "\n\n", ""},
  });
}

TEST(ControlFlow, IfAndWhile) {
  runCases({
      {"let $i = 0;\nwhile ($i < 3) {\n  inc $i;\n  echo $i;\n}\necho end $i;\n",
       "1\n2\n3\nend 3\n", ""},
      {"if (0)\n{\necho no;\n}\necho yes;\n", "yes\n", ""},
      {"if (1) {\necho one;\n}\n", "one\n", ""},
      {"IF (1) { # comment\necho upper;\n}\n", "upper\n", ""},
      {"if (!0) {\n  if ($nope) {\n    echo inner;\n  }\n  echo outer;\n}\n", "outer\n", ""},
      // A body that is not run is still read, so nested blocks and bad
      // commands in it do no harm; its conditions are not evaluated.
      {"if (0) {\n  while ($x < oops) {\n    --bogus\n  }\n}\necho after;\n", "after\n", ""},
      {"if (0)\nSELECT 1;\n", "", "t.test:1: expected opening brace after if (0)"},
      {"while (0)\n", "", "t.test:1: expected opening brace after while (0)"},
      {"let $x = a;\nif ($x < 1) {\n}\n", "",
       "t.test:2: non-integer operands in condition \"$x < 1\""},
      {"let $i = 0;\nwhile ($i < 2) {\n  inc $i;\n  if ($i == 2) {\n    --bogus\n  }\n}\n", "",
       "t.test:2: t.test:4: t.test:5: unsupported directive: bogus"},
      {"if (1) {\n  echo x;\n", "x\n", "t.test:1: t.test:3: missing closing brace"},
      {"echo a;\n}\n", "a\n", "t.test:2: unexpected closing brace"},
  });
}

TEST(ControlFlow, SourceAndDelimiter) {
  ScriptRunner r;
  r.writeFile("sub/set.inc", "let $from_inc = 1;\ndelimiter //;\n");
  r.writeFile("my file.inc", "echo spaced name//\n");
  r.writeFile("sub/nested.inc", "--source sub/set.inc\n");
  const base::Status st = r.run(
      "let $dir = sub;\n"
      "--source $dir/nested.inc\n"
      "echo delimiter now; from_inc=$from_inc//\n"
      "source 'my file.inc' # comment//\n"
      "delimiter ;//\n"
      "echo back;\n");
  ASSERT_TRUE(st) << errorText(st);
  EXPECT_EQ(r.output(), "delimiter now; from_inc=1\nspaced name\nback\n");

  runCases({
      {"--delimiter\n", "", "t.test:1: empty delimiter"},
      {"--source\n", "", "t.test:1: source requires a filename"},
      {"--source a.inc b\n", "", "t.test:1: unexpected argument after source filename: \"b\""},
      {"delimiter $d;\necho x$d\n", "x\n", ""},  // not expanded: "$d" is the delimiter
  });
}

TEST(ControlFlow, SleepDurations) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  const std::vector<std::pair<std::string, base::Duration>> ok = {
      {"0.1", milliseconds(100)},
      {"1m", milliseconds(1)},
      {"2", seconds(2)},
      {"0", {}},
      {"1h1m", std::chrono::hours(1) + std::chrono::milliseconds(1)},
  };
  for (const auto& [text, want] : ok) {
    auto got = sleepDuration(text);
    ASSERT_TRUE(got) << text << ": " << got.error().text();
    EXPECT_EQ(*got, want) << text;
  }
  for (std::string text : {"-1", "", "abc", "1 2", "1s"}) {
    auto got = sleepDuration(text);
    ASSERT_FALSE(got) << text;
    EXPECT_EQ(got.error().text(), "invalid sleep duration " + base::quote(text));
  }
  runCases({
      {"let $t = 0.001;\nsleep $t;\nreal_sleep 0;\necho slept;\n", "slept\n", ""},
      {"sleep -1;\n", "", "t.test:1: invalid sleep duration \"-1\""},
  });
}

TEST(ControlFlow, BlockNestingIsBounded) {
  std::string script;
  for (int i = 0; i <= kMaxBlockDepth; ++i) script += "if (1) {\n";
  ScriptRunner r;
  const base::Status st = r.run(script);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().text().ends_with("blocks nested too deeply (more than 256 levels)"));
}

TEST(ControlFlow, TextsAStepBuildsStopAtTheMemoryBudget) {
  const std::string budget =
      "exceeds the case memory budget of 1 MiB (memory-budget in vantrel.yaml)";
  struct Case {
    std::string script;
    std::string error;
  };
  const Case cases[] = {
      // A variable that doubles until it no longer fits.
      {"let $x = 0123456789abcdef;\nwhile (1) {\n  let $x = $x$x;\n}\n",
       "t.test:2: t.test:3: the value of $x " + budget},
      // The same when the appended text is larger than the value.
      {"let $x = 0123456789abcdef;\nwhile (1) {\n  let $x = $x$x$x;\n}\n",
       "t.test:2: t.test:3: the value of $x " + budget},
      // One expansion of many references to a large value, stopped while it
      // grows, not once it is complete.
      {"let $x = 0123456789abcdef;\nlet $i = 15;\nwhile ($i) {\n  let $x = $x$x;\n  dec $i;\n}\n"
       "echo $x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x;\n",
       "t.test:7: the expansion of a text " + budget},
      // A condition that expands past the budget ends its loop.
      {"let $x = 0123456789abcdef;\nlet $i = 15;\nwhile ($i) {\n  let $x = $x$x;\n  dec $i;\n}\n"
       "while ($x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x$x) {\n}\n",
       "t.test:7: the expansion of a text " + budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    ScriptRunner r;
    r.in.budget.setLimit(size_t{1} << 20);
    const base::Status st = r.run(c.script);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    EXPECT_TRUE(st.error().has(base::ErrorKind::kScript));
    // Nothing of a cut text reaches the output.
    EXPECT_LE(r.output().size(), 1u);
  }
}

// All variables together hold one budget: many values that each fit fail
// together, and a value that is emptied gives its share back. The working
// memory of a step (an expansion) counts beside what the variables hold.
TEST(ControlFlow, VariablesShareTheMemoryBudget) {
  const std::string budget =
      "exceeds the case memory budget of 1 MiB (memory-budget in vantrel.yaml)";
  // $a: 128 KiB of text, so that eight such values (with their names) are
  // just over the budget of 1 MiB.
  const std::string build =
      "let $a = 0123456789abcdef;\nlet $i = 13;\nwhile ($i) {\n  let $a = $a$a;\n  dec $i;\n}\n"
      "let $b = $a;\nlet $a = $b;\nlet $b = ;\n"
      "let $b = $a;\nlet $c = $a;\nlet $d = $a;\nlet $e = $a;\nlet $f = $a;\nlet $g = $a;\n";
  struct Case {
    std::string script;
    std::string error;  // empty: the script passes
  };
  const Case cases[] = {
      {build + "let $h = $a;\n", "t.test:16: the expansion of a text " + budget},
      {build + "let $g = ;\nlet $h = $a;\necho done;\n", ""},
      // An echo of one value that fits alone.
      {build + "echo $a;\n", "t.test:16: the expansion of a text " + budget},
      // A self-append whose grown value would not fit beside the others.
      {build + "let $g = $g$g;\n", "t.test:16: the value of $g " + budget},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script.substr(build.size()));
    ScriptRunner r;
    r.in.budget.setLimit(size_t{1} << 20);
    const base::Status st = r.run(c.script);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << st.error().text();
      EXPECT_EQ(r.output(), "done\n");
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
      EXPECT_NE(st.error().find<OverBudget>(), nullptr);
    }
    // What the variables hold is what the budget counts.
    EXPECT_LE(r.in.budget.used(), r.in.budget.limit());
    EXPECT_GE(r.in.budget.used(), 7 * (size_t{128} << 10));
  }
  // The variables give everything back when they end.
  {
    ScriptRunner r;
    ASSERT_TRUE(r.run(build));
    EXPECT_GE(r.in.budget.used(), 7 * (size_t{128} << 10));
    r.in.vars = VariableStore(&r.in.budget);
    EXPECT_EQ(r.in.budget.used(), 0u);
  }
}

// Output sink that only raises a flag on the first write, so that another
// thread learns that the script is running without reading its output.
class FlagSink : public OutputSink {
 public:
  base::Status write(std::string_view) override {
    started.store(true);
    return base::ok();
  }
  std::atomic<bool> started{false};
};

// Runs `script` and cancels its context from another thread once the script
// has written its first output (unbuffered, so it reaches the sink at once).
base::Status runAndCancel(const std::string& script) {
  ScriptRunner r;
  FlagSink sink;
  r.in.out = OutputWriter(&sink, 1);
  base::Context ctx = base::Context::background().withCancel();
  std::thread canceller([&] {
    while (!sink.started.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ctx.cancel();
  });
  base::Status st = r.run(script, ctx);
  canceller.join();
  return st;
}

TEST(ControlFlow, EndlessLoopEndsByCancellation) {
  const base::Status st = runAndCancel("while (1) {\n  echo spin;\n}\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kCanceled)) << st.error().text();
  EXPECT_TRUE(st.error().text().starts_with("t.test:1: ")) << st.error().text();
}

TEST(ControlFlow, SleepEndsByCancellation) {
  const base::Status st = runAndCancel("echo go;\nsleep 3600;\necho never;\n");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().has(base::ErrorKind::kCanceled)) << st.error().text();
  EXPECT_EQ(st.error().text(), "t.test:2: context canceled");
}

TEST(ControlFlow, DeadlineEndsAnEndlessLoopOrSleep) {
  // The longest sleeps must still end at the deadline: the wait's end lies
  // beyond what the clock can represent.
  for (std::string script : {"let $i = 0;\nwhile (1) {\n  inc $i;\n}\n",
                             "sleep 9223372036.854775807;\n", "sleep 2562047h0;\n"}) {
    ScriptRunner r;
    base::Context ctx = base::Context::background().withTimeout(std::chrono::milliseconds(20));
    const base::Status st = r.run(script, ctx);
    ASSERT_FALSE(st) << script;
    EXPECT_TRUE(st.error().has(base::ErrorKind::kDeadlineExceeded)) << st.error().text();
  }
}

}  // namespace
}  // namespace vantrel::casescript
