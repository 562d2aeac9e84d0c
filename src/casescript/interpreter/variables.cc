#include "casescript/interpreter/variables.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <cstdlib>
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
std::string* storedValue(Interpreter& in, const std::string& name) {
  if (name == "current_connection" && in.sessions.currentName()) return nullptr;
  auto it = in.vars.find(name);
  return it == in.vars.end() ? nullptr : &it->second;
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

void appendVariable(const Interpreter& in, std::string_view name, std::string& out) {
  std::string key = lowered(name);
  if (key == "current_connection") {
    if (const std::string* current = in.sessions.currentName()) {
      out += *current;
      return;
    }
  }
  if (std::optional<bool> on = switchState(in, key)) {
    out += *on ? '1' : '0';
    return;
  }
  if (auto it = in.vars.find(key); it != in.vars.end()) {
    out += it->second;
    return;
  }
  std::string env = "VANTREL_VAR_";
  for (char c : name) env += asciiUpper(c);
  if (const char* value = std::getenv(env.c_str())) out += value;
}

std::string variable(const Interpreter& in, std::string_view name) {
  std::string out;
  appendVariable(in, name, out);
  return out;
}

std::string expand(const Interpreter& in, std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t stop = text.find_first_of("\\$", i);
    if (stop == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, stop - i));
    i = stop;
    if (text[i] == '\\') {
      if (i + 1 < text.size() &&
          (text[i + 1] == '\\' || text[i + 1] == '$' || text[i + 1] == '"')) {
        out += text[i + 1];
        i += 2;
      } else {
        out += '\\';
        ++i;
      }
      continue;
    }
    size_t ref = referenceLength(text.substr(i));
    if (ref == 0) {
      out += '$';
      ++i;
      continue;
    }
    appendVariable(in, text.substr(i + 1, ref - 1), out);
    i += ref;
    // Each value is within the budget, so one append at most doubles what
    // is held. Past the budget the expansion stops and yields nothing, so
    // that no command acts on a cut text, and the step fails.
    if (out.size() > in.memoryBudget) {
      in.noteOverBudget(overBudgetError("the expansion of a text", in.memoryBudget));
      return {};
    }
  }
  return out;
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
    if (std::string* stored = storedValue(in, key)) {
      std::string rest = expand(in, value.substr(ref));
      // A self-append whose result begins with "query_get_value(" is a query
      // value call, not text: decide that before touching the stored value.
      constexpr std::string_view kCall = "query_get_value(";
      std::string head = stored->substr(0, kCall.size());
      if (head.size() < kCall.size())
        head += std::string_view(rest).substr(0, kCall.size() - head.size());
      if (!startsWithFold(head, kCall)) {
        if (stored->size() + rest.size() > in.memoryBudget)
          return overBudgetError(fmt::format("the value of ${}", key), in.memoryBudget);
        stored->append(rest);
        return base::ok();
      }
    }
  }
  VT_ASSIGN(std::string result, assignment(in, ctx, "$" + key, text));
  if (result.size() > in.memoryBudget)
    return overBudgetError(fmt::format("the value of ${}", key), in.memoryBudget);
  in.vars[key] = std::move(result);
  return base::ok();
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
