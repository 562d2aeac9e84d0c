/*
 * Parses the arguments of the commands that rewrite results into a pending ResultFormat, which
 * takeFormat then hands to one statement. The pair commands cut and expand tokens, build their
 * container locally and assign it to the pending format only once the whole argument has been
 * accepted. The regex command passes through regexPart for cutting, a compile step that may retry
 * with atomicRepetitions, and engineReplacement for the replacement syntax. The state shared
 * between commands is the caller's pending format, plus the sort-all flag that the caller owns.
 */
#include "casescript/results/result_rewriting.h"

#include <re2/re2.h>

#include <utility>

#include "base/text.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The white space that may follow a closing quote.
bool isTokenSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The tokens of replace_result and replace_column: quoted texts (single or
// double quotes, no escapes) or runs up to a space or TAB, each expanded once
// it is cut out.
base::Result<std::vector<std::string>> replacementTokens(std::string_view args,
                                                         const ExpandVariables& expand) {
  std::vector<std::string> tokens;
  std::string_view rest = base::trimSpace(args);
  // An unquoted token would be empty if rest began with a space or TAB, and the loop would not
  // advance, so rest is trimmed before every pass.
  while (!rest.empty()) {
    std::string_view token;
    char quote = rest[0];
    if (quote == '\'' || quote == '"') {
      size_t close = rest.find(quote, 1);
      if (close == std::string_view::npos) return scriptError("unterminated replacement string");
      // For 'ab' c the closing quote is at 3, so two characters are taken and four removed. An
      // empty pair of quotes yields an empty token, which still counts towards the pairs.
      token = rest.substr(1, close - 1);
      rest.remove_prefix(close + 1);
      if (!rest.empty() && !isTokenSeparator(rest[0]))
        return scriptError("expected space after replacement string");
    } else {
      // With no space or TAB left, npos is clamped to the rest of the text. A newline does not end
      // an unquoted token, although it may follow a closing quote.
      size_t end = std::min(rest.find_first_of(" \t"), rest.size());
      token = rest.substr(0, end);
      rest.remove_prefix(end);
    }
    tokens.push_back(expand(token));
    rest = base::trimSpace(rest);
  }
  return tokens;
}

// Even indexes hold the search text or column number, odd ones the replacement. The count check
// lets both callers read tokens[i + 1] without testing the bounds.
base::Result<std::vector<std::string>> replacementPairs(std::string_view name,
                                                        std::string_view args,
                                                        const ExpandVariables& expand) {
  VT_ASSIGN(std::vector<std::string> tokens, replacementTokens(args, expand));
  if (tokens.empty() || tokens.size() % 2 != 0) return scriptErrorf("{} requires pairs", name);
  return tokens;
}

// An argument that is exactly one variable reference: "$" and name characters.
bool isSingleVariable(std::string_view text) {
  if (text.size() < 2 || text[0] != '$') return false;
  for (char c : text.substr(1)) {
    bool nameChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || isDigit(c) || c == '_';
    if (!nameChar) return false;
  }
  return true;
}

// A character as a single-quoted literal with backslash escapes: 'x', '\'',
// '\n', '\x01'.
std::string quoteCharacter(std::string_view character) {
  std::string quoted = base::quote(character);
  // base::quote gives a double-quoted form, so the outer quotes are dropped and the escaping of
  // the two quote characters is swapped: \" becomes a bare double quote, and a bare single quote
  // gains a backslash.
  std::string_view inner = std::string_view(quoted).substr(1, quoted.size() - 2);
  if (inner == "\\\"") inner = "\"";
  if (inner == "'") inner = "\\'";
  return "'" + std::string(inner) + "'";
}

// The delimiter ends the flags too, so substitutions may follow each other directly, as in
// /a/b//c/d/.
bool endsFlags(char c, char delimiter) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == delimiter || c == ';';
}

// Compiles a replace_regex pattern. An engine without possessive quantifiers
// gets them rewritten into atomic groups, so a failing pattern with a "+" is
// tried once more that way.
base::Result<std::shared_ptr<const RegexPattern>> compileSubstitutionPattern(
    std::string_view pattern, bool caseless) {
  auto compiled = RegexPattern::compile(pattern, caseless);
  // The pattern is tried as written first, so the rewrite cannot alter one that the engine
  // accepts. If the retry fails as well, the error reported is that of the rewritten pattern.
  if (!compiled && pattern.find('+') != std::string_view::npos)
    compiled = RegexPattern::compile(atomicRepetitions(pattern), caseless);
  if (!compiled) return scriptErrorf("replace_regex: {}", compiled.error().text());
  return compiled;
}

