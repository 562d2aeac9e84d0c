/*
 * Reads server options from text, merges lists of them and fills in their variables. Parsing
 * strips the leading "--", so the other functions work on a bare name or name=value. optionKey
 * decides which spellings count as one option, and mergeOptions builds on it. optionVariables and
 * expandOptionVariables share one scanner, so the names the first reports are the ones the second
 * looks up.
 */
#include "driver/config/server_options.h"

#include <array>

#include "base/ascii.h"
#include "base/text.h"

namespace vantrel::driver {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// One word starting at `at` (not white space): its text with the quotes
// removed, and where it ends.
base::Result<std::pair<std::string, size_t>> readWord(std::string_view text, size_t at) {
  std::string word;
  size_t i = at;
  while (i < text.size() && !isSpace(text[i])) {
    const char c = text[i];
    if (c != '\'' && c != '"') {
      word += c;
      ++i;
      continue;
    }
    // A quote may open in the middle of a word and protects white space: --a="b c"d becomes --a=b
    // cd. Only the same kind of quote closes it, and a backslash has no special meaning.
    const size_t close = text.find(c, i + 1);
    if (close == std::string_view::npos) {
      return base::errorf("unterminated quote in {}", base::quote(text.substr(at)));
    }
    word.append(text.substr(i + 1, close - i - 1));
    i = close + 1;
  }
  return std::pair{std::move(word), i};
}

// The position of the "$" of the next variable reference from `from`, its
// name and the position after it; npos when there is none.
struct VariableRef {
  size_t at = std::string_view::npos;
  size_t end = 0;
  std::string_view name;
};

// A "$" that starts no reference is plain text and the search moves on: in "a$-$B" the result is B
// at index 3. An unclosed "${" is passed over in the same way.
VariableRef nextVariable(std::string_view s, size_t from) {
  for (size_t i = s.find('$', from); i != std::string_view::npos; i = s.find('$', i + 1)) {
    if (i + 1 < s.size() && s[i + 1] == '{') {
      const size_t close = s.find('}', i + 2);
      if (close == std::string_view::npos) continue;
      return {i, close + 1, s.substr(i + 2, close - i - 2)};
    }
    size_t j = i + 1;
    while (j < s.size() && isNameChar(s[j])) ++j;
    if (j > i + 1) return {i, j, s.substr(i + 1, j - i - 1)};
  }
  return {};
}

}  // namespace

base::Result<std::vector<std::string>> parseServerOptions(std::string_view text) {
  std::vector<std::string> options;
  size_t i = 0;
  while (i < text.size()) {
    if (isSpace(text[i])) {
      ++i;
      continue;
    }
    // A "#" opens a comment only where a word could start; in --a=b#c readWord keeps it as part of
    // the value.
    if (text[i] == '#') {
      const size_t eol = text.find('\n', i);
      i = eol == std::string_view::npos ? text.size() : eol;
      continue;
    }
    VT_ASSIGN(auto word, readWord(text, i));
    i = word.second;
    // The size test comes first so that index 2 exists. It refuses a bare "--", and the last test
    // refuses "---x".
    if (word.first.size() < 3 || word.first.compare(0, 2, "--") != 0 || word.first[2] == '-') {
      return base::errorf("{} is not an option, expected --name or --name=value",
                          base::quote(word.first));
    }
    options.push_back(word.first.substr(2));
  }
  return options;
}

std::string optionKey(std::string_view parameter) {
  std::string name = base::asciiLowered(parameter.substr(0, parameter.find('=')));
  for (char& c : name)
    if (c == '-') c = '_';
  std::string_view key = name;
  // "loose_" goes first, then at most one of the other prefixes: "Loose-Skip-Name-Resolve=1" gives
  // "name_resolve". The key serves to compare options, so "skip-x" and "x" count as the same one.
  if (key.starts_with("loose_")) key.remove_prefix(6);
  constexpr std::array<std::string_view, 4> kPrefixes = {"skip_", "enable_", "disable_",
                                                         "maximum_"};
  for (std::string_view prefix : kPrefixes) {
    if (key.starts_with(prefix)) {
      key.remove_prefix(prefix.size());
      break;
    }
  }
  return std::string(key);
}

std::vector<std::string> mergeOptions(std::vector<std::string> earlier,
                                      const std::vector<std::string>& later) {
  // A later option takes the place of the first earlier one with its key, value and spelling
  // included; others go to the end. Merging "A=3", "c=4" into "a=1", "b=2" gives "A=3", "b=2",
  // "c=4".
  for (const std::string& option : later) {
    const std::string key = optionKey(option);
    bool replaced = false;
    for (std::string& e : earlier) {
      if (optionKey(e) == key) {
        e = option;
        replaced = true;
        break;
      }
    }
    if (!replaced) earlier.push_back(option);
  }
  return earlier;
}

std::vector<std::string> optionVariables(std::string_view parameter) {
  std::vector<std::string> names;
  for (VariableRef v = nextVariable(parameter, 0); v.at != std::string_view::npos;
       v = nextVariable(parameter, v.end))
    names.emplace_back(v.name);
  return names;
}

base::Result<std::string> expandOptionVariables(std::string_view parameter,
                                                const std::map<std::string, std::string>& values) {
  std::string out;
  size_t copied = 0;
  for (VariableRef v = nextVariable(parameter, 0); v.at != std::string_view::npos;
       v = nextVariable(parameter, v.end)) {
    auto it = values.find(std::string(v.name));
    if (it == values.end())
      return base::errorf("option --{}: unknown variable ${}", parameter, v.name);
    // Copies the plain text since the last reference, then the value: with P as 33, "port=${P}1"
    // becomes "port=331". The scan runs over the parameter and not over the output, so a "$"
    // inside a value is not expanded again.
    out.append(parameter.substr(copied, v.at - copied));
    out += it->second;
    copied = v.end;
  }
  out.append(parameter.substr(copied));
  return out;
}

}  // namespace vantrel::driver
