#include "casescript/script/reader.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <vector>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/script/multibyte_charsets.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

constexpr std::size_t npos = std::string_view::npos;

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

std::int64_t countNewlines(std::string_view s) { return std::count(s.begin(), s.end(), '\n'); }

// Consumes `count` bytes of the input that are known to hold `newlines` line
// ends, so that they need not be counted again.
std::string_view consumeCounted(Reader& r, std::size_t count, std::int64_t newlines) {
  std::string_view taken = r.input.substr(0, count);
  r.input.remove_prefix(taken.size());
  r.line += newlines;
  return taken;
}

// Consumes the rest of the current line, its "\n" included.
std::string_view consumeLine(Reader& r) {
  const std::size_t end = lineEnd(r.input);
  return consumeCounted(r, end, end > 0 && r.input[end - 1] == '\n' ? 1 : 0);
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

// Block comments are not recognised in the arguments of these commands, so
// that their text reaches them as written.
bool recognisesComments(std::string_view firstLine) {
  switch (asciiLower(firstLine.empty() ? '\0' : firstLine.front())) {
    case 'l':
      return !firstLineNameIs(firstLine, "let");
    case 'e':
      return !firstLineNameIs(firstLine, "echo");
    case 'd':
      return !firstLineNameIs(firstLine, "die");
    case 's':
      return !firstLineNameIs(firstLine, "skip");
    default:
      return true;
  }
}

bool keepsTrailingSpace(std::string_view text) {
  static constexpr std::string_view kNames[] = {
      "let",       "echo",           "eval",
      "evalp",     "send",           "query",
      "send_eval", "query_vertical", "query_horizontal",
  };
  if (text.empty()) return false;
  const char first = asciiLower(text.front());
  return std::any_of(std::begin(kNames), std::end(kNames), [&](std::string_view n) {
    return n.front() == first && commandNameIs(text, n);
  });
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

// Whether `text`, a view into the script of `r` that the reader has already
// passed over, may hold a CR. The position of the script's last CR is found
// once and remembered, so that a script without CR (or the part of one after
// its last CR) is never searched for CR LF item by item.
bool mayHoldCr(Reader& r, std::string_view text) {
  std::less<const char*> before;
  const char* end = r.input.data() + r.input.size();
  Reader::CrMemo& m = r.crMemo;
  if (m.end != end || m.from == nullptr || before(text.data(), m.from)) {
    m.from = text.data();
    m.end = end;
    const auto length = static_cast<std::size_t>(end - text.data());
    m.last = static_cast<const char*>(memrchr(text.data(), '\r', length));
  }
  return m.last != nullptr && !before(m.last, text.data());
}

// The text with CR LF turned into LF; a view when there is none.
ScriptText withoutCrLf(Reader& r, const ScriptText& text) {
  if (!text.owned() && !mayHoldCr(r, text)) return text;
  if (text.view().find("\r\n") == npos) return text;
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
  return npos;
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

// The bytes at which the statement scan must look closer, by class. Every
// other byte is passed over in bulk.
enum ByteClass : std::uint8_t {
  kLineFeed = 1 << 0,
  kSingleQuote = 1 << 1,
  kDoubleQuote = 1 << 2,
  kBackquote = 1 << 3,
  kBackslash = 1 << 4,
  kSlash = 1 << 5,
  kStar = 1 << 6,
  kSemicolon = 1 << 7,
};

constexpr std::array<std::uint8_t, 256> kByteClasses = [] {
  std::array<std::uint8_t, 256> classes{};
  classes['\n'] = kLineFeed;
  classes['\''] = kSingleQuote;
  classes['"'] = kDoubleQuote;
  classes['`'] = kBackquote;
  classes['\\'] = kBackslash;
  classes['/'] = kSlash;
  classes['*'] = kStar;
  classes[';'] = kSemicolon;
  return classes;
}();

std::uint8_t classOf(char c) { return kByteClasses[static_cast<unsigned char>(c)]; }

// Whether the byte at offset i of `p` may begin a two-byte character of
// `charset`. `kTwoByte` says whether such a set is in use at all, so that the
// scans of the usual scripts pay nothing for it.
template <bool kTwoByte>
bool leadByte(const MultiByteCharset* charset, const char* p, std::size_t i) {
  if constexpr (kTwoByte) {
    return charset->isLead(static_cast<std::uint8_t>(p[i]));
  } else {
    return false;
  }
}

// Skips a quoted string whose opening quote lies just before offset i; returns
// the offset after its closing quote, or the text's length when it has none.
// Counts the newlines passed. A two-byte character of `charset` is skipped
// whole: its second byte is never an escape or a quote.
template <bool kTwoByte>
std::size_t skipQuoted(std::string_view in, std::size_t i, char quote, bool escapes,
                       const MultiByteCharset* charset, std::int64_t& newlines) {
  const char* p = in.data();
  const std::size_t n = in.size();
  const std::uint8_t stops = kLineFeed | classOf(quote) | (escapes ? kBackslash : 0);
  while (i < n) {
    while (i < n && (classOf(p[i]) & stops) == 0 && !leadByte<kTwoByte>(charset, p, i)) ++i;
    if (i == n) break;
    const char c = p[i];
    if ((classOf(c) & stops) == 0) {
      // A lead byte: the character it begins, or itself when no valid
      // second byte follows.
      i += twoByteCharacterAt(charset, in, i) ? 2 : 1;
    } else if (c == '\n') {
      ++newlines;
      ++i;
    } else if (c == quote) {
      // A doubled quote stays inside the string.
      if (i + 1 < n && p[i + 1] == quote) {
        i += 2;
      } else {
        return i + 1;
      }
    } else if (i + 1 < n) {  // a backslash escapes the next byte
      if (p[i + 1] == '\n') ++newlines;
      i += 2;
    } else {
      ++i;
    }
  }
  return n;
}

// Where a statement ended by the delimiter ends.
struct StatementEnd {
  std::size_t length = npos;  // of the text before the delimiter; npos: none
  std::int64_t newlines = 0;  // "\n" in that text
};

// Finds the first delimiter outside quotes in `in`, in one forward pass that
// also counts the newlines before it. `kSemicolon` says the delimiter is the
// usual ";", which the byte classes recognise on their own; any other
// delimiter is tested wherever its first byte occurs.
template <bool kSemicolonDelimiter, bool kTwoByte>
StatementEnd scanStatement(std::string_view in, std::string_view delimiter, bool comments,
                           bool escapes, const MultiByteCharset* charset) {
  const char* p = in.data();
  const std::size_t n = in.size();
  const char first = delimiter.empty() ? '\0' : delimiter.front();
  DelimiterMatcher delim(in, delimiter);
  const std::uint8_t semicolon = kSemicolonDelimiter ? kSemicolon : 0;
  const std::uint8_t textStops =
      kLineFeed | kSingleQuote | kDoubleQuote | kBackquote | (comments ? kSlash : 0) | semicolon;
  const std::uint8_t commentStops = kLineFeed | kStar | semicolon;
  auto plain = [&](std::size_t i, std::uint8_t stops) {
    const char c = p[i];
    if constexpr (kSemicolonDelimiter) {
      return (classOf(c) & stops) == 0 && !leadByte<kTwoByte>(charset, p, i);
    } else {
      return (classOf(c) & stops) == 0 && c != first && !leadByte<kTwoByte>(charset, p, i);
    }
  };
  auto delimiterAt = [&](std::size_t i) {
    if constexpr (kSemicolonDelimiter) {
      return p[i] == ';';
    } else {
      return p[i] == first && delim.at(i);
    }
  };

  StatementEnd end;
  bool inComment = false;
  std::size_t i = 0;
  while (i < n) {
    const std::uint8_t stops = inComment ? commentStops : textStops;
    while (i < n && plain(i, stops)) ++i;
    if (i == n) break;
    // The delimiter ends the statement even inside a block comment.
    if (delimiterAt(i)) {
      end.length = i;
      return end;
    }
    const char c = p[i];
    if (kTwoByte && twoByteCharacterAt(charset, in, i)) {
      // Its second byte may look like a quote or a brace; it is neither.
      i += 2;
    } else if (c == '\n') {
      ++end.newlines;
      ++i;
    } else if (inComment) {
      if (c == '*' && i + 1 < n && p[i + 1] == '/') {
        inComment = false;
        i += 2;
      } else {
        ++i;
      }
    } else if (c == '\'' || c == '"' || c == '`') {
      i = skipQuoted<kTwoByte>(in, i + 1, c, escapes && c != '`', charset, end.newlines);
    } else if (comments && c == '/' && i + 1 < n && p[i + 1] == '*' &&
               !(i + 2 < n && (p[i + 2] == '!' || p[i + 2] == '+'))) {
      // Executable comments ("/*!") and optimizer hints ("/*+") are text.
      inComment = true;
      i += 2;
    } else {
      ++i;
    }
  }
  return end;
}

// scanStatement in the instance that fits the delimiter and the character set.
StatementEnd scanFor(std::string_view in, std::string_view delimiter, bool comments, bool escapes,
                     const MultiByteCharset* charset) {
  const bool semicolon = delimiter == ";";
  if (charset == nullptr) {
    return semicolon ? scanStatement<true, false>(in, delimiter, comments, escapes, charset)
                     : scanStatement<false, false>(in, delimiter, comments, escapes, charset);
  }
  return semicolon ? scanStatement<true, true>(in, delimiter, comments, escapes, charset)
                   : scanStatement<false, true>(in, delimiter, comments, escapes, charset);
}

// The length of the header keyword that `text` begins with ("if" or "while",
// any case), 0 for none.
std::size_t keywordSize(std::string_view text) {
  if (text.empty()) return 0;
  const char first = asciiLower(text.front());
  if (first != 'i' && first != 'w') return 0;
  if (startsWithNoCase(text, "if")) return 2;
  if (startsWithNoCase(text, "while")) return 5;
  return 0;
}

// The offset just after the "(" of a text that begins as a header can
// (keyword, white space, "("), npos for any other text. The white space may
// span lines, as the header pattern's \s does.
std::size_t conditionStart(std::string_view text) {
  std::size_t i = keywordSize(text);
  if (i == 0) return npos;
  while (i < text.size() && isPatternSpace(text[i])) ++i;
  return i < text.size() && text[i] == '(' ? i + 1 : npos;
}

// Whether `text` begins as a header can on its first line: keyword, white
// space, "(".
bool headerPrefix(std::string_view text) {
  std::size_t i = keywordSize(text);
  if (i == 0) return false;
  while (i < text.size() && text[i] != '\n' && isPatternSpace(text[i])) ++i;
  return i < text.size() && text[i] == '(';
}

// The offset of the ")" that ends the condition of t when t matches the
// header pattern with the condition starting at offset q; npos when it does
// not match. This is where the pattern's lazy condition stops: the first ")"
// followed by white space, an optional "{" and an optional "#" comment that
// runs to the end of t. Looks only near the end of t, so that collecting a
// long header line by line stays linear.
std::size_t conditionEnd(std::string_view t, std::size_t q) {
  // Skips white space backwards from offset `from` (exclusive); returns the
  // offset of the character before it, or npos.
  auto skipBack = [&](std::size_t from) -> std::size_t {
    while (from > 0 && isPatternSpace(t[from - 1])) --from;
    return from == 0 ? npos : from - 1;
  };
  auto closeAt = [&](std::size_t j) { return j != npos && j >= q && t[j] == ')'; };

  std::size_t best = npos;
  const std::size_t last = skipBack(t.size());
  if (last == npos) return npos;
  if (closeAt(last)) best = last;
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

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c & 0x80) == 0; });
}