// The tokens of a pattern for `atomicRepetitions`, leftmost alternative first:
// an escape, a bracketed class, a possessive quantifier, or one character.
const RE2& regexTokenPattern() {
  // Escapes and classes must be whole tokens, otherwise a "+" or "(" inside them would be taken
  // for a quantifier or group. The possessive alternative stands before the single character so
  // that a++ splits into "a" and "++".
  static const RE2 pattern(
      R"re((?s)\\(?:[pP]\{[^}]*\}|x[[:xdigit:]]{2}|u[[:xdigit:]]{4}|[1-9][0-9]*|.)|\[\^?\]?(?:\\.|[^\]\\])*\]|(?:[?*+]|\{[0-9]+(?:,[0-9]*)?\})\+|.)re");
  return pattern;
}

bool isPossessiveQuantifier(std::string_view token) {
  if (token.size() < 2 || !token.ends_with('+')) return false;
  char first = token[0];
  return first == '?' || first == '*' || first == '+' || first == '{';
}

}  // namespace

base::Status setResultReplacements(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand) {
  VT_ASSIGN(std::vector<std::string> tokens, replacementPairs("replace_result", args, expand));
  std::vector<TextReplacer::Pair> pairs;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    // The test sees the expanded text, so a variable whose value is empty is rejected as well.
    if (tokens[i].empty()) return scriptError("empty search text");
    pairs.push_back({std::move(tokens[i]), std::move(tokens[i + 1])});
  }
  pending.replacer = std::make_shared<const TextReplacer>(std::move(pairs));
  return base::ok();
}

base::Status setColumnReplacements(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand) {
  VT_ASSIGN(std::vector<std::string> tokens, replacementPairs("replace_column", args, expand));
  std::unordered_map<std::size_t, std::string> columns;
  for (size_t i = 0; i < tokens.size(); i += 2) {
    auto number = base::parseInteger(tokens[i]);
    if (!number || *number < 1)
      return scriptErrorf("invalid column number {}", base::quote(tokens[i]));
    // Column 3 is stored under index 2; the check for at least 1 keeps the subtraction from
    // wrapping to a huge index. If a column is given twice, the later pair wins.
    columns[std::size_t(*number - 1)] = std::move(tokens[i + 1]);
  }
  pending.columns = std::move(columns);
  return base::ok();
}

base::Status setRegexSubstitutions(ResultFormat& pending, std::string_view args,
                                   const ExpandVariables& expand) {
  std::string_view text = base::trimSpace(args);
  // Declared outside the branch because text may be a view into it until parsing is done.
  std::string expanded;
  if (isSingleVariable(text)) {
    expanded = expand(text);
    text = expanded;
  }
  VT_ASSIGN(pending.regex, parseRegexSubstitutions(text));
  return base::ok();
}

void sortNextResult(ResultFormat& pending) { pending.sorted = true; }
void enableSortAll(bool& sortAll) { sortAll = true; }
void disableSortAll(bool& sortAll) { sortAll = false; }

ResultFormat takeFormat(ResultFormat& pending, const Display& display, ScoreOutput* scores,
                        bool sortAll, bool explainStatement) {
  ResultFormat taken = std::exchange(pending, ResultFormat{});
  // The exchange resets the whole pending format, but budget and context outlast a single
  // statement and are therefore copied back.
  pending.budget = taken.budget;
  pending.context = taken.context;
  taken.display = display;
  taken.scores = scores;
  taken.sorted = taken.sorted || (sortAll && !explainStatement);
  return taken;
}

RegexPart regexPart(std::string_view text, char delimiter) {
  RegexPart cut;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // A backslash and its successor are consumed together, so in a\\/b the second backslash does
    // not escape the delimiter and the part is a\\. With delimiter "/", a\/b\d/x gives the part
    // a/b\d and the rest x. A lone backslash at the end of the text is not treated as an escape.
    if (c == '\\' && i + 1 < text.size()) {
      if (text[i + 1] != delimiter) cut.part += c;
      cut.part += text[++i];
      continue;
    }
    if (c == delimiter) {
      cut.rest = text.substr(i + 1);
      cut.found = true;
      return cut;
    }
    cut.part += c;
  }
  // Without a delimiter, part holds everything scanned and found stays false, so callers must test
  // found before using either piece.
  return cut;
}

