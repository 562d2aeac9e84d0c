/*
 * Checks the two query forms that assignment recognises, backquoted text and a query_get_value
 * call, and reduces both to a query, a column and a row for readValue.
 */
#include "casescript/query_values.h"

#include "base/text.h"
#include "casescript/interpreter.h"
#include "casescript/script_errors.h"
#include "casescript/variables.h"

namespace vantrel::casescript {
namespace {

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
  // The size test rejects a lone backquote, which is its own first and last character; two
  // backquotes pass as an empty query.
  if (text.size() < 2 || text.front() != '`' || text.back() != '`')
    return scriptError("unterminated query expression");
  std::string query = expand(in, text.substr(1, text.size() - 2));
  return readValue(in, ctx, query, "", 1);
}

// The text arrives already expanded by assignment, and commaArgs expands each argument once more.
base::Result<std::string> queryGetValue(Interpreter& in, const base::Context& ctx,
                                        std::string_view text) {
  constexpr std::string_view kOpen = "query_get_value(";
  text = trimRight(text);
  if (text.size() < kOpen.size() + 1 || text.back() != ')')
    return scriptError("invalid query_get_value arguments");
  // The size check keeps this length from wrapping: "query_get_value()" gives 17 - 16 - 1 = 0,
  // which commaArgs returns as one empty argument.
  std::vector<std::string> args =
      commaArgs(in, text.substr(kOpen.size(), text.size() - kOpen.size() - 1));
  // An unquoted comma inside the query yields an extra argument and ends here.
  if (args.size() != 3 || args[0].empty() || args[1].empty())
    return scriptError("query_get_value expects query,column,row");
  auto row = parseInteger(base::trimSpace(args[2]));
  // Row 0 is accepted.
  if (!row || *row < 0) return scriptErrorf("invalid query_get_value row {}", base::quote(args[2]));
  return readValue(in, ctx, args[0], args[1], *row);
}

// Running the query needs the reply observer attached to the session's
// socket; until statement execution provides that, a value query is refused
// rather than answered from a plain client cursor whose values could differ.
base::Result<std::string> readValue(Interpreter&, const base::Context&, std::string_view,
                                    std::string_view, int64_t) {
  return scriptError("query values are not supported yet");
}

}  // namespace vantrel::casescript