std::size_t countBackquotes(std::string_view s) {
  return static_cast<std::size_t>(std::count(s.begin(), s.end(), '`'));
}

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

// Whether a block is written on the header's line ("if ($a) { echo x; }"):
// after the condition's closing parenthesis at in[close], a "{" and more text
// than a comment on the same line (which ends at lineEndAt). Yields the
// brace's offset.
std::optional<std::size_t> blockOnLine(std::string_view in, std::size_t close,
                                       std::size_t lineEndAt) {
  auto skipLineSpace = [&](std::size_t i) {
    while (i < lineEndAt && in[i] != '\n' && isTrimSpace(in[i])) ++i;
    return i;
  };
  const std::size_t brace = skipLineSpace(close + 1);
  if (brace == lineEndAt || in[brace] != '{') return std::nullopt;
  const std::size_t body = skipLineSpace(brace + 1);
  if (body == lineEndAt || in[body] == '\n' || in[body] == '#') return std::nullopt;
  return brace;
}

// The header of a block written on its line, from `start` through the brace
// at `brace`: the body and the closing brace stay in the input, to be read as
// if they stood on lines of their own.
ScriptItem blockHeader(Reader& r, std::size_t start, std::size_t brace) {
  const std::string_view in = r.input;
  ScriptItem item = lineItem(in.substr(start, brace + 1 - start), r.line);
  consumeCounted(r, brace + 1, countNewlines(in.substr(0, brace + 1)));
  return item;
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
  return consumeCounted(r, count, countNewlines(r.input.substr(0, count)));
}

