#include "casescript/interpreter/variables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/query_values.h"
#include "casescript/script/memory_budget.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"

namespace vantrel::casescript {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isNameChar(char c) { return isAsciiLetter(c) || isDigit(c) || c == '_'; }

using base::asciiUpper;
using base::equalFold;
using base::startsWithFold;
std::string lowered(std::string_view s) { return base::asciiLowered(s); }

// The length of the variable reference at the start of `s`, or 0. Matches
// "^\$(?:[0-9]|[a-zA-Z_][a-zA-Z_0-9]*)" by hand: this runs for every "$" of
// every expansion, and a scan is cheaper than a regular-expression call.
size_t referenceLength(std::string_view s) {
  if (s.size() < 2 || s[0] != '$') return 0;
  if (isDigit(s[1])) return 2;
  if (!isAsciiLetter(s[1]) && s[1] != '_') return 0;
  size_t n = 2;
  while (n < s.size() && isNameChar(s[n])) ++n;
  return n;
}

std::string_view trimLeftWs(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\r' || s[i] == '\n')) ++i;
  return s.substr(i);
}

// The stored text that `variable(name)` reads for a lower-cased name, or null
// when its value comes from elsewhere (the session name, the environment).
const std::string* storedValue(const Interpreter& in, const std::string& name) {
  if (name == "current_connection" && in.sessions.currentName()) return nullptr;
  return in.vars.find(name);
}

const RE2& comparisonPattern() {
  static const RE2 pattern(R"((?s)^(\$[a-zA-Z_0-9]+)\s*(<=|>=|==|!=|<|>)\s*(.+)$)");
  return pattern;
}

// The truth of a plain condition value: an integer is true when not zero;
// other text is true when, without leading whitespace and signs, something
// is left that does not begin with "0" ("0abc" and "-0.5" are false).
bool truthValue(std::string_view value) {
  if (auto n = base::parseInteger(base::trimSpace(value))) return *n != 0;
  size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == '\r' ||
                              value[i] == '\n' || value[i] == '+' || value[i] == '-'))
    ++i;
  return i < value.size() && value[i] != '0';
}

// The switches the suites' includes save and restore through variables
// ("$ENABLED_QUERY_LOG"), read live: "1" when on, "0" when off.
std::optional<bool> switchState(const Interpreter& in, std::string_view key) {
  if (key == "enabled_query_log") return in.log.queryLog;
  if (key == "enabled_result_log") return in.log.resultLog;
  if (key == "enabled_warnings") return in.log.warnings;
  if (key == "enabled_abort_on_error") return !in.log.continueOnError;
  return std::nullopt;
}

}  // namespace

