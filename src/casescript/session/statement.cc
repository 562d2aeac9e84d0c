#include "casescript/session/statement.h"

#include <exception>
#include <functional>
#include <new>
#include <system_error>
#include <utility>

#include "base/ascii.h"
#include "casescript/files/server_query.h"
#include "casescript/results/result_rendering.h"
#include "mysql/server_error.h"

namespace vantrel::casescript {
namespace {

// White space as statements' leading keywords are told apart.
bool spaceByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }

bool wordByte(char c) {
  const char lower = base::asciiLower(c);
  return (lower >= 'a' && lower <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

size_t skipSpace(std::string_view text, size_t pos) {
  while (pos < text.size() && spaceByte(text[pos])) ++pos;
  return pos;
}

// Whether `word` (lower-case) begins at `pos` in any letter case, followed
// by white space when `spaceAfter`, else by the end or a byte that cannot
// continue a word.
bool keywordAt(std::string_view text, size_t pos, std::string_view word, bool spaceAfter) {
  if (text.size() - pos < word.size() || !base::equalFold(text.substr(pos, word.size()), word))
    return false;
  const size_t end = pos + word.size();
  if (spaceAfter) return end < text.size() && spaceByte(text[end]);
  return end == text.size() || !wordByte(text[end]);
}

// Where the statement's keyword begins: after leading white space and one
// optional "/* ... */" comment with the white space after it; npos for an
// unclosed comment.
size_t keywordStart(std::string_view text, size_t lead) {
  if (text.substr(lead, 2) != "/*") return lead;
  const size_t close = text.find("*/", lead + 2);
  if (close == std::string_view::npos) return std::string_view::npos;
  return skipSpace(text, close + 2);
}

// Runs "SHOW WARNINGS" on the session and writes the rows in the warnings
// layout. A failed read counts in `reply` as one of the statement's.
base::Status showWarnings(const base::Context& ctx, Session& session, OutputWriter& out,
                          const ResultFormat& format, mysql::ReplyRecord& reply) {
  mysql::QueryOptions options;
  options.record = &reply;
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows,
            session.conn->query(ctx, "SHOW WARNINGS", std::move(options)));
  return renderResult(ctx, *rows, RenderMode{.warnings = true, .log = true, .hold = false}, out,
                      format, nullptr);
}

}  // namespace

StatementShape StatementShape::explained() const {
  // A data statement never begins with CALL or EXECUTE: only a ";" makes
  // its EXPLAIN form return several results.
  return StatementShape{.multiResult = multiResult,
                        .showOrExplain = true,
                        .explain = true,
                        .dml = false,
                        .mentionsLocal = mentionsLocal};
}

StatementShape statementShape(std::string_view text) {
  StatementShape shape;
  const size_t lead = skipSpace(text, 0);
  shape.multiResult =
      keywordAt(text, lead, "call", false) || keywordAt(text, lead, "execute", false);
  if (const size_t at = keywordStart(text, lead); at != std::string_view::npos) {
    shape.explain = keywordAt(text, at, "explain", true);
    shape.showOrExplain =
        keywordAt(text, at, "show", false) || keywordAt(text, at, "explain", false);
    for (std::string_view word : {"select", "delete", "insert", "update", "replace"})
      shape.dml = shape.dml || keywordAt(text, at, word, true);
  }
  // The one walk over the whole text.
  for (size_t i = 0; i < text.size() && !(shape.multiResult && shape.mentionsLocal); ++i) {
    const char c = text[i];
    if (c == ';') {
      shape.multiResult = true;
    } else if ((c == 'l' || c == 'L') && base::equalFold(text.substr(i, 5), "local")) {
      shape.mentionsLocal = true;
    }
  }
  return shape;
}

std::string_view explainPrefix(int level) {
  switch (level) {
    case 1:
      return "EXPLAIN BASIC ";
    case 2:
      return "EXPLAIN ";
    case 3:
      return "EXPLAIN EXTENDED_NOADDR ";
    default:
      return "";
  }
}

base::Status QueryResponse::render(const base::Context& ctx, RenderSwitches switches,
                                   OutputWriter& out, const ResultFormat& format) {
  auto results = [&]() -> base::Status {
    if (err) {
      // The results that completed before the error are still reported:
      // the OK packets the client read before (or after) the failure.
      if (switches.resultLog) {
        std::string footers;
        for (const mysql::OkPacket& ok : reply->okPackets)
          appendFooter(footers,
                       {.info = format.display.info,
                        .track = format.display.track,
                        .variablesOnOneLine = format.display.variablesOnOneLine},
                       ok.affectedRows, ok.info, ok.trackers);
        (void)out.write(footers);  // a write error is sticky and surfaces at the flush
      }
      return *err;
    }
    RenderMode mode{.plainOnly = format.display.version > 2 && shape.showOrExplain,
                    .warnings = false,
                    .log = switches.resultLog,
                    .hold = switches.holdMultiResults && shape.multiResult};
    mysql::TrackerValues trackers = session->trackers;
    VT_TRY(renderResult(ctx, *rows, mode, out, format, &trackers));
    session->trackers = std::move(trackers);
    // The warning count of the reply's last OK or EOF packet.
    if (switches.resultLog && switches.warnings && rows->warnings() != 0)
      VT_TRY(showWarnings(ctx, *session, out, format, *reply));
    // A replace_regex substitution that gave up left its text unchanged;
    // the output is then not what the script asked for.
    if (const auto& failure = format.firstFailure()) return *failure;
    return base::ok();
  };
  base::Status result = queryError(ctx, results(), reply->readFailed);
  close(ctx);
  return result;
}

void QueryResponse::close(const base::Context& ctx) {
  if (rows) {
    // The cursor's own error was reported while rendering; a cursor that was
    // never rendered (a released statement) has nothing left to report.
    (void)rows->close(ctx);
    rows.reset();
  }
  if (session && reply) {
    if (std::optional<bool> noEscapes = reply->noBackslashEscapes())
      session->noBackslashEscapes.store(*noEscapes);
  }
  // SET NAMES and its kin report the new client character set, which decides
  // how the server reads the connection's next statements.
  if (session && reply) {
    for (const mysql::OkPacket& ok : reply->okPackets) session->noteTrackers(ok.trackers);
  }
}

SqlStatement plainStatement(const Session& session, std::string text) {
  SqlStatement statement{.text = std::move(text)};
  statement.shape = statementShape(statement.text);
  if (session.cfg.localInfile && statement.shape.mentionsLocal)
    statement.localFiles =
        localInfilePaths(statement.text, session.noBackslashEscapes.load(), session.clientCharset);
  return statement;
}

QueryResponse submitSql(const base::Context& ctx, Session& session, SqlStatement statement,
                        std::function<void()> onSent) {
  QueryResponse r;
  r.session = &session;
  r.text = std::move(statement.text);
  r.shape = statement.shape;
  r.reply = std::make_unique<mysql::ReplyRecord>();
  mysql::QueryOptions options;
  options.onSent = std::move(onSent);
  options.record = r.reply.get();
  // The server may read, through the client, only the files that the
  // statement itself names for LOAD DATA LOCAL INFILE (after the sandbox
  // rewrote them), never any other file of ours.
  if (session.cfg.localInfile) options.localFiles = std::move(statement.localFiles);
  base::Result<std::unique_ptr<mysql::Rows>> rows =
      session.conn->query(ctx, r.text, std::move(options));
  if (rows) {
    r.rows = std::move(*rows);
  } else {
    r.err = std::move(rows).error();
  }
  return r;
}

base::Status executeSql(const base::Context& ctx, Session& session, SqlStatement statement,
                        RenderSwitches switches, OutputWriter& out, const ResultFormat& format) {
  QueryResponse r = submitSql(ctx, session, std::move(statement));
  return r.render(ctx, switches, out, format);
}

base::Status queryDiagnostic(bool queryLog, std::string_view statement, base::Status err) {
  if (err || !queryLog || !mysql::asServerError(err.error())) return err;
  return base::wrapf(err.error(), "query failed: {}\n{}", statement, err.error());
}

PendingStatement::PendingStatement(const base::Context& ctx, Session& session)
    : ctx_(ctx.withCancel()), session_(session) {}

// submitSql for the background task, where nothing may escape the thread:
// anything thrown becomes the statement's error, and the session's
// connection is cut, since its reply is in an unknown state.
QueryResponse PendingStatement::containedSubmit(PendingStatement& p, SqlStatement statement,
                                                std::function<void()> onWire) {
  auto failed = [&](std::string why) {
    if (p.session_.conn) p.session_.conn->shutdown();
    QueryResponse r;
    r.session = &p.session_;
    r.err = base::Error("internal error in the background statement: " + why);
    return r;
  };
  try {
    return submitSql(p.ctx_, p.session_, std::move(statement), std::move(onWire));
  } catch (const std::bad_alloc&) {
    return failed("out of memory");
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("unknown exception");
  }
}

base::Status PendingStatement::start(const base::Context& ctx, Session& session,
                                     SqlStatement statement) {
  VT_ASSIGN(std::shared_ptr<OneShotSignal> done, OneShotSignal::make());
  VT_ASSIGN(std::shared_ptr<OneShotSignal> onWire, OneShotSignal::make());
  std::unique_ptr<PendingStatement> p(new PendingStatement(ctx, session));
  p->done_ = std::move(done);
  try {
    p->task_ = std::thread([p = p.get(), statement = std::move(statement), onWire]() mutable {
      QueryResponse r = containedSubmit(*p, std::move(statement), [&onWire] { onWire->fire(); });
      // Fires the signal for a submission that ended before the statement
      // was on the wire.
      onWire->fire();
      p->response_ = std::move(r);
      p->done_->fire();
    });
  } catch (const std::system_error& e) {
    return base::errorf("start background statement: {}", e.what());
  }
  session.pending = std::move(p);
  return onWire->wait(ctx);
}

// The task is cancelled and its stream cut before the drain, so a context
// that can no longer end is enough here.
PendingStatement::~PendingStatement() { release(base::Context::background()); }

base::Result<QueryResponse> PendingStatement::take(const base::Context& ctx) {
  VT_TRY(done_->wait(ctx));
  if (task_.joinable()) task_.join();
  QueryResponse r = std::move(*response_);
  response_.reset();
  return r;
}

void PendingStatement::release(const base::Context& ctx) {
  if (!task_.joinable() && !response_) return;  // already taken or released
  ctx_.cancel();
  // Cutting the stream wakes a read the task may be blocked in, and makes
  // the drain of an unread reply below end at once instead of reading it
  // all. The descriptor itself is released later, by closing the
  // connection, once no task can be using it.
  if (session_.conn) session_.conn->shutdown();
  if (task_.joinable()) task_.join();
  if (response_) {
    response_->close(ctx);
    response_.reset();
  }
}

}  // namespace vantrel::casescript