CommandParts splitCommand(std::string_view text) {
  CommandParts parts;
  std::size_t end = text.find_first_of(" \t\r\n(");
  std::string_view name = text.substr(0, end);
  parts.name.resize(name.size());
  std::transform(name.begin(), name.end(), parts.name.begin(), asciiLower);
  if (end == npos) return parts;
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
  // The pattern is decided by hand: keyword, "(", and the closing
  // parenthesis that conditionEnd finds. RE2 runs in UTF-8 mode, where "."
  // takes no invalid UTF-8; it has the final word on text that is not ASCII.
  const std::size_t q = conditionStart(text);
  if (q == npos) return std::nullopt;
  const std::size_t p = conditionEnd(text, q);
  if (p == npos) return std::nullopt;
  if (!isAscii(text) && !re2::RE2::PartialMatch(text, headerPattern())) return std::nullopt;
  ControlHeader h;
  h.keyword = text.substr(0, keywordSize(text));
  h.condition = text.substr(q, p - q);
  std::size_t j = p + 1;
  while (j < text.size() && isPatternSpace(text[j])) ++j;
  h.brace = j < text.size() && text[j] == '{';
  return h;
}

ReadResult multilineControl(Reader& r, std::string_view name) {
  std::string keyword(name);
  std::transform(keyword.begin(), keyword.end(), keyword.begin(), asciiLower);
  const std::string_view in = r.input;
  std::size_t start = 0;
  while (start < in.size() && isTrimSpace(in[start])) ++start;
  const std::size_t open = in.find('(', start);
  if (open == npos || !headerPrefix(in.substr(start)))
    return scriptErrorf("unterminated {} condition", keyword);
  // The condition starts after "(", relative to the trimmed text.
  const std::size_t q = open + 1 - start;
  // A first line that the reader has already found to end no header from here
  // is not matched again (a line may hold many one-line blocks).
  const bool firstLineFailed = inNoHeaderStretch(r, in.data());

  std::size_t end = 0;        // the collected text is in[0, end)
  std::size_t backticks = 0;  // "`" in the collected text; none before q
  std::size_t depth = 1;      // parentheses open in the condition, outside "`"
  bool inBackquotes = false;  // inside a backquoted query of the condition
  std::size_t close = npos;   // where the condition's parentheses closed
  for (bool firstLine = true; end < in.size(); firstLine = false) {
    const std::size_t lineStart = end;
    end += lineEnd(in.substr(end));
    // Follow the condition's parentheses up to where they close.
    std::size_t i = std::max(lineStart, open + 1);
    for (; i < end && close == npos; ++i) {
      const char c = in[i];
      if (c == '`') {
        ++backticks;
        inBackquotes = !inBackquotes;
      } else if (!inBackquotes && c == '(') {
        ++depth;
      } else if (!inBackquotes && c == ')' && --depth == 0) {
        close = i;
      }
    }
    // Where the parentheses closed, a "{" followed by more text opens a block
    // on this line, even if the pattern would take all of it as a condition
    // ("if ($a) { if ($b) {").
    if (close != npos) {
      if (std::optional<std::size_t> brace = blockOnLine(in, close, end))
        return blockHeader(r, start, *brace);
    }
    if (!(firstLine && firstLineFailed)) {
      // Try the pattern on the trimmed text when this line added to it.
      backticks += countBackquotes(in.substr(i, end - i));
      std::size_t last = end;
      while (last > lineStart && isTrimSpace(in[last - 1])) --last;
      if (last > lineStart) {
        const std::string_view t = in.substr(start, last - start);
        const std::size_t p = conditionEnd(t, q);
        const bool even = p != npos && (backticks - countBackquotes(t.substr(p))) % 2 == 0;
        // The full match (which looks at every byte) only when the cheap tests pass.
        if (even && matchHeader(t)) {
          ScriptItem item = lineItem(t, r.line);
          // After a one-line header that opens its block, the "\n" stays for
          // blank-line detection.
          if (firstLine && t.back() == '{' && in[end - 1] == '\n') {
            consumeCounted(r, end - 1, 0);
          } else {
            consume(r, end);
          }
          return item;
        }
        // Any later start on this line has its condition start further
        // right, where this failed match shows that no header can end.
        if (firstLine && (p == npos || !matchHeader(t)))
          r.noHeader = Reader::HeaderMemo{in.data(), in.data() + end, r.line};
      }
    }
    // A condition never takes in the lines after its closing parenthesis.
    if (close != npos) {
      const std::string_view rest = base::trimSpace(in.substr(close + 1, end - close - 1));
      return scriptErrorf("unexpected text after {} condition: {}", keyword, base::quote(rest));
    }
  }
  return scriptErrorf("unterminated {} condition", keyword);
}

