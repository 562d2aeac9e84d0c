// The statement path of the interpreter (`sql`, `reap`, `releasePending`)
// and the commands that run statements or act on the current session's
// connection: query, eval, send, send_eval, reap, ping, change_user,
// reset_connection, enable_reconnect and disable_reconnect.
#include <string>
#include <utility>
#include <vector>

#include "casescript/files/server_query.h"
#include "casescript/interpreter/case_file_commands.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/results/result_rewriting.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "casescript/session/statement.h"
#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

constexpr uint16_t kCommandsOutOfSync = 2014;
constexpr size_t kMaxChangeUserValues = 3;

RenderSwitches renderSwitches(const Interpreter& in) {
  return RenderSwitches{.resultLog = in.log.resultLog,
                        .warnings = in.log.warnings,
                        .holdMultiResults = in.holdMultiResults};
}

// The echo of a statement (through the format's text replacement, with the
// delimiter) when the query log is on, then the connection check.
base::Status startQuery(Interpreter& in, const base::Context& ctx, std::string_view statement,
                        const ResultFormat& format) {
  if (in.log.queryLog) {
    std::string line = format.replace(statement);
    line += in.delimiter;
    line += '\n';
    VT_TRY(in.out.write(line));
  }
  Session* s = in.sessions.current();
  if (!s) return mysql::serverGoneError();
  return s->ensureConnected(ctx);
}

// The current session when it has no background statement in flight.
Session* idleSession(Interpreter& in) {
  Session* s = in.sessions.current();
  return s && !s->pending ? s : nullptr;
}

}  // namespace

base::Status Interpreter::sql(const base::Context& ctx, std::string_view statement,
                              StatementRun run) {
  // A pending `require` makes this statement the required query, which runs
  // this path again with `require` cleared and its output captured.
  if (!files.require.empty()) return requiredQuery(*this, ctx, statement, run);
  // A bare send applies to this statement only, whatever runs it: a
  // statement that fails before it goes out leaves nothing pending.
  if (const NextSend next = std::exchange(nextSend_, NextSend::kNone);
      next != NextSend::kNone && !run.send) {
    run.send = true;
    run.expand = next == NextSend::kSendExpanded;
  }
  if (Session* s = sessions.current(); s && s->pending)
    return scriptError("connection has an unreaped query");
  std::string text = run.expand ? expand(*this, statement) : std::string(statement);
  const StatementShape shape = statementShape(text);
  ResultFormat taken = takeFormat(format, display, scores, sortAll, shape.explain);
  const std::string_view shown = run.echo ? *run.echo : std::string_view(text);

  // The explain protocol runs the EXPLAIN form of a data statement first,
  // unsorted; its failure goes to the expected-error check on its own. The
  // client sends no file for it.
  if (taken.display.explain != 0 && run.explain && !run.send && shape.dml) {
    const std::string_view prefix = explainPrefix(taken.display.explain);
    VT_TRY(startQuery(*this, ctx, std::string(prefix) + std::string(shown), taken));
    ResultFormat unsorted = taken;
    unsorted.sorted = false;
    base::Status explained =
        executeSql(ctx, *sessions.current(),
                   SqlStatement{.text = std::string(prefix) + text, .shape = shape.explained()},
                   renderSwitches(*this), out, unsorted);
    if (!explained) VT_TRY(checkError(*this, ErrorList{}, explained.optionalError(), taken));
  }

  VT_TRY(startQuery(*this, ctx, shown, taken));
  Session& session = *sessions.current();
  // The echo showed the statement as written; the server gets the file
  // paths of the case's sandbox.
  VT_ASSIGN(ServerStatement server, serverStatement(files, text, session.noBackslashEscapes.load(),
                                                    session.clientCharset, shape.mentionsLocal));
  SqlStatement sent{
      .text = std::move(server.text), .shape = shape, .localFiles = std::move(server.localFiles)};
  if (run.send) return PendingStatement::start(ctx, session, std::move(sent));
  text = sent.text;
  base::Status result =
      executeSql(ctx, session, std::move(sent), renderSwitches(*this), out, taken);
  // The echo's replace_regex may have given up too.
  if (result && taken.firstFailure()) result = *taken.firstFailure();
  return queryDiagnostic(log.queryLog, text, std::move(result));
}

