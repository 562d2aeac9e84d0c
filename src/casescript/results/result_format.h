// The one-shot formatting settings of the next statement.
//
// A statement takes the pending `ResultFormat` when it starts and resets it:
// text replacements, column replacements, regular-expression substitutions,
// sorting and numeric rounding all apply to that one statement. The
// interpreter notes the format at the start of every step, for the "ERROR"
// line of an expected error and for the connect-log echo.
//
// A rewritten text passes, in this order, through the `replace_regex`
// substitutions, the numeric rounding of `replace_numeric_round` and the
// `replace_result` pairs. Column replacement is not part of `replace`: the
// renderer swaps whole cells before it rewrites them.
//
// Copies of a format share the compiled patterns and the replacer, which are
// immutable; each copy has its own matching scratch space, so a format object
// is meant for one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "casescript/results/display.h"
#include "casescript/results/score_output.h"
#include "casescript/script/memory_budget.h"

namespace vantrel::casescript {

// A compiled pattern of the backtracking engine (PCRE2). Built once per
// `replace_regex` command and shared read-only by every copy of the format.
//
// Patterns match bytes, so output that is not valid UTF-8 is rewritten like
// any other. A pattern that asks for Unicode (a property escape \p, \P or \X,
// a code point above 0xff in \x{...} or \N{U+...}, or a leading (*UTF)) runs
// in UTF-8 mode instead, where bytes that do not form valid UTF-8 simply
// never match, so they cannot make a substitution fail either.
//
// Matching is bounded: a pattern that backtracks catastrophically stops at
// the engine's match, depth or heap limit and reports an error instead of
// hanging the case.
class RegexPattern {
 public:
  // Compiles `pattern`, case-insensitive when `caseless`. Errors (plain; the
  // caller adds the command's context): the engine's message, "at offset %d"
  // and the quoted pattern.
  static base::Result<std::shared_ptr<const RegexPattern>> compile(std::string_view pattern,
                                                                   bool caseless);
  ~RegexPattern();
  RegexPattern(const RegexPattern&) = delete;
  RegexPattern& operator=(const RegexPattern&) = delete;

  // The pattern as it was compiled.
  const std::string& source() const { return source_; }
  // Whether the pattern runs in UTF-8 mode.
  bool unicode() const { return unicode_; }
  // Whether it was compiled case-insensitive.
  bool caseless() const { return caseless_; }

 private:
  friend struct RegexSubstitution;
  struct Engine;
  RegexPattern(std::string source, bool unicode, std::unique_ptr<Engine> engine);

  std::string source_;
  bool unicode_ = false;
  bool caseless_ = false;
  std::unique_ptr<Engine> engine_;
};

// One `replace_regex` substitution.
struct RegexSubstitution {
  RegexSubstitution(std::shared_ptr<const RegexPattern> p, std::string r);
  // A copy shares the pattern and gets scratch space of its own.
  RegexSubstitution(const RegexSubstitution& other);
  RegexSubstitution& operator=(const RegexSubstitution& other);
  RegexSubstitution(RegexSubstitution&&) noexcept;
  RegexSubstitution& operator=(RegexSubstitution&&) noexcept;
  ~RegexSubstitution();

  // `text` with every non-overlapping match, left to right, replaced.
  // Errors (script errors): "replace_regex: matching pattern %q: %s" when the
  // engine gives up, for instance at its match limit; the memory budget's
  // error as soon as the rewritten text grows past what is left of `budget`
  // (null: a default budget holding nothing); the context's error when it
  // ends while the text is rewritten (it is checked between matches, and one
  // match is bounded by the engine's limits).
  base::Result<std::string> apply(std::string_view text, const MemoryBudget* budget = nullptr,
                                  const base::Context& ctx = base::Context::background()) const;

  std::shared_ptr<const RegexPattern> pattern;
  // In the engine's replacement syntax: "$$" is a literal "$" and "${n}"
  // inserts group n; a group the pattern lacks inserts nothing.
  std::string replacement;

