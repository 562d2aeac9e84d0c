// The interpreter: the state of one running test case and its dispatch loop.
//
// One `Interpreter` runs one case attempt on one task. It reads a script item
// by item through the script reader (`file` and `block`), hands `if`/`while`
// headers to `control` and every other item to `step`, which finds the item's
// handler in the command table (command_table.h); a delimited text that names
// no command is an SQL statement. `step` also owns the bookkeeping around each
// command: the expected errors set by `error` for exactly the next step, the
// "ONCE" switches put back after the next compared step. The output is
// buffered across steps; the case flushes it at its end.
//
// Errors are returned with the location of the failing item prefixed as
// "<file>:<line>: "; every enclosing block and every `source` adds its own
// prefix, and the kinds (script error, skip, server error, exit request,
// cancellation) stay findable through the wrappers. The cancellation context
// is tested before every item, so a case whose deadline passes inside an
// endless loop stops at the next item.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/child_process.h"
#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "casescript/files/case_sandbox.h"
#include "casescript/interpreter/display_switches.h"
#include "casescript/interpreter/expected_errors.h"
#include "casescript/interpreter/requirement_rules.h"
#include "casescript/interpreter/server_control.h"
#include "casescript/interpreter/source_paths.h"
#include "casescript/interpreter/variable_store.h"
#include "casescript/results/display.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/results/score_output.h"
#include "casescript/script/log_switches.h"
#include "casescript/script/memory_budget.h"
#include "casescript/script/reader.h"
#include "casescript/session/session_table.h"

namespace vantrel::casescript {

struct CommandEntry;
struct CommandCall;

// How the command that runs a statement wants it run.
struct StatementRun {
  // What the query log shows instead of the statement (`evalp` shows its
  // text before expansion).
  std::optional<std::string_view> echo = std::nullopt;
  // The EXPLAIN form may run first when the explain protocol is on: not for
  // a step that expects errors, nor for an `eval` text that only becomes a
  // data statement through its variables.
  bool explain = true;
  // Sent in the background (`send`), its variables expanded first
  // (`send_eval`).
  bool send = false;
  bool expand = false;
};

// `source` nests at most this deep: the test file is depth 0, so up to 63
// nested `source` levels run.
inline constexpr int kMaxSourceDepth = 64;
// `if`/`while` blocks nest at most this deep, counted over all files. Each
// level is a recursion of the block loop, so the limit bounds the stack a
// hostile script can make us use.
inline constexpr int kMaxBlockDepth = 256;

struct Interpreter {
  Interpreter();
  ~Interpreter();
  Interpreter(const Interpreter&) = delete;
  Interpreter& operator=(const Interpreter&) = delete;

  // The case's memory budget, on which the variables, the results kept and
  // the texts the script builds all draw (memory_budget.h).
  MemoryBudget budget;
  // Everything the case writes.
  OutputWriter out;
  // Script variables by lower-cased name (see variables.h).
  VariableStore vars{&budget};
  // The log and abort-on-error switches.
  LogSwitches log;
  // The lasting display settings.
  Display display;
  // Display flags changed with "ONCE", put back with the log switches'.
  DisplayRestores displayOnce;
  // One-shot formatting of the next statement, taken and reset by it.
  ResultFormat format;
  // Sort the rows of every result except those of EXPLAIN statements.
  bool sortAll = false;
  // Hold the data lines of a multi-result statement until all its headings
  // are written; off, its result sets are written one after the other.
  bool holdMultiResults = true;
  // Expected errors set by `error`, taken by the next step.
  ErrorList expect;
  // The open sessions and the current one.
  SessionTable sessions;
  // The case's file sandbox.
  CaseSandbox files;
  // Where the shell and perl steps write their standard error (and `system`
  // its output); none: nowhere.
  base::UniqueFd stepLog;
  // The process groups of shell steps that left a job running ("cmd &");
  // dropping them ends the jobs, at the latest with the case.
  std::vector<std::unique_ptr<base::BackgroundGroup>> backgroundJobs;
  // The statement delimiter passed to every read.
  std::string delimiter = ";";
  // The client character set chosen with `character_set`, when its two-byte
  // characters can hold ASCII bytes; the script is read in it from the next
  // item on (see Reader::charset). Null for every other set.
  const MultiByteCharset* charset = nullptr;
  // The binary-log position save_master_pos took, which sync_with_master
  // waits for; an empty file before any.
  struct MasterPosition {
    std::string file;
    uint64_t position = 0;
  } masterPosition;
  // Stops and restarts the case's server; null when the run cannot (the
  // commands that need it then fail). Not owned.
  ServerControl* server = nullptr;
  // Records where score columns occur; set only when the case runs with score
  // decimals. Not owned.
  ScoreOutput* scores = nullptr;
  // The suite's requirement rules, checked when `source` names their include,
  // and the outcome of each rule's query (by index) once it has run.
  std::vector<RequirementRule> requirements;
  std::map<size_t, bool> requirementsMet;