namespace {

// The value a reference to `name` reads, without copying it: the session
// name for "current_connection", a log switch, the script variable, the
// environment, or nothing. Valid until the variable changes.
std::string_view valueOf(const Interpreter& in, std::string_view name) {
  std::string key = lowered(name);
  if (key == "current_connection") {
    if (const std::string* current = in.sessions.currentName()) return *current;
  }
  if (std::optional<bool> on = switchState(in, key)) return *on ? "1" : "0";
  if (const std::string* value = in.vars.find(key)) return *value;
  std::string env = "VANTREL_VAR_";
  for (char c : name) env += asciiUpper(c);
  const char* value = std::getenv(env.c_str());
  return value != nullptr ? std::string_view(value) : std::string_view();
}

// Walks `text` as an expansion reads it, handing each literal piece to
// `literal` and each variable reference's name to `reference`.
template <class Literal, class Reference>
void walkExpansion(std::string_view text, Literal&& literal, Reference&& reference) {
  size_t i = 0;
  while (i < text.size()) {
    size_t stop = text.find_first_of("\\$", i);
    if (stop == std::string_view::npos) {
      literal(text.substr(i));
      return;
    }
    if (stop > i) literal(text.substr(i, stop - i));
    i = stop;
    if (text[i] == '\\') {
      if (i + 1 < text.size() &&
          (text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '"')) {
        literal(text.substr(i + 1, 1));
        i += 2;
      } else {
        literal(text.substr(i, 1));
        ++i;
      }
      continue;
    }
    size_t ref = referenceLength(text.substr(i));
    if (ref == 0) {
      literal(text.substr(i, 1));
      ++i;
      continue;
    }
    reference(text.substr(i + 1, ref - 1));
    i += ref;
  }
}

// The length of the expansion of `text`, found without copying anything.
size_t expansionSize(const Interpreter& in, std::string_view text) {
  size_t size = 0;
  walkExpansion(
      text, [&](std::string_view piece) { size += piece.size(); },
      [&](std::string_view name) { size += valueOf(in, name).size(); });
  return size;
}

// Appends the expansion of `text` to `out`, which has room for it. `out` may
// be the stored value of a variable the text refers to: such a reference
// reads the value as it was before this expansion. Large values are copied
// in pieces with a look at the case's context between them; when it has
// ended, `out` is put back, the error noted, and the result is false.
bool fillExpansion(const Interpreter& in, std::string_view text, std::string& out) {
  const size_t start = out.size();
  size_t nextCheck = start + kExpansionBytesPerContextCheck;
  bool ended = false;
  // Copies `size` bytes from `offset` in `out` itself (`source` null) or
  // from `source`; an offset stays valid if `out` ever moves.
  auto copy = [&](const char* source, size_t offset, size_t size) {
    while (size > 0 && !ended) {
      if (out.size() >= nextCheck) {
        if (auto err = in.format.context.err()) {
          in.noteOverBudget(*err);
          ended = true;
          return;
        }
        nextCheck = out.size() + kExpansionBytesPerContextCheck;
      }
      const size_t n = std::min(size, nextCheck - out.size());
      out.append(source != nullptr ? source + offset : out.data() + offset, n);
      offset += n;
      size -= n;
    }
  };
  walkExpansion(
      text, [&](std::string_view piece) { copy(piece.data(), 0, piece.size()); },
      [&](std::string_view name) {
        std::string_view value = valueOf(in, name);
        if (value.data() == out.data() && !value.empty()) {
          copy(nullptr, 0, start);
        } else {
          copy(value.data(), 0, value.size());
        }
      });
  if (ended) out.resize(start);
  return !ended;
}

}  // namespace

std::string variable(const Interpreter& in, std::string_view name) {
  return std::string(valueOf(in, name));
}

std::string expand(const Interpreter& in, std::string_view text) {
  std::string out;
  if (!expandInto(in, text, out)) return {};
  return out;
}

bool expandInto(const Interpreter& in, std::string_view text, std::string& out) {
  // The expansion is working memory beside everything the case holds: one
  // that would take the case past its budget is refused before anything is
  // copied, and the step fails rather than act on a cut text.
  const size_t size = expansionSize(in, text);
  if (base::Status fits = in.budget.check(size, "the expansion of a text"); !fits) {
    in.noteOverBudget(fits.error());
    return false;
  }
  out.reserve(out.size() + size);
  return fillExpansion(in, text, out);
}

base::Result<std::string> assignment(Interpreter& in, const base::Context& ctx,
                                     std::string_view /*assigned*/, std::string_view text) {
  // `assigned` only matters for the in-place self-append of assignVariable;
  // the value computed here is the same either way.
  text = trimLeftWs(text);
  if (!text.empty() && text.front() == '`') return backquotedValue(in, ctx, text);
  std::string value = expand(in, text);
  if (startsWithFold(value, "query_get_value(")) return queryGetValue(in, ctx, value);
  return value;
}