 private:
  // The engine's match data, reused by every `apply` of this object.
  struct Scratch;
  mutable std::unique_ptr<Scratch> scratch_;
};

// The `replace_result` pairs: a multi-pair replacer in which, at each
// position, the first given pair whose search text begins there wins, and
// replaced text is never scanned again. With the pairs ab→X and abc→Y the
// text abc becomes Xc.
//
// The search texts are kept in a trie, with the smallest pair number found
// below each node, so one position costs at most the length of the longest
// search text that could still win there, whatever the number of pairs.
class TextReplacer {
 public:
  struct Pair {
    std::string from;  // not empty
    std::string to;
  };
  explicit TextReplacer(std::vector<Pair> pairs);

  std::string replace(std::string_view text) const;
  const std::vector<Pair>& pairs() const { return pairs_; }

 private:
  static constexpr int32_t kNone = -1;
  struct Node {
    // Children by next byte, sorted by byte.
    std::vector<std::pair<unsigned char, int32_t>> children;
    // The pair whose search text ends here, or kNone.
    int32_t pair = kNone;
    // The smallest pair number ending at this node or below it.
    int32_t bestBelow = INT32_MAX;
  };
  int32_t child(int32_t node, unsigned char byte) const;
  void insert(int32_t pair);
  // The winning pair at the start of `rest`, or kNone.
  int32_t winnerAt(std::string_view rest) const;

  std::vector<Pair> pairs_;
  std::vector<Node> nodes_;             // nodes_[0] is the root
  std::array<int32_t, 256> firstByte_;  // the root's children, by byte
};

struct ResultFormat {
  // Where score columns are recorded; set when the statement takes the format.
  // Not owned.
  ScoreOutput* scores = nullptr;
  // The display switches, copied from the interpreter when the statement takes
  // the format.
  Display display;
  // `replace_regex` substitutions, applied in order.
  std::vector<RegexSubstitution> regex;
  // Decimal digits for rounding numeric values (replace_numeric_round), 0 to
  // 16, if set.
  std::optional<int> digits;
  // Sort the statement's data lines (sorted_result).
  bool sorted = false;
  // `replace_column` texts by column index (from 0).
  std::unordered_map<std::size_t, std::string> columns;
  // `replace_result` pairs, if any; immutable, shared by copies.
  std::shared_ptr<const TextReplacer> replacer;
  // The case's memory budget: a rewritten text grows at most to what is left
  // of it. Null: the default budget, with nothing else held. Not owned; kept
  // by the pending format when a statement takes it.
  MemoryBudget* budget = nullptr;
  // The case's context: a rewrite that runs long ends with it. Kept by the
  // pending format like the budget.
  base::Context context = base::Context::background();

  // `text` through the substitutions, the rounding and the replacer. The
  // substitutions can fail (a pattern that exceeds the engine's limits);
  // `rewrite` returns that error.
  base::Result<std::string> rewrite(std::string_view text) const;
  // The substitutions alone (the table layout rewrites its cells with these).
  base::Result<std::string> rewriteRegex(std::string_view text) const;

  // The same as `rewrite` and `rewriteRegex` for callers that produce many
  // texts and check once: a failing substitution leaves its input unchanged
  // and the first such error is kept in `firstFailure()`.
  std::string replace(std::string_view text) const;
  std::string applyRegex(std::string_view text) const;
  const std::optional<base::Error>& firstFailure() const { return firstFailure_; }

  // Every number of `text` rounded to `digits`; `text` itself when no
  // precision is set.
  std::string roundNumbers(std::string_view text) const;

 private:
  std::string keepFirstFailure(base::Result<std::string> rewritten, std::string_view text) const;

  mutable std::optional<base::Error> firstFailure_;
};

// Rounds every number of `text`: digits followed by a point and digits with an
// optional exponent, or by e/E and unsigned exponent digits (no sign of its
// own, no word boundaries), as `roundNumber` does.
std::string roundNumbers(std::string_view text, int digits);

// One number rounded to at most `digits` decimals (never more than it has):
// values from 1e10 up in exponent form ("1.23e+11"), the others in fixed form
// rounded half to even on the double's exact value, trailing zeros and point
// removed. A number out of the double's range stays as it is.
std::string roundNumber(std::string_view number, int digits);

}  // namespace vantrel::casescript