namespace {

// What a raw read tells the post-processing besides the item.
struct RawRead {
  const char* itemStart = nullptr;  // where in the input the item began
  bool multiLine = false;           // the item's text may hold a newline
};

// Step 4 of a raw read: an item that is neither blank, comment nor "--" line.
ReadResult readItem(Reader& r, std::string_view delimiter, RawRead& info) {
  const std::string_view in = r.input;
  const std::int64_t line = r.line;
  // Trimming the first line may still drop a leading "\v" or "\f".
  std::size_t lead = 0;
  while (lead < in.size() && (in[lead] == '\v' || in[lead] == '\f')) ++lead;
  const std::string_view rest = in.substr(lead);

  if (headerPrefix(rest)) {
    const std::size_t keywordLength = keywordSize(rest);
    std::size_t j = keywordLength;
    while (j < rest.size() && (rest[j] == ' ' || rest[j] == '\t' || rest[j] == '\r')) ++j;
    if (j < rest.size() && rest[j] == '(') {
      // The name is the keyword and the arguments begin with "(": the header
      // may go on over the following lines.
      info.multiLine = true;
      return multilineControl(r, rest.substr(0, keywordLength));
    }
    // Only the pattern makes a header of "if\f(...)" (its \s takes a form
    // feed, which separates no command name).
    if (!inNoHeaderStretch(r, in.data())) {
      const std::size_t end = lineEnd(in);
      const std::string_view first = base::trimSpace(in.substr(0, end));
      if (matchHeader(first)) {
        // The "\n" after a header that opens its block stays for blank-line detection.
        if (first.back() == '{' && in[end - 1] == '\n') {
          consumeCounted(r, end - 1, 0);
        } else {
          consumeLine(r);
        }
        return lineItem(first, line);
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
      consumeCounted(r, lead + i, 0);
      return lineItem(rest.substr(0, 1), line);
    }
    if (rest[i] == '#') {
      consumeLine(r);
      return lineItem(rest.substr(0, 1), line);
    }
    // A "--" command, or another brace ("} }" closes two blocks), is read
    // by the next call; so is any command after the brace of a header's
    // block.
    if (rest.substr(i, 2) == "--" || rest[i] == '{' || rest[i] == '}' ||
        (rest[0] == '{' && r.blockExpected)) {
      consumeCounted(r, lead + 1, 0);
      return lineItem(rest.substr(0, 1), line);
    }
  }

  // A statement or bare command ended by the delimiter.
  const bool comments = recognisesComments(rest);
  const bool escapes = !r.noBackslashEscapes;
  const StatementEnd s = scanFor(in, delimiter, comments, escapes, r.charset);
  if (s.length == npos)
    return scriptErrorf("unterminated statement (expected {})", base::quote(delimiter));
  ScriptItem item;
  item.text = in.substr(0, s.length);
  item.line = line;
  info.multiLine = s.newlines > 0;
  consumeCounted(r, s.length + delimiter.size(), s.newlines + countNewlines(delimiter));
  return item;
}

// Reads a raw item and tells the post-processing about it.
ReadResult readRaw(Reader& r, std::string_view delimiter, RawRead& info) {
  char remembered = r.trailingSpace;
  r.trailingSpace = 0;
  const bool blankLines = r.version == 2 || r.version == 4;
  while (!r.input.empty()) {
    const char c = r.input.front();
    info.itemStart = r.input.data();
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
      std::string_view taken = consumeLine(r);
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
      std::string_view text = trimTrailingLineEnd(consumeLine(r).substr(2));
      std::string_view trimmed = base::trimSpace(text);
      if (keepsTrailingSpace(trimmed)) {
        while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
          text.remove_prefix(1);
      } else {
        text = trimmed;
      }
      return lineItem(text, line);
    }
    return readItem(r, delimiter, info);
  }
  r.trailingSpace = remembered;
  return std::optional<ScriptItem>();
}

// The commands followed by a body up to a terminator word: write_file and
// append_file. Empty when the text is neither.
std::string_view bodyCommand(std::string_view text) {
  if (text.empty()) return {};
  const char first = asciiLower(text.front());
  if (first == 'w' && commandNameIs(text, "write_file")) return "write_file";
  if (first == 'a' && commandNameIs(text, "append_file")) return "append_file";
  return {};
}

// Reads the body of `write_file` or `append_file` (`name`) that follows
// `item` in the input.
base::Status readWriteFileBody(Reader& r, ScriptItem& item, std::string_view name) {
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
    return scriptErrorf("invalid {} arguments {}", name, base::quote(parts.arguments));
  const std::string_view terminator = fields.size() == 2 ? fields[1] : "EOF";
  if (!item.lineForm) {
    std::size_t end = lineEnd(r.input);
    if (!base::trimSpace(r.input.substr(0, end)).empty())
      return scriptErrorf("unexpected text after {}", name);
    consumeLine(r);
  }
  std::size_t at = findLinear(r.input, terminator);
  if (at == npos) return scriptErrorf("missing {} delimiter {}", name, base::quote(terminator));
  item.body = withoutCrLf(r, ScriptText(consume(r, at)));
  consume(r, terminator.size());
  return base::ok();
}

bool isPerl(std::string_view text) {
  return !text.empty() && asciiLower(text.front()) == 'p' && commandNameIs(text, "perl");
}

// Reads the program of `perl [TERMINATOR]` that follows `item`: the lines up
// to the first one that is the terminator ("EOF" by default) once trimmed.
base::Status readPerlBody(Reader& r, ScriptItem& item) {
  const std::string_view args = base::trimSpace(splitCommand(item.text).arguments);
  if (args.find_first_of(" \t") != npos)
    return scriptErrorf("invalid perl arguments {}", base::quote(args));
  const std::string_view terminator = args.empty() ? std::string_view("EOF") : args;
  if (!item.lineForm) {
    if (!base::trimSpace(r.input.substr(0, lineEnd(r.input))).empty())
      return scriptError("unexpected text after perl");
    consumeLine(r);
  }
  for (std::size_t off = 0; off < r.input.size();) {
    const std::size_t end = off + lineEnd(r.input.substr(off));
    if (base::trimSpace(r.input.substr(off, end - off)) == terminator) {
      item.body = withoutCrLf(r, ScriptText(consume(r, off)));
      consumeLine(r);
      return base::ok();
    }
    off = end;
  }
  return scriptErrorf("missing perl delimiter {}", base::quote(terminator));
}

}  // namespace

