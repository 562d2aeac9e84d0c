// The commands that fill the pending one-shot result format.
//
// `replace_result` and `replace_column` take pairs of tokens, `replace_regex`
// a chain of delimited substitutions, `sorted_result` marks the next
// statement for sorting, and `enable_sorted_result`/`disable_sorted_result`
// switch the lasting sort-all flag. Each command sets only its own field of
// the pending format, replacing an earlier pending value of that field; on an
// error nothing pending changes. All errors are script errors.
//
// Variable expansion is the caller's (`ExpandVariables`): `replace_result`
// and `replace_column` expand every token after it has been cut out, so a
// value holding spaces or quotes stays one token; `replace_regex` expands its
// argument only when it is exactly one variable reference, so a "$" inside a
// pattern stays as written.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "casescript/results/display.h"
#include "casescript/results/result_format.h"
#include "casescript/results/score_output.h"

namespace vantrel::casescript {

// Replaces the variable references of a text by their values.
using ExpandVariables = std::function<std::string(std::string_view)>;

// replace_result: pairs of search text and replacement become the pending
// replacer. Errors: "unterminated replacement string", "expected space after
// replacement string", "replace_result requires pairs", "empty search text".
base::Status setResultReplacements(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand);

// replace_column: pairs of column number (from 1) and text become the pending
// column replacements. Errors: those of the tokens as for replace_result,
// "replace_column requires pairs", "invalid column number %q".
base::Status setColumnReplacements(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand);

// replace_regex: the substitutions become the pending list; an empty argument
// clears it. `args` is the trimmed argument text as written. Errors:
// "unterminated replace_regex pattern", "unterminated replace_regex
// replacement", "invalid replace_regex flag %q" (the character quoted as a
// single-quoted literal), "replace_regex: %s" (the engine's compile error).
base::Status setRegexSubstitutions(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand);

// sorted_result: sort the next statement's rows, EXPLAIN included.
void sortNextResult(ResultFormat& pending);
// enable_sorted_result / disable_sorted_result: sort the rows of every later
// statement except EXPLAIN statements, until switched off.
void enableSortAll(bool& sortAll);
void disableSortAll(bool& sortAll);

// The format a statement runs with: the pending settings, moved out and
// cleared, with the display switches and the score tracker filled in, and
// sorting on when asked for explicitly or, except for EXPLAIN statements, by
// the sort-all switch.
ResultFormat takeFormat(ResultFormat& pending, const Display& display, ScoreOutput* scores,
                        bool sortAll, bool explainStatement);

// The parts below are exposed for tests.

// One delimited part of a substitution: the text up to the first unescaped
// `delimiter` (a backslash before the delimiter yields the delimiter alone,
// before anything else both characters), the text after that delimiter, and
// whether the delimiter was found.
struct RegexPart {
  std::string part;
  std::string_view rest;
  bool found = false;
};
RegexPart regexPart(std::string_view text, char delimiter);

// Rewrites possessive quantifiers (a++, x?+, \d{2,}+) into atomic groups
// ((?>a+) ...) for engines that lack them.
std::string atomicRepetitions(std::string_view pattern);

// A replace_regex replacement in the engine's syntax: every "$" doubled, then
// every backslash followed by a digit d turned into "${d}".
std::string engineReplacement(std::string_view replacement);

// The substitutions of a replace_regex argument (already expanded).
base::Result<std::vector<RegexSubstitution>> parseRegexSubstitutions(std::string_view text);

}  // namespace vantrel::casescript