// Copies the pattern token by token while atom remembers where in out the latest quantifiable item
// starts. The offsets refer to out, not to pattern, because earlier rewrites make out longer. For
// example, (a++)++ becomes (?>((?>a+))+).
std::string atomicRepetitions(std::string_view pattern) {
  std::string out;
  std::vector<size_t> groupStarts;
  size_t atom = 0;
  const RE2& tokenPattern = regexTokenPattern();
  for (size_t at = 0; at < pattern.size();) {
    re2::StringPiece match;
    std::string_view token;
    if (tokenPattern.Match(re2::StringPiece(pattern.data(), pattern.size()), at, pattern.size(),
                           RE2::ANCHOR_START, &match, 1) &&
        !match.empty()) {
      token = std::string_view(match.data(), match.size());
    } else {
      token = pattern.substr(at, 1);  // a byte that is not valid UTF-8
    }
    at += token.size();
    if (token == "(") {
      groupStarts.push_back(out.size());
      out += token;
    } else if (token == ")" && !groupStarts.empty()) {
      // A closed group is quantified as a whole, so the atom moves back to its opening
      // parenthesis. An unmatched ")" is copied like an ordinary character.
      atom = groupStarts.back();
      groupStarts.pop_back();
      out += token;
    } else if (isPossessiveQuantifier(token)) {
      // The atom is cut off the end of out and put back inside the group, without the final "+":
      // \d{2,}+ becomes (?>\d{2,}). The atom offset stays valid, as it now marks the start of the
      // new group.
      std::string atomText = out.substr(atom);
      out.resize(atom);
      out += "(?>";
      out += atomText;
      out += token.substr(0, token.size() - 1);
      out += ")";
    } else {
      atom = out.size();
      out += token;
    }
  }
  return out;
}

// Works in one pass, so the "$" it writes for a group is not doubled: $5 \1 becomes $$5 ${1}. Only
// one digit belongs to the reference, and the braces keep the next one apart, so \12 becomes
// ${1}2.
std::string engineReplacement(std::string_view replacement) {
  std::string out;
  out.reserve(replacement.size() + 8);
  for (size_t i = 0; i < replacement.size(); ++i) {
    char c = replacement[i];
    if (c == '$') {
      out += "$$";
    } else if (c == '\\' && i + 1 < replacement.size() && isDigit(replacement[i + 1])) {
      out += "${";
      out += replacement[++i];
      out += "}";
    } else {
      out += c;
    }
  }
  return out;
}

// Each pass handles one substitution and takes its first byte as the delimiter, so /a/b/i;#c#d#
// changes delimiter midway. The list is returned only if every substitution is valid.
base::Result<std::vector<RegexSubstitution>> parseRegexSubstitutions(std::string_view text) {
  std::vector<RegexSubstitution> substitutions;
  std::string_view rest = base::trimSpace(text);
  while (!rest.empty()) {
    char delimiter = rest[0];
    RegexPart pattern = regexPart(rest.substr(1), delimiter);
    if (!pattern.found) return scriptError("unterminated replace_regex pattern");
    RegexPart replacement = regexPart(pattern.rest, delimiter);
    if (!replacement.found) return scriptError("unterminated replace_regex replacement");
    rest = replacement.rest;

    // "g" changes nothing: every substitution replaces all matches.
    bool caseless = false;
    size_t flagsEnd = 0;
    for (; flagsEnd < rest.size() && !endsFlags(rest[flagsEnd], delimiter); ++flagsEnd) {
      char flag = rest[flagsEnd];
      if (flag == 'i') {
        caseless = true;
      } else if (flag != 'g') {
        // Takes the whole UTF-8 character rather than its first byte, so that the message shows it
        // intact.
        std::string_view character = rest.substr(flagsEnd, base::decodeRune(rest, flagsEnd).second);
        return scriptErrorf("invalid replace_regex flag {}", quoteCharacter(character));
      }
    }
    rest.remove_prefix(flagsEnd);

    VT_ASSIGN(auto compiled, compileSubstitutionPattern(pattern.part, caseless));
    // In UTF-8 mode the engine reads the replacement as UTF-8 too.
    if (compiled->unicode() && !base::validUtf8(replacement.part))
      return scriptErrorf("replace_regex: replacement {} is not valid UTF-8",
                          base::quote(replacement.part));
    substitutions.emplace_back(std::move(compiled), engineReplacement(replacement.part));

    rest = base::trimSpace(rest);
    // Just one ";" is skipped as a separator. When ";" is itself the delimiter it opens the next
    // substitution instead, as in ;a;b;;c;d;, and the same exception applies to "#" below. A
    // comment needs white space or ";" before it, since a "#" right after the closing delimiter is
    // read as a flag.
    if (delimiter != ';' && rest.starts_with(';')) rest = base::trimSpace(rest.substr(1));
    if (delimiter != '#' && rest.starts_with('#')) break;  // a comment ends the list
  }
  return substitutions;
}

}  // namespace vantrel::casescript