ReadResult nextCommand(Reader& r, std::string_view delimiter) {
  RawRead info;
  return readRaw(r, delimiter, info);
}

ReadResult next(Reader& r, std::string_view delimiter) {
  RawRead info;
  ReadResult got = readRaw(r, delimiter, info);
  r.blockExpected = false;
  if (!got || !got->has_value()) return got;
  ScriptItem& item = **got;
  if (item.lineForm) {
    auto header = matchHeader(item.text.view());
    r.blockExpected = header && !header->brace;
  }
  // Only an item that spans lines can hold CR LF or need the format-1 layout.
  if (info.multiLine) {
    item.text = withoutCrLf(r, item.text);
    if (!item.verbatim && !item.lineForm && (r.version == 0 || r.version == 1) &&
        item.text.view().find('\n') != npos)
      item.text = ScriptText(formatV1(item.text, r.charset));
  }
  if (std::string_view name = item.verbatim ? "" : bodyCommand(item.text); !name.empty()) {
    base::Status body = readWriteFileBody(r, item, name);
    if (!body) {
      // Stand at the write_file command again, so that its line is reported.
      const char* inputEnd = r.input.data() + r.input.size();
      r.input =
          std::string_view(info.itemStart, static_cast<std::size_t>(inputEnd - info.itemStart));
      r.line = item.line;
      return std::move(body).error();
    }
  }
  if (!item.verbatim && isPerl(item.text)) {
    if (base::Status body = readPerlBody(r, item); !body) {
      const char* inputEnd = r.input.data() + r.input.size();
      r.input =
          std::string_view(info.itemStart, static_cast<std::size_t>(inputEnd - info.itemStart));
      r.line = item.line;
      return std::move(body).error();
    }
  }
  return got;
}

