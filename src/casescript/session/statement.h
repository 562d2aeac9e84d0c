// Statement execution: one SQL statement of a script on one session, from
// submission to the rendered results.
//
// A statement is submitted on the session's connection (`submitSql`); the
// response (`QueryResponse`) then renders the results the client read in the
// expected-result layout, fetches "SHOW WARNINGS" when the server counted
// any, translates connection failures into MySQL client errors and closes.
//
// `send` runs the submission on a background task (`PendingStatement`). From
// the moment the task starts until the interpreter takes the response back,
// the task alone uses the session's connection; the interpreter
// refuses every command that would touch them (statements, value queries,
// ping, change_user, reset_connection) and may only cut the stream, which is
// safe from any thread. The response comes back through a one-slot hand-over:
// the task stores it and fires a signal; the taker waits for the signal under
// its context and joins the task before it reads the response.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/session/one_shot_signal.h"
#include "casescript/session/session.h"
#include "mysql/connection.h"
#include "mysql/reply.h"

namespace vantrel::casescript {

// What one scan of a statement's text tells about how it runs and renders.
struct StatementShape {
  // CALL, EXECUTE, or a text holding ";": several results may come, and
  // rendering holds data lines until every result is read.
  bool multiResult = false;
  // SHOW and EXPLAIN (after an optional leading comment): rendered in result
  // format version 2 at most.
  bool showOrExplain = false;
  // EXPLAIN: never sorted by enable_sorted_result.
  bool explain = false;
  // SELECT, DELETE, INSERT, UPDATE and REPLACE: explained first when the
  // explain protocol is on.
  bool dml = false;
  // "local" occurs in the text in any letter case: it may name a file for
  // LOAD DATA LOCAL INFILE.
  bool mentionsLocal = false;

  // The shape of a data statement's EXPLAIN form (see explainPrefix).
  StatementShape explained() const;
};

// The shape of `text`, from one pass over it.
StatementShape statementShape(std::string_view text);

// The prefix that turns a statement into its EXPLAIN form at explain level 1
// to 3 ("EXPLAIN BASIC ", "EXPLAIN ", "EXPLAIN EXTENDED_NOADDR "); empty for
// any other level.
std::string_view explainPrefix(int level);

// The output switches a response renders under.
struct RenderSwitches {
  bool resultLog = true;
  bool warnings = true;
  // Hold a multi-result statement's data lines until all its headings are out.
  bool holdMultiResults = true;
};

// A statement ready to go to the server.
struct SqlStatement {
  std::string text = {};  // as sent
  StatementShape shape = {};
  // The files its LOAD DATA LOCAL INFILE clauses name, the only ones the
  // client may send while it runs (on a session opened with `localInfile`).
  std::vector<std::string> localFiles = {};
};

// `text` as a statement whose file paths are not rewritten, with the LOCAL
// INFILE names it holds as the session reads it now.
SqlStatement plainStatement(const Session& session, std::string text);

// The outcome of one submitted statement.
struct QueryResponse {
  Session* session = nullptr;                 // the session it was submitted on
  std::string text;                           // the statement as sent
  StatementShape shape;                       // the statement's shape
  std::unique_ptr<mysql::Rows> rows;          // the cursor, when the query succeeded
  std::unique_ptr<mysql::ReplyRecord> reply;  // what the client read of the reply
  std::optional<base::Error> err;             // the query operation's error

  // Writes the results (or, after a failed query, the footers of the results
  // that completed before the error), then "SHOW WARNINGS" when the result
  // log and warnings are on and the server counted warnings. On every way
  // out the error is translated by the session's queryError and the response
  // closed. A replace_regex substitution that gave up is the error when
  // nothing else failed.
  base::Status render(const base::Context& ctx, RenderSwitches switches, OutputWriter& out,
                      const ResultFormat& format);
  // Closes the cursor and records the server's no-backslash-escapes state
  // from the last status the reply carried. Idempotent.
  void close(const base::Context& ctx);
};

// Runs the statement's query operation on the session's connection. On a
// session opened with `localInfile`, the statement's `localFiles` are the
// ones the client may send. `onSent`, when set, is called once the statement
// is on the wire. The response holds the cursor or the error.
QueryResponse submitSql(const base::Context& ctx, Session& session, SqlStatement statement,
                        std::function<void()> onSent = {});

// submitSql followed by render.
base::Status executeSql(const base::Context& ctx, Session& session, SqlStatement statement,
                        RenderSwitches switches, OutputWriter& out, const ResultFormat& format);

// With the query log on, a server error (or an error wrapping one) becomes
// "query failed: <statement>\n<error>", still findable as the server error.
// Anything else is returned unchanged.
base::Status queryDiagnostic(bool queryLog, std::string_view statement, base::Status err);

// A statement sent with `send` and not yet reaped. Owned by its session; its
// destruction cancels the statement, cuts the stream if the task still runs,
// and waits for the task, so no task outlives its session.
class PendingStatement {
 public:
  // Starts the background submission of `statement` on `session` under a
  // cancellable child of `ctx`, and returns once the statement is on the
  // wire: `awaitingReply` fired after the write (or the submission ended).
  // Errors: the signal or the task cannot be created; `ctx` ends while
  // waiting (the statement then stays pending and is released later).
  static base::Status start(const base::Context& ctx, Session& session, SqlStatement statement);

  PendingStatement(const PendingStatement&) = delete;
  PendingStatement& operator=(const PendingStatement&) = delete;
  ~PendingStatement();

  // Waits under `ctx` for the task's response and hands it over; the
  // session then owns its connection again. Error: `ctx` ended first (the
  // statement stays pending).
  base::Result<QueryResponse> take(const base::Context& ctx);

  // Ends the statement without reading its reply: cancels it, cuts the
  // session's stream (which wakes a task blocked reading, and leaves nothing
  // more to read), waits for the task and closes the response under `ctx`.
  // The session's connection is unusable afterwards. Does nothing once the response was taken or
  // released.
  void release(const base::Context& ctx);

 private:
  PendingStatement(const base::Context& ctx, Session& session);
  static QueryResponse containedSubmit(PendingStatement& p, SqlStatement statement,
                                       std::function<void()> onWire);

  base::Context ctx_;  // cancelled by release()
  Session& session_;
  std::shared_ptr<OneShotSignal> done_;
  std::optional<QueryResponse> response_;  // written by the task before done_ fires
  std::thread task_;
};

}  // namespace vantrel::casescript
