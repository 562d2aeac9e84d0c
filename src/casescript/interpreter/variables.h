// Script variables and expressions.
//
// Variables are named strings, looked up without regard to case. A text's
// "$name" references are replaced by their values (`expand`); an undefined
// variable is the empty text unless the environment supplies
// "VANTREL_VAR_<NAME>". `assignment` computes the right-hand side of a `let`
// (plain text, a backquoted query or a `query_get_value(...)` call),
// `condition` evaluates `if`/`while` conditions, and `commaArgs` splits
// comma-separated argument lists.
//
// Self-appending assignments in loops ("let $s = $s,x") grow the variable's
// own stored text in place (`assignVariable`), so building a long value step
// by step costs time in proportion to what is appended.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::casescript {

struct Interpreter;

// `text` with every variable reference replaced by its value. A reference is
// "$" followed by one digit, or by a letter or "_" and then letters, digits
// and "_" ("$12" is variable "1" followed by "2"). "\\", "\$" and "\"" stand
// for the second character; any other backslash, and a "$" that starts no
// reference, is kept. Values are not expanded again. Cannot fail.
std::string expand(const Interpreter& in, std::string_view text);

// Appends the expansion of `text` to `out`. The expansion is working memory
// checked against what is left of the case's memory budget, and a long one
// looks at the case's context as it grows; when either ends it, `out` is left
// as it was, the error is noted on the interpreter (noteOverBudget) and the
// result is false.
bool expandInto(const Interpreter& in, std::string_view text, std::string& out);

// How many bytes an expansion copies between two looks at the case's
// context: a few milliseconds of copying.
inline constexpr size_t kExpansionBytesPerContextCheck = size_t{8} << 20;

// The value of variable `name` (without "$", any case): for
// "current_connection", the name under which the current session is
// registered, if it is; else the script variable; else the environment
// variable "VANTREL_VAR_" + the upper-cased name; else nothing.
std::string variable(const Interpreter& in, std::string_view name);

// The value of an assignment's right-hand side: leading whitespace removed;
// a text starting with "`" is a backquoted query; otherwise the text is
// expanded, and an expansion that begins with "query_get_value(" (any case)
// is a query value call; anything else is the expanded text itself, trailing
// whitespace included. `assigned` is "$" plus the assigned variable's name,
// or empty in conditions. Errors: those of the two query forms.
base::Result<std::string> assignment(Interpreter& in, const base::Context& ctx,
                                     std::string_view assigned, std::string_view text);

// Stores the value of `text` (by the rules of `assignment`) in the script
// variable `name` (lower-case). When the text starts with a reference to that
// very variable and is not a query value call, the expanded rest is appended
// to the stored value in place; the result is the same as storing the plain
// expansion. On error the variable is unchanged.
base::Status assignVariable(Interpreter& in, const base::Context& ctx, std::string_view name,
                            std::string_view text);

// Evaluates an `if`/`while` condition: "[!]value" or "$name OP value" with OP
// one of == != < > <= >=. Errors (script errors): "negation and comparison in
// the same condition"; "non-integer operands in condition %q"; and those of
// the value's query forms.
base::Result<bool> condition(Interpreter& in, const base::Context& ctx, std::string_view text);

// The integer reading used by comparisons: leading whitespace removed, the
// text cut at the first space or tab, the rest a signed 64-bit decimal
// integer ("12 rows" reads as 12; "12rows" and "1.5" do not read).
std::optional<int64_t> comparisonInteger(std::string_view text);

// Splits a comma-separated argument list and expands every argument. An
// argument that starts (after spaces) with ', " or ` runs to the next same
// quote, and whatever follows that quote up to the next comma is dropped.
// An empty text gives one empty argument.
std::vector<std::string> commaArgs(const Interpreter& in, std::string_view text);

}  // namespace vantrel::casescript