base::Status Interpreter::sendNextStatement(bool expand) {
  if (nextSend_ != NextSend::kNone) return scriptError("already waiting for SQL after send");
  nextSend_ = expand ? NextSend::kSendExpanded : NextSend::kSend;
  return base::ok();
}

base::Status Interpreter::reap(const base::Context& ctx) {
  Session* s = sessions.current();
  if (!s || !s->pending) return scriptError("no pending query on current connection");
  VT_ASSIGN(QueryResponse response, s->pending->take(ctx));
  s->pending.reset();
  // The one-shot settings given just before `reap` apply to the results.
  ResultFormat taken = takeFormat(format, display, scores, sortAll, response.shape.explain);
  base::Status result = response.render(ctx, renderSwitches(*this), out, taken);
  return queryDiagnostic(log.queryLog, response.text, std::move(result));
}

void Interpreter::releasePending(const base::Context& ctx) {
  sessions.forEach([&](const std::string&, Session& s) {
    if (!s.pending) return;
    s.pending->release(ctx);
    s.pending.reset();
  });
}

base::Status queryCommand(Interpreter& in, const CommandCall& call) {
  return in.sql(call.ctx, call.args, StatementRun{.explain = call.expected.empty()});
}

namespace {

// eval and evalp: only a text that is a data statement as written is
// explained, not one that becomes a SELECT through a variable.
StatementRun evalRun(const CommandCall& call) {
  return StatementRun{.explain = call.expected.empty() && statementShape(call.args).dml};
}

}  // namespace

base::Status evalCommand(Interpreter& in, const CommandCall& call) {
  return in.sql(call.ctx, expand(in, call.args), evalRun(call));
}

base::Status evalpCommand(Interpreter& in, const CommandCall& call) {
  // evalp shows the statement as written; eval shows what it expanded to.
  StatementRun run = evalRun(call);
  run.echo = call.args;
  return in.sql(call.ctx, expand(in, call.args), run);
}

namespace {

base::Status send(Interpreter& in, const CommandCall& call, bool expand) {
  if (call.args.empty()) return in.sendNextStatement(expand);
  return in.sql(call.ctx, call.args, StatementRun{.send = true, .expand = expand});
}

}  // namespace

base::Status sendCommand(Interpreter& in, const CommandCall& call) { return send(in, call, false); }

base::Status sendEvalCommand(Interpreter& in, const CommandCall& call) {
  return send(in, call, true);
}

base::Status reapCommand(Interpreter& in, const CommandCall& call) { return in.reap(call.ctx); }

base::Status pingCommand(Interpreter& in, const CommandCall& call) {
  Session* s = in.sessions.current();
  if (!s) return scriptError("no active connection");
  // The background task owns the connection until the statement is reaped;
  // a ping now would interleave with its unread reply.
  if (s->pending)
    return mysql::serverError(kCommandsOutOfSync, "HY000",
                              "Commands out of sync; you can't run this command now");
  return s->conn->ping(call.ctx);
}

base::Status setReconnect(Interpreter& in, bool on) {
  Session* s = in.sessions.current();
  if (!s) return scriptError("no active connection");
  s->reconnect = on;
  return base::ok();
}

base::Status changeUserCommand(Interpreter& in, const CommandCall& call) {
  Session* s = idleSession(in);
  if (!s) return scriptError("change_user requires an idle connection");
  std::vector<std::string> values = commaArgs(in, call.args);
  if (values.size() > kMaxChangeUserValues)
    return scriptError("change_user expects user,password,database");
  values.resize(kMaxChangeUserValues);
  std::string& user = values[0];
  std::string& password = values[1];
  std::string& database = values[2];
  // Without a user, the session's own login is repeated; a given user gets
  // exactly the password and database given.
  if (user.empty()) {
    user = s->cfg.user;
    if (password.empty()) password = s->cfg.password;
    if (database.empty()) database = s->cfg.database;
  }
  return s->changeUser(call.ctx, user, password, database);
}

base::Status resetConnectionCommand(Interpreter& in, const CommandCall& call) {
  Session* s = idleSession(in);
  if (!s) return scriptError("reset_connection requires an idle connection");
  return s->reset(call.ctx);
}

}  // namespace vantrel::casescript
