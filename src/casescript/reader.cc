#include "casescript/reader.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/script_errors.h"

namespace vantrel::casescript {
namespace {

// The separators of splitCommand, and the whitespace of "--" lines.
bool isSeparatorSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// What "trimmed" removes (ASCII white space, as base::trimSpace).
bool isTrimSpace(char c) { return isSeparatorSpace(c) || c == '\v' || c == '\f'; }
// RE2's \s, used by the header pattern.
bool isPatternSpace(char c) { return isSeparatorSpace(c) || c == '\f'; }

using base::asciiLower;

bool startsWithNoCase(std::string_view text, std::string_view lowerWord) {
  if (text.size() < lowerWord.size()) return false;
  for (std::size_t i = 0; i < lowerWord.size(); ++i)
    if (asciiLower(text[i]) != lowerWord[i]) return false;
  return true;
}

bool equalsNoCase(std::string_view text, std::string_view lowerWord) {
  return text.size() == lowerWord.size() && startsWithNoCase(text, lowerWord);
}

std::string_view trimSeparators(std::string_view s) {
  while (!s.empty() && isSeparatorSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSeparatorSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view trimLeadingSeparators(std::string_view s) {
  while (!s.empty() && isSeparatorSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view trimTrailingLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// Whether splitCommand(text) would name `lowerWord`: the word, then the end of
// the text or a separator.
bool commandNameIs(std::string_view text, std::string_view lowerWord) {
  if (!startsWithNoCase(text, lowerWord)) return false;
  if (text.size() == lowerWord.size()) return true;
  char c = text[lowerWord.size()];
  return isSeparatorSpace(c) || c == '(';
}

// Like commandNameIs for the trimmed first line of `line` (which starts with
// no white space), without looking further along the line than needed: a long
// line holding many statements must not be rescanned at every statement.
bool firstLineNameIs(std::string_view line, std::string_view lowerWord) {
  if (!startsWithNoCase(line, lowerWord)) return false;
  std::size_t i = lowerWord.size();
  if (i == line.size()) return true;
  if (isSeparatorSpace(line[i]) || line[i] == '(') return true;
  // "\v" and "\f" separate nothing, but trimming removes them at the line's end.
  while (i < line.size() && line[i] != '\n' && isTrimSpace(line[i])) ++i;
  return i == line.size() || line[i] == '\n';
}

bool keepsTrailingSpace(std::string_view text) {
  static constexpr std::string_view kNames[] = {
      "let", "echo", "eval", "send", "query", "send_eval", "query_vertical", "query_horizontal",
  };
  return std::any_of(std::begin(kNames), std::end(kNames),
                     [&](std::string_view n) { return commandNameIs(text, n); });
}

std::string replaceCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out.push_back(text[i]);
  }
  return out;
}

// The text with CR LF turned into LF; a view when there is none.
ScriptText withoutCrLf(const ScriptText& text) {
  if (text.view().find("\r\n") == std::string_view::npos) return text;
  return ScriptText(replaceCrLf(text.view()));
}

// Knuth-Morris-Pratt failure table: for each prefix length k+1, the length of
// its longest proper border.
std::vector<std::size_t> borders(std::string_view pattern) {
  std::vector<std::size_t> fail(pattern.size(), 0);
  std::size_t k = 0;
  for (std::size_t i = 1; i < pattern.size(); ++i) {
    while (k > 0 && pattern[i] != pattern[k]) k = fail[k - 1];
    if (pattern[i] == pattern[k]) ++k;
    fail[i] = k;
  }
  return fail;
}

// Patterns up to this length are compared directly: the cost per position
// stays small. Longer ones (a script may set any delimiter or write_file
// terminator) go through a linear-time automaton.
constexpr std::size_t kShortPattern = 16;

// The first occurrence of `needle` in `hay`, in time linear in both.
std::size_t findLinear(std::string_view hay, std::string_view needle) {
  if (needle.size() <= kShortPattern) return hay.find(needle);
  std::vector<std::size_t> fail = borders(needle);
  std::size_t k = 0;
  for (std::size_t i = 0; i < hay.size(); ++i) {
    while (k > 0 && hay[i] != needle[k]) k = fail[k - 1];
    if (hay[i] == needle[k]) ++k;
    if (k == needle.size()) return i + 1 - k;
  }
  return std::string_view::npos;
}

// Answers "does the delimiter start at offset i?" for non-decreasing i. A
// long delimiter is found by an automaton that runs ahead over the text once,
// so that the scan stays linear whatever the delimiter and the text are.
class DelimiterMatcher {
 public:
  DelimiterMatcher(std::string_view text, std::string_view delimiter)
      : text_(text), delim_(delimiter) {
    if (delim_.size() > kShortPattern) fail_ = borders(delim_);
  }

  bool at(std::size_t i) {
    const std::size_t m = delim_.size();
    // An empty delimiter would end every statement before it began, without
    // consuming anything; it never matches instead.
    if (m == 0 || text_.size() - i < m) return false;
    if (m <= kShortPattern)
      return text_[i] == delim_[0] && std::memcmp(text_.data() + i, delim_.data(), m) == 0;
    while (fed_ < i + m) {
      char c = text_[fed_++];
      while (k_ > 0 && c != delim_[k_]) k_ = fail_[k_ - 1];
      if (c == delim_[k_]) ++k_;
      if (k_ == m) {
        if (head_ == found_.size()) {
          // Everything found so far lies behind; reuse the space.
          found_.clear();
          head_ = 0;
        }
        found_.push_back(fed_ - m);
        k_ = fail_[m - 1];
      }
    }
    while (head_ < found_.size() && found_[head_] < i) ++head_;
    return head_ < found_.size() && found_[head_] == i;
  }

 private:
  std::string_view text_;
  std::string_view delim_;
  std::vector<std::size_t> fail_;
  std::size_t fed_ = 0;  // bytes the automaton has read
  std::size_t k_ = 0;    // length of the delimiter prefix matched so far
  // Offsets where the delimiter starts, from found_[head_] on not yet passed
  // (at most the delimiter's length of them).
  std::vector<std::size_t> found_;
  std::size_t head_ = 0;
};

// Whether `text` begins as a header can: keyword, white space, "(".
bool headerPrefix(std::string_view text) {
  std::size_t i;
  if (startsWithNoCase(text, "if"))
    i = 2;
  else if (startsWithNoCase(text, "while"))
    i = 5;
  else
    return false;
  while (i < text.size() && text[i] != '\n' && isPatternSpace(text[i])) ++i;
  return i < text.size() && text[i] == '(';
}

// The offset of the ")" that ends the condition of the (trimmed, non-empty)
// text t when t matches the header pattern with the condition starting at
// offset q; npos when it does not match. This is where the pattern's lazy
// condition stops: the first ")" followed by white space, an optional "{" and
// an optional "#" comment on the last line. Looks only near the end of t, so
// that collecting a long header line by line stays linear.
std::size_t conditionEnd(std::string_view t, std::size_t q) {
  const std::size_t npos = std::string_view::npos;
  // Skips white space backwards from offset `from` (exclusive); returns the
  // offset of the character before it, or npos.
  auto skipBack = [&](std::size_t from) -> std::size_t {
    while (from > 0 && isPatternSpace(t[from - 1])) --from;
    return from == 0 ? npos : from - 1;
  };
  auto closeAt = [&](std::size_t j) { return j != npos && j >= q && t[j] == ')'; };

  std::size_t best = npos;
  const std::size_t last = t.size() - 1;
  if (t[last] == ')' && last >= q) best = last;
  if (t[last] == '{') {
    std::size_t j = skipBack(last);
    if (closeAt(j)) best = std::min(best, j);
  }
  // A "#" comment after the brace runs to the end, so it lies on the last line.
  std::size_t lineStart = t.rfind('\n');
  lineStart = lineStart == npos ? 0 : lineStart + 1;
  for (std::size_t h = t.find('#', lineStart); h != npos; h = t.find('#', h + 1)) {
    std::size_t b = skipBack(h);
    if (b == npos || t[b] != '{') continue;
    std::size_t j = skipBack(b);
    if (closeAt(j)) {
      best = std::min(best, j);
      break;  // later comments give later closing parentheses
    }
  }
  return best;
}

}  // namespace

ScriptText::ScriptText(std::string owned)
    : owned_(std::make_shared<const std::string>(std::move(owned))), view_(*owned_) {}

std::size_t lineEnd(std::string_view text) {
  const void* nl = std::memchr(text.data(), '\n', text.size());
  if (nl == nullptr) return text.size();
  return static_cast<std::size_t>(static_cast<const char*>(nl) - text.data()) + 1;
}

std::string_view consume(Reader& r, std::size_t count) {
  count = std::min(count, r.input.size());
  std::string_view taken = r.input.substr(0, count);
  r.line += std::count(taken.begin(), taken.end(), '\n');
  r.input.remove_prefix(count);
  return taken;
}

CommandParts splitCommand(std::string_view text) {
  CommandParts parts;
  std::size_t end = text.find_first_of(" \t\r\n(");
  std::string_view name = text.substr(0, end);
  parts.name.resize(name.size());
  std::transform(name.begin(), name.end(), parts.name.begin(), asciiLower);
  if (end == std::string_view::npos) return parts;
  std::string_view rest = text.substr(end);
  parts.arguments =
      keepsTrailingSpace(parts.name) ? trimLeadingSeparators(rest) : trimSeparators(rest);
  return parts;
}

const re2::RE2& headerPattern() {
  static const re2::RE2 pattern(R"((?is)^(if|while)\s*\((.*?)\)\s*(?:(\{)\s*(?:#[^\n]*)?)?$)");
  return pattern;
}

std::optional<ControlHeader> matchHeader(std::string_view text) {
  re2::StringPiece groups[4];
  if (!headerPattern().Match(text, 0, text.size(), re2::RE2::UNANCHORED, groups, 4))
    return std::nullopt;
  ControlHeader h;
  h.keyword = std::string_view(groups[1]);
  h.condition = std::string_view(groups[2]);
  h.brace = groups[3].data() != nullptr;
  return h;
}

ReadResult multilineControl(Reader& r, std::string_view name, std::string_view arguments,
                            std::string_view first) {
  (void)arguments;
  (void)first;
  std::string keyword(name);
  std::transform(keyword.begin(), keyword.end(), keyword.begin(), asciiLower);
  const std::string_view in = r.input;
  std::size_t start = 0;
  while (start < in.size() && isTrimSpace(in[start])) ++start;
  const std::size_t open = in.find('(', start);
  if (open == std::string_view::npos || !headerPrefix(in.substr(start)))
    return scriptErrorf("unterminated {} condition", keyword);
  // The condition starts after "(", relative to the trimmed text.
  const std::size_t q = open + 1 - start;

  std::size_t end = 0;        // the collected text is in[0, end)
  std::size_t backticks = 0;  // "`" in the collected text; none before q
  bool changed = false;       // the collected text gained a non-blank line
  std::size_t tEnd = start;   // end of the trimmed collected text
  do {
    std::size_t lineStart = end;
    end += lineEnd(in.substr(end));
    for (std::size_t i = lineStart; i < end; ++i) {
      if (in[i] == '`') ++backticks;
      if (!isTrimSpace(in[i])) {
        changed = true;
        tEnd = i + 1;
      }
    }
    if (!changed || tEnd <= start) continue;
    changed = false;
    std::string_view t = in.substr(start, tEnd - start);
    std::size_t p = conditionEnd(t, q);
    if (p == std::string_view::npos) continue;
    std::size_t after = static_cast<std::size_t>(
        std::count(t.begin() + static_cast<std::ptrdiff_t>(p), t.end(), '`'));
    if ((backticks - after) % 2 != 0) continue;
    // The pattern itself has the final word (it always agrees with conditionEnd).
    if (!matchHeader(t)) continue;
    ScriptItem item;
    item.text = t;
    item.line = r.line;
    item.lineForm = true;
    consume(r, end);
    return item;
  } while (end < in.size());
  return scriptErrorf("unterminated {} condition", keyword);
}

namespace {

ScriptItem lineItem(std::string_view text, std::int64_t line) {
  ScriptItem item;
  item.text = text;
  item.line = line;
  item.lineForm = true;
  return item;
}

bool inNoHeaderStretch(const Reader& r, const char* at) {
  std::less<const char*> before;
  const Reader::HeaderMemo& m = r.noHeader;
  return m.from != nullptr && m.line == r.line && !before(at, m.from) && before(at, m.until);
}

// Step 4 of a raw read: an item that is neither blank, comment nor "--" line.
ReadResult readItem(Reader& r, std::string_view delimiter) {
  const std::string_view in = r.input;
  const std::int64_t line = r.line;
  // Trimming the first line may still drop a leading "\v" or "\f".
  std::size_t lead = 0;
  while (lead < in.size() && (in[lead] == '\v' || in[lead] == '\f')) ++lead;
  const std::string_view rest = in.substr(lead);

  if (headerPrefix(rest)) {
    // The name is the keyword and the arguments begin with "(": a header that
    // does not end on this line is collected over the following ones.
    const std::size_t keywordSize = startsWithNoCase(rest, "if") ? 2 : 5;
    std::size_t j = keywordSize;
    while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\r')) ++j;
    const bool multiline = j < rest.size() && rest[j] == '(';
    const bool stretchKnown = inNoHeaderStretch(r, in.data());
    if (!stretchKnown || multiline) {
      const std::size_t end = lineEnd(in);
      const std::string_view first = base::trimSpace(in.substr(0, end));
      if (!stretchKnown && matchHeader(first)) {
        // The "\n" after a header that opens its block stays for blank-line detection.
        consume(r, first.back() == '{' && in[end - 1] == '\n' ? end - 1 : end);
        return lineItem(first, line);
      }
      if (multiline) {
        CommandParts parts = splitCommand(first);
        return multilineControl(r, parts.name, parts.arguments, first);
      }
      // Any later start on this line has its condition start further right,
      // where this failed match shows that no header can end.
      r.noHeader = Reader::HeaderMemo{in.data(), in.data() + end, line};
    }
  }

  if (!rest.empty() && (rest[0] == '{' || rest[0] == '}')) {
    std::size_t i = 1;
    while (i < rest.size() && rest[i] != '\n' && isTrimSpace(rest[i])) ++i;
    if (i == rest.size() || rest[i] == '\n') {
      // A lone brace; its "\n" stays in the input for blank-line detection.
      std::size_t end = lead + i;
      consume(r, end);
      return lineItem(rest.substr(0, 1), line);
    }
    if (rest[i] == '#') {
      consume(r, lineEnd(in));
      return lineItem(rest.substr(0, 1), line);
    }
    if (rest.substr(i, 2) == "--") {
      consume(r, lead + 1);
      return lineItem(rest.substr(0, 1), line);
    }
  }

  // A statement or bare command ended by the delimiter.
  const bool comments = !(firstLineNameIs(rest, "let") || firstLineNameIs(rest, "echo") ||
                          firstLineNameIs(rest, "die") || firstLineNameIs(rest, "skip"));
  const bool escapes = !r.noBackslashEscapes;
  DelimiterMatcher delim(in, delimiter);
  const std::size_t n = in.size();
  char quote = 0;
  bool inComment = false;
  std::size_t i = 0;
  while (i < n) {
    const char c = in[i];
    if (quote != 0) {
      if (c == '\\' && escapes && quote != '`' && i + 1 < n) {
        i += 2;
      } else if (c == quote) {
        if (i + 1 < n && in[i + 1] == quote) {
          i += 2;
        } else {
          quote = 0;
          ++i;
        }
      } else {
        ++i;
      }
      continue;
    }
    if (delim.at(i)) {
      ScriptItem item;
      item.text = in.substr(0, i);
      item.line = line;
      consume(r, i + delimiter.size());
      return item;
    }
    if (inComment) {
      if (c == '*' && i + 1 < n && in[i + 1] == '/') {
        inComment = false;
        i += 2;
      } else {
        ++i;
      }
      continue;
    }
    if (c == '\'' || c == '"' || c == '`') {
      quote = c;
      ++i;
      continue;
    }
    if (comments && c == '/' && i + 1 < n && in[i + 1] == '*' &&
        !(i + 2 < n && (in[i + 2] == '!' || in[i + 2] == '+'))) {
      inComment = true;
      i += 2;
      continue;
    }
    ++i;
  }
  return scriptErrorf("unterminated statement (expected {})", base::quote(delimiter));
}

// Reads a raw item and reports where in the input it began.
ReadResult readRaw(Reader& r, std::string_view delimiter, const char** itemStart) {
  char remembered = r.trailingSpace;
  r.trailingSpace = 0;
  const bool blankLines = r.version == 2 || r.version == 4;
  while (!r.input.empty()) {
    const char c = r.input.front();
    *itemStart = r.input.data();
    if (isSeparatorSpace(c)) {
      r.input.remove_prefix(1);
      if (c == '\n') {
        ++r.line;
        // Only two LFs in direct succession make an empty line.
        if (remembered == '\n' && blankLines) {
          ScriptItem item;
          item.verbatim = true;
          item.line = r.line - 1;
          return item;
        }
      }
      remembered = c;
      continue;
    }
    if (c == '#') {
      const std::int64_t line = r.line;
      std::string_view taken = consume(r, lineEnd(r.input));
      std::string_view text = trimTrailingLineEnd(taken);
      if (blankLines && taken.back() == '\n' && text.substr(0, 2) == "##") {
        ScriptItem item;
        item.verbatim = true;
        item.text = text;
        item.line = line;
        return item;
      }
      remembered = 0;
      continue;
    }
    if (r.input.substr(0, 2) == "--") {
      const std::int64_t line = r.line;
      std::string_view text = trimTrailingLineEnd(consume(r, lineEnd(r.input)).substr(2));
      std::string_view trimmed = base::trimSpace(text);
      if (keepsTrailingSpace(trimmed)) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
          text.remove_prefix(1);
      } else {
        text = trimmed;
      }
      return lineItem(text, line);
    }
    return readItem(r, delimiter);
  }
  r.trailingSpace = remembered;
  return std::optional<ScriptItem>();
}

// Reads the body of `write_file` that follows `item` in the input.
base::Status readWriteFileBody(Reader& r, ScriptItem& item) {
  CommandParts parts = splitCommand(item.text);
  std::vector<std::string_view> fields;
  std::string_view args = parts.arguments;
  for (std::size_t i = 0; i < args.size();) {
    if (isTrimSpace(args[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < args.size() && !isTrimSpace(args[j])) ++j;
    fields.push_back(args.substr(i, j - i));
    if (fields.size() > 2) break;
    i = j;
  }
  if (fields.empty() || fields.size() > 2)
    return scriptErrorf("invalid write_file arguments {}", base::quote(parts.arguments));
  const std::string_view terminator = fields.size() == 2 ? fields[1] : "EOF";
  if (!item.lineForm) {
    std::size_t end = lineEnd(r.input);
    if (!base::trimSpace(r.input.substr(0, end)).empty())
      return scriptError("unexpected text after write_file");
    consume(r, end);
  }
  std::size_t at = findLinear(r.input, terminator);
  if (at == std::string_view::npos)
    return scriptErrorf("missing write_file delimiter {}", base::quote(terminator));
  item.body = withoutCrLf(ScriptText(consume(r, at)));
  consume(r, terminator.size());
  return base::ok();
}

}  // namespace

ReadResult nextCommand(Reader& r, std::string_view delimiter) {
  const char* itemStart = nullptr;
  return readRaw(r, delimiter, &itemStart);
}

ReadResult next(Reader& r, std::string_view delimiter) {
  const char* itemStart = nullptr;
  VT_ASSIGN(std::optional<ScriptItem> got, readRaw(r, delimiter, &itemStart));
  if (!got) return got;
  ScriptItem& item = *got;
  item.text = withoutCrLf(item.text);
  if (!item.verbatim && !item.lineForm && (r.version == 0 || r.version == 1) &&
      item.text.view().find('\n') != std::string_view::npos)
    item.text = ScriptText(formatV1(item.text));
  if (!item.verbatim && commandNameIs(item.text, "write_file")) {
    base::Status body = readWriteFileBody(r, item);
    if (!body) {
      // Stand at the write_file command again, so that its line is reported.
      const char* inputEnd = r.input.data() + r.input.size();
      r.input = std::string_view(itemStart, static_cast<std::size_t>(inputEnd - itemStart));
      r.line = item.line;
      return std::move(body).error();
    }
  }
  return got;
}

base::Status skipUnparsed(Reader& r) {
  const std::string_view in = r.input;
  for (std::size_t off = 0; off < in.size();) {
    std::size_t end = off + lineEnd(in.substr(off));
    if (equalsNoCase(base::trimSpace(in.substr(off, end - off)), "--enable_parsing")) {
      consume(r, end);
      return base::ok();
    }
    off = end;
  }
  return scriptError("missing --enable_parsing");
}

base::Result<std::string_view> sourceFilename(std::string_view arguments) {
  std::string_view args = base::trimSpace(arguments);
  if (args.empty()) return scriptError("source requires a filename");
  std::string_view name;
  std::string_view rest;
  const char c = args.front();
  if (c == '\'' || c == '"' || c == '`') {
    std::size_t close = args.find(c, 1);
    if (close == std::string_view::npos) return scriptError("unterminated quoted source filename");
    name = args.substr(1, close - 1);
    rest = args.substr(close + 1);
  } else {
    std::size_t space = args.find(' ');
    name = args.substr(0, space);
    rest = space == std::string_view::npos ? std::string_view() : args.substr(space + 1);
  }
  rest = base::trimSpace(rest);
  if (!rest.empty() && rest.front() != '#')
    return scriptErrorf("unexpected argument after source filename: {}", base::quote(rest));
  return name;
}

std::string formatV1(std::string_view text) {
  if (text.find('\n') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'' || c == '"' || c == '`') {
      std::size_t close = text.find(c, i + 1);
      if (close == std::string_view::npos) {
        out.append(text.substr(i));
        break;
      }
      out.append(text.substr(i, close + 1 - i));
      i = close + 1;
      // A line that ends with a closing quote keeps the next line's indentation.
      if (i < text.size() && text[i] == '\n') {
        out.push_back('\n');
        ++i;
      }
      continue;
    }
    out.push_back(c);
    ++i;
    if (c == '\n') {
      while (i < text.size() && isSeparatorSpace(text[i])) ++i;
    }
  }
  return out;
}

}  // namespace vantrel::casescript