  // Notes that a text went past the memory budget where no error can be
  // returned (an expansion); the item that caused it then fails with the
  // first such error.
  void noteOverBudget(base::Error err) const {
    if (!overBudget_) overBudget_ = std::move(err);
  }
  // Takes the error noted by noteOverBudget, if any.
  std::optional<base::Error> takeNotedFailure() const {
    return std::exchange(overBudget_, std::nullopt);
  }

  // The trailing whitespace with which the last finished sourced file ended;
  // handed to the parent's reader before its next read, then cleared.
  char includeTail = 0;

  // Runs the script file the script knows as `name` (resolved through
  // `files`, or found beside the file that sources it: source_paths.h) at
  // nesting `depth` (0 for the test file, one more per `source`).
  // Errors: "source nesting limit reached at %s" at depth 64; the read error
  // of the file unchanged; otherwise those of `block`.
  base::Status file(const base::Context& ctx, std::string_view name, int depth);

  // Runs items from `r` until the end of the input (outside braces) or the
  // closing brace of the current block (`braces`). When not `executing`, the
  // items are read and nested blocks matched, but nothing runs. Every error
  // of a read, step or nested block is returned as "%s:%d: %w" with `name`
  // and the item's line; the end of the input inside braces is the script
  // error "%s:%d: missing closing brace".
  base::Status block(const base::Context& ctx, std::string_view name, int depth, Reader& r,
                     bool braces, bool executing);

  // Runs one command or statement (any item that is not a brace, header,
  // verbatim line or disable_parsing).
  base::Status step(const base::Context& ctx, int depth, const ScriptItem& item);

  // Runs an `if` or `while` whose `header` was just read from `r`; `executing`
  // says whether the enclosing block runs. Errors: "expected opening brace
  // after %s", the condition's error, the body's error.
  base::Status control(const base::Context& ctx, std::string_view name, int depth, Reader& r,
                       std::string_view header, bool executing);

  // Runs one SQL statement on the current session: echo, explain form,
  // execution and rendering, or the background send (see statement.h) when
  // `run` or an earlier bare `send` asks for it. Errors: "connection has an
  // unreaped query" (script error) on a session with a pending statement;
  // ServerError 2006 without a current session; the statement's own error,
  // as "query failed: %s\n%w" around a server error while the query log is
  // on.
  base::Status sql(const base::Context& ctx, std::string_view statement, StatementRun run = {});

  // A bare `send` or `send_eval`: the next statement, whatever command runs
  // it, is sent in the background, its variables expanded first when
  // `expand`. Error (script error): "already waiting for SQL after send".
  base::Status sendNextStatement(bool expand);

  // `reap`: takes the current session's background statement and renders it
  // with the one-shot format pending now. Error: "no pending query on
  // current connection" (script error), else those of the statement.
  base::Status reap(const base::Context& ctx);

  // Ends every statement sent with `send` and not reaped: each is cancelled,
  // its session's stream is cut (so a task blocked reading wakes up), its
  // task joined and its response closed under `ctx`. The sessions concerned
  // are unusable afterwards. The
  // case entry calls this when the script has ended, on every way out,
  // before it closes the sessions; destroying the interpreter does the same.
  void releasePending(const base::Context& ctx);

 private:
  // Runs the handler of a table command and says whether its outcome goes to
  // the expected-error check.
  base::Status dispatch(const CommandEntry& entry, const CommandCall& call, bool& compared);
  // Runs a text that names no command as an SQL statement.
  base::Status statement(const base::Context& ctx, std::string_view text, const ErrorList& expected,
                         bool& compared);

  // What a bare `send` or `send_eval` left for the next statement.
  enum class NextSend { kNone, kSend, kSendExpanded };
  NextSend nextSend_ = NextSend::kNone;

  // Nesting of `if`/`while` bodies currently running or being skipped.
  int blockDepth_ = 0;
  // The places of the script files running, innermost last: a relative
  // `source` not found under the test root is looked for beside the last.
  std::vector<ScriptPlace> places_;
  // The first over-budget error of the running item (see noteOverBudget).
  mutable std::optional<base::Error> overBudget_;
};

// The duration of a `sleep` argument (already expanded): a Go-style duration
// whose last number may omit its unit, which is then seconds ("0.5", "2",
// "1m" read as 500ms, 2s and 1ms). Error (script error): "invalid sleep
// duration %q" for unparsable or negative text.
base::Result<base::Duration> sleepDuration(std::string_view text);

}  // namespace vantrel::casescript