base::Status assignVariable(Interpreter& in, const base::Context& ctx, std::string_view name,
                            std::string_view text) {
  std::string key = lowered(name);
  std::string_view value = trimLeftWs(text);
  size_t ref = referenceLength(value);
  if (ref > 0 && equalFold(value.substr(1, ref - 1), key)) {
    // A self-append whose result begins with "query_get_value(" is a query
    // value call, not text: decide that before touching the stored value.
    constexpr std::string_view kCall = "query_get_value(";
    const std::string* stored = storedValue(in, key);
    if (stored != nullptr && stored->size() >= kCall.size() && !startsWithFold(*stored, kCall)) {
      // The rest is expanded straight into the stored value, which grows
      // once to its new size.
      const std::string_view rest = value.substr(ref);
      return in.vars.grow(key, expansionSize(in, rest), [&](std::string& into) -> base::Status {
        if (fillExpansion(in, rest, into)) return base::ok();
        return *in.takeNotedFailure();
      });
    }
    if (stored != nullptr) {
      std::string rest;
      if (!expandInto(in, value.substr(ref), rest)) return *in.takeNotedFailure();
      std::string head = stored->substr(0, kCall.size());
      head += std::string_view(rest).substr(0, kCall.size() - head.size());
      if (!startsWithFold(head, kCall)) return in.vars.append(key, rest);
    }
  }
  VT_ASSIGN(std::string result, assignment(in, ctx, "$" + key, text));
  if (std::optional<base::Error> failed = in.takeNotedFailure()) return *failed;
  return in.vars.set(key, std::move(result));
}

std::optional<int64_t> comparisonInteger(std::string_view text) {
  text = trimLeftWs(text);
  size_t cut = text.find_first_of(" \t");
  if (cut != std::string_view::npos) text = text.substr(0, cut);
  auto n = base::parseInteger(text);
  if (!n) return std::nullopt;
  return *n;
}

base::Result<bool> condition(Interpreter& in, const base::Context& ctx, std::string_view text) {
  text = base::trimSpace(text);
  bool negate = false;
  if (!text.empty() && text.front() == '!') {
    negate = true;
    text = base::trimSpace(text.substr(1));
  }

  re2::StringPiece nameMatch, opMatch, rightMatch;
  if (RE2::FullMatch(re2::StringPiece(text.data(), text.size()), comparisonPattern(), &nameMatch,
                     &opMatch, &rightMatch)) {
    std::string_view name(nameMatch.data(), nameMatch.size());
    std::string_view op(opMatch.data(), opMatch.size());
    std::string_view right(rightMatch.data(), rightMatch.size());
    if (negate) return scriptError("negation and comparison in the same condition");
    std::string left = variable(in, name.substr(1));
    right = base::trimSpace(right);
    if (right.size() >= 2 && (right.front() == '\'' || right.front() == '"') &&
        right.back() == right.front())
      right = right.substr(1, right.size() - 2);
    VT_ASSIGN(std::string rightValue, assignment(in, ctx, "", right));
    std::optional<int64_t> l = comparisonInteger(left);
    std::optional<int64_t> r = comparisonInteger(rightValue);
    if (op == "==" || op == "!=") {
      bool equal = l ? (r && *l == *r) : left == rightValue;
      return op == "==" ? equal : !equal;
    }
    if (!l || !r) return scriptErrorf("non-integer operands in condition {}", base::quote(text));
    if (op == "<") return *l < *r;
    if (op == ">") return *l > *r;
    if (op == "<=") return *l <= *r;
    return *l >= *r;
  }

  VT_ASSIGN(std::string value, assignment(in, ctx, "", text));
  return truthValue(value) != negate;
}

std::vector<std::string> commaArgs(const Interpreter& in, std::string_view text) {
  std::vector<std::string> args;
  std::string_view rest = text;
  for (;;) {
    size_t start = rest.find_first_not_of(' ');
    rest = start == std::string_view::npos ? std::string_view() : rest.substr(start);
    std::string_view arg;
    size_t comma;
    if (!rest.empty() && (rest[0] == '\'' || rest[0] == '"' || rest[0] == '`')) {
      size_t close = rest.find(rest[0], 1);
      if (close == std::string_view::npos) {
        arg = rest.substr(1);
        comma = std::string_view::npos;
      } else {
        arg = rest.substr(1, close - 1);
        comma = rest.find(',', close + 1);
      }
    } else {
      comma = rest.find(',');
      arg = rest.substr(0, comma);
    }
    args.push_back(expand(in, arg));
    if (comma == std::string_view::npos) break;
    rest = rest.substr(comma + 1);
  }
  return args;
}

}  // namespace vantrel::casescript