namespace {

// A line trimmed, without a "#" comment that follows its text after white
// space ("--enable_parsing # back to normal").
std::string_view withoutTrailingComment(std::string_view line) {
  std::string_view t = base::trimSpace(line);
  for (std::size_t i = 1; i < t.size(); ++i) {
    if (t[i] == '#' && isTrimSpace(t[i - 1])) return base::trimSpace(t.substr(0, i));
  }
  return t;
}

}  // namespace

base::Status skipUnparsed(Reader& r) {
  const std::string_view in = r.input;
  for (std::size_t off = 0; off < in.size();) {
    std::size_t end = off + lineEnd(in.substr(off));
    if (equalsNoCase(withoutTrailingComment(in.substr(off, end - off)), "--enable_parsing")) {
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
    if (close == npos) return scriptError("unterminated quoted source filename");
    name = args.substr(1, close - 1);
    rest = args.substr(close + 1);
  } else {
    std::size_t space = args.find(' ');
    name = args.substr(0, space);
    rest = space == npos ? std::string_view() : args.substr(space + 1);
  }
  rest = base::trimSpace(rest);
  if (!rest.empty() && rest.front() != '#')
    return scriptErrorf("unexpected argument after source filename: {}", base::quote(rest));
  return name;
}

namespace {

// The next occurrence of `quote` in `text` from `from`, stepping over the
// two-byte characters of `charset`, whose second byte may be a "`".
std::size_t closingQuote(std::string_view text, char quote, std::size_t from,
                         const MultiByteCharset* charset) {
  if (charset == nullptr) return text.find(quote, from);
  for (std::size_t i = from; i < text.size(); ++i) {
    if (twoByteCharacterAt(charset, text, i)) {
      ++i;
    } else if (text[i] == quote) {
      return i;
    }
  }
  return npos;
}

}  // namespace

std::string formatV1(std::string_view text, const MultiByteCharset* charset) {
  if (text.find('\n') == npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  const std::uint8_t stops = kLineFeed | kSingleQuote | kDoubleQuote | kBackquote;
  std::size_t i = 0;
  while (i < text.size()) {
    // Copy the run of ordinary bytes in one piece.
    std::size_t j = i;
    while (j < text.size() && (classOf(text[j]) & stops) == 0) {
      j += twoByteCharacterAt(charset, text, j) ? 2 : 1;
    }
    j = std::min(j, text.size());
    out.append(text.substr(i, j - i));
    if (j == text.size()) break;
    const char c = text[j];
    if (c == '\n') {
      // Continuation lines lose their indentation; blank lines disappear.
      out.push_back('\n');
      i = j + 1;
      while (i < text.size() && isSeparatorSpace(text[i])) ++i;
      continue;
    }
    std::size_t close = closingQuote(text, c, j + 1, charset);
    if (close == npos) {
      out.append(text.substr(j));
      break;
    }
    out.append(text.substr(j, close + 1 - j));
    i = close + 1;
    // A line that ends with a closing quote keeps the next line's indentation.
    if (i < text.size() && text[i] == '\n') {
      out.push_back('\n');
      ++i;
    }
  }
  return out;
}

}  // namespace vantrel::casescript
