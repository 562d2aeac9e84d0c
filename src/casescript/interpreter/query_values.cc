/*
 * Turns the reply to a query into one string for a script. backquotedValue and queryGetValue each
 * take apart their own written form and hand the query to readValue, which runs it on the current
 * session, reads forward to the wanted row and closes the reply on the way out. An empty column
 * name selects whole-row mode, which treats NULL and a missing row differently from the one-cell
 * mode.
 */
#include "casescript/interpreter/query_values.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "casescript/session/statement.h"

namespace vantrel::casescript {
namespace {

constexpr std::string_view kNoSuchRow = "No such row";

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' ||
                        s.back() == '\n' || s.back() == '\v' || s.back() == '\f'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

base::Result<std::string> backquotedValue(Interpreter& in, const base::Context& ctx,
                                          std::string_view text) {
  text = trimRight(text);
  // A lone backquote is both the first and the last character, so the size is checked too; this
  // also keeps size() - 2 below from wrapping around.
  if (text.size() < 2 || text.front() != '`' || text.back() != '`')
    return scriptError("unterminated query expression");
  std::string query = expand(in, text.substr(1, text.size() - 2));
  return readValue(in, ctx, query, "", 1);
}

base::Result<std::string> queryGetValue(Interpreter& in, const base::Context& ctx,
                                        std::string_view text) {
  constexpr std::string_view kOpen = "query_get_value(";
  text = trimRight(text);
  // The opening name is taken for granted here, not compared. The shortest text that passes has 17
  // characters, which makes the argument length below 17 - 16 - 1 = 0 and not a wrapped value.
  if (text.size() < kOpen.size() + 1 || text.back() != ')')
    return scriptError("invalid query_get_value arguments");
  std::vector<std::string> args =
      commaArgs(in, text.substr(kOpen.size(), text.size() - kOpen.size() - 1));
  // An empty column must stop here, since readValue would take it as a request for the whole row.
  if (args.size() != 3 || args[0].empty() || args[1].empty())
    return scriptError("query_get_value expects query,column,row");
  auto row = base::parseInteger(base::trimSpace(args[2]));
  if (!row || *row < 0) return scriptErrorf("invalid query_get_value row {}", base::quote(args[2]));
  return readValue(in, ctx, args[0], args[1], *row);
}

base::Result<std::string> readValue(Interpreter& in, const base::Context& ctx,
                                    std::string_view query, std::string_view column, int64_t row) {
  Session* s = in.sessions.current();
  if (!s || s->pending)
    return scriptError("query_get_value requires an active connection without a pending query");
  VT_TRY(s->ensureConnected(ctx));

  // The values are exactly the bytes the server sent. Nothing is rendered
  // and the one-shot format stays pending.
  QueryResponse response = submitSql(ctx, *s, plainStatement(*s, std::string(query)));
  if (response.err) {
    response.close(ctx);
    return *response.err;
  }
  mysql::Rows* rows = response.rows.get();
  auto pick = [&]() -> base::Result<std::string> {
    const std::vector<mysql::ColumnInfo>& columns = rows->columns();
    size_t index = 0;
    if (!column.empty()) {
      // The match is case-sensitive, and the first of several columns with the same name wins. An
      // unknown column is an error even when row is 0 or the result has no rows.
      auto it = std::find_if(columns.begin(), columns.end(),
                             [&](const mysql::ColumnInfo& c) { return c.name == column; });
      if (it == columns.end())
        return scriptErrorf("query_get_value: unknown column {}", base::quote(column));
      index = size_t(it - columns.begin());
    }
    const bool whole = column.empty();
    if (row == 0) return std::string(kNoSuchRow);
    std::vector<std::optional<std::string>> values;
    // Row 3 takes three calls of next, after which values holds the third row.
    for (int64_t at = 1; at <= row; ++at) {
      VT_ASSIGN(bool more, rows->next(ctx, &values));
      if (!more) return std::string(whole ? "" : kNoSuchRow);
    }
    if (!whole) return values[index] ? *values[index] : std::string("NULL");
    // A NULL first column makes the whole value empty, whatever follows it. A later NULL adds no
    // text but keeps its tab, so 1, NULL, 3 gives "1", two tabs and "3".
    if (values.empty() || !values[0]) return std::string();
    std::string joined;
    for (size_t i = 0; i < values.size(); ++i) {
      if (i != 0) joined += '\t';
      if (values[i]) joined += *values[i];
    }
    return joined;
  };
  base::Result<std::string> value = pick();
  // The rest of the reply is drained; a later result's server error is the
  // value's error, since the query did not run as a whole.
  base::Status closed = rows->close(ctx);
  response.close(ctx);
  // An error from pick takes precedence over one from closing.
  if (value && !closed) return std::move(closed).error();
  return value;
}

}  // namespace vantrel::casescript
