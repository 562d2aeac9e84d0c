// Values taken from the server: the backquoted query ("`SELECT ...`", the
// first row of its result) and `query_get_value(query, column, row)` (one
// cell), as the right-hand side of a `let` or the value of a condition.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::casescript {

struct Interpreter;

// A value text that starts with "`" (leading whitespace already removed).
// Error: "unterminated query expression" unless it ends, after trailing
// whitespace, with a second backquote; then those of `readValue`.
base::Result<std::string> backquotedValue(Interpreter& in, const base::Context& ctx,
                                          std::string_view text);

// An expanded value text that starts with "query_get_value(" (any case).
// Errors: "invalid query_get_value arguments" (no final ")"),
// "query_get_value expects query,column,row", "invalid query_get_value row
// %q"; then those of `readValue`.
base::Result<std::string> queryGetValue(Interpreter& in, const base::Context& ctx,
                                        std::string_view text);

// Runs `query` on the current session and picks the value in `column` (empty:
// the whole first row) of row `row` (from 1).
base::Result<std::string> readValue(Interpreter& in, const base::Context& ctx,
                                    std::string_view query, std::string_view column, int64_t row);

}  // namespace vantrel::casescript
