#include "casescript/results/result_format.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <charconv>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// Matching limits. A search from one start position may backtrack this many
// times; a legitimate pattern on a long output line stays far below, while an
// exponential one such as (a+)+$ reaches it within a fraction of a second.
constexpr uint32_t kMatchLimit = 10'000'000;
// Nested backtracking points of one search; bounds the memory a pattern such
// as (a|b)* can take on a long line.
constexpr uint32_t kDepthLimit = 1'000'000;
// Heap for backtracking frames, in KiB.
constexpr uint32_t kHeapLimitKiB = 256 * 1024;

std::string engineMessage(int code) {
  PCRE2_UCHAR buffer[256];
  if (pcre2_get_error_message(code, buffer, sizeof buffer) < 0)
    return fmt::format("engine error {}", code);
  return reinterpret_cast<const char*>(buffer);
}

bool isHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Whether a braced code point "{hhh...}" starting at `text` is above 0xff.
bool bracedAboveByte(std::string_view text) {
  if (text.empty() || text[0] != '{') return false;
  size_t end = text.find('}');
  if (end == std::string_view::npos) return false;
  std::string_view digits = text.substr(1, end - 1);
  while (!digits.empty() && digits[0] == '0') digits.remove_prefix(1);
  return digits.size() > 2 && std::all_of(digits.begin(), digits.end(), isHexDigit);
}

// Whether the pattern needs the UTF-8 mode: it names Unicode properties or
// code points that do not fit a byte, or starts with the (*UTF) verb.
bool asksForUnicode(std::string_view pattern) {
  for (std::string_view rest = pattern; rest.starts_with("(*");) {
    size_t close = rest.find(')');
    if (close == std::string_view::npos) break;
    std::string_view verb = rest.substr(2, close - 2);
    if (verb == "UTF" || verb == "UTF8") return true;
    rest.remove_prefix(close + 1);
  }
  for (size_t i = 0; i + 1 < pattern.size(); ++i) {
    if (pattern[i] != '\\') continue;
    char e = pattern[i + 1];
    if (e == 'p' || e == 'P' || e == 'X') return true;
    if (e == 'x' && bracedAboveByte(pattern.substr(i + 2))) return true;
    if (e == 'N' && pattern.substr(i + 2).starts_with("{U+")) return true;
    ++i;  // the escaped character is not an escape itself
  }
  return false;
}

}  // namespace

// The compiled code and the match context that carries the limits.
struct RegexPattern::Engine {
  ~Engine() {
    pcre2_match_context_free(context);
    pcre2_code_free(code);
  }
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;
};

RegexPattern::RegexPattern(std::string source, bool unicode, std::unique_ptr<Engine> engine)
    : source_(std::move(source)), unicode_(unicode), engine_(std::move(engine)) {}

RegexPattern::~RegexPattern() = default;

base::Result<std::shared_ptr<const RegexPattern>> RegexPattern::compile(std::string_view pattern,
                                                                        bool caseless) {
  bool unicode = asksForUnicode(pattern);
  uint32_t options = caseless ? PCRE2_CASELESS : 0;
  if (unicode) options |= PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  int code = 0;
  PCRE2_SIZE offset = 0;
  auto engine = std::make_unique<Engine>();
  engine->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                               options, &code, &offset, nullptr);
  if (engine->code == nullptr)
    return base::errorf("{} at offset {} in {}", engineMessage(code), offset, base::quote(pattern));
  engine->context = pcre2_match_context_create(nullptr);
  if (engine->context == nullptr) return base::Error("out of memory for a regex match context");
  pcre2_set_match_limit(engine->context, kMatchLimit);
  pcre2_set_depth_limit(engine->context, kDepthLimit);
  pcre2_set_heap_limit(engine->context, kHeapLimitKiB);
  std::shared_ptr<RegexPattern> compiled(
      new RegexPattern(std::string(pattern), unicode, std::move(engine)));
  compiled->caseless_ = caseless;
  return std::shared_ptr<const RegexPattern>(std::move(compiled));
}

struct RegexSubstitution::Scratch {
  explicit Scratch(const pcre2_code* code)
      : matchData(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~Scratch() { pcre2_match_data_free(matchData); }
  Scratch(const Scratch&) = delete;
  Scratch& operator=(const Scratch&) = delete;
  pcre2_match_data* matchData;
  std::string output;  // reused output buffer
};

RegexSubstitution::RegexSubstitution(std::shared_ptr<const RegexPattern> p, std::string r)
    : pattern(std::move(p)), replacement(std::move(r)) {}
RegexSubstitution::RegexSubstitution(const RegexSubstitution& other)
    : pattern(other.pattern), replacement(other.replacement) {}
RegexSubstitution& RegexSubstitution::operator=(const RegexSubstitution& other) {
  if (this != &other) {
    pattern = other.pattern;
    replacement = other.replacement;
    scratch_.reset();
  }
  return *this;
}
RegexSubstitution::RegexSubstitution(RegexSubstitution&&) noexcept = default;
RegexSubstitution& RegexSubstitution::operator=(RegexSubstitution&&) noexcept = default;
RegexSubstitution::~RegexSubstitution() = default;

namespace {

// The offset of the character after the one at `at`: one byte, or in UTF-8
// mode the whole sequence (an invalid byte counts as one character).
size_t nextCharacter(std::string_view text, size_t at, bool unicode) {
  ++at;
  if (unicode) {
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xc0) == 0x80) ++at;
  }
  return at;
}

// How many matches go by between two looks at the context: often enough to
// end within a fraction of a second, rarely enough to cost nothing.
constexpr size_t kMatchesPerContextCheck = 64;

}  // namespace

base::Result<std::string> RegexSubstitution::apply(std::string_view text,
                                                   const MemoryBudget* budget,
                                                   const base::Context& ctx) const {
  const MemoryBudget defaultBudget;
  if (budget == nullptr) budget = &defaultBudget;
  const size_t limit = budget->remaining();
  const RegexPattern::Engine& engine = *pattern->engine_;
  if (!scratch_) scratch_ = std::make_unique<Scratch>(engine.code);
  pcre2_match_data* matchData = scratch_->matchData;
  if (matchData == nullptr) return base::Error("out of memory for regex match data");
  auto engineFailure = [&](int rc) {
    return scriptErrorf("replace_regex: matching pattern {}: {}", base::quote(pattern->source()),
                        engineMessage(rc));
  };
  auto overBudget = [&] {
    return budget->exceeded(fmt::format("replace_regex: the text rewritten by pattern {}",
                                        base::quote(pattern->source())));
  };
  // The matches are found one by one rather than by one global substitution
  // call, so that the context and the budget are checked as the text grows.
  // In UTF-8 mode the subject needs no check: invalid sequences just do not
  // match.
  const auto subject = reinterpret_cast<PCRE2_SPTR>(text.data());
  const uint32_t matchOptions = pattern->unicode() ? PCRE2_NO_UTF_CHECK : 0;
  // References to groups the pattern lacks, and to groups that took no part
  // in the match, insert nothing. Only "$" is special in a replacement.
  const uint32_t expandOptions = matchOptions | PCRE2_SUBSTITUTE_MATCHED |
                                 PCRE2_SUBSTITUTE_REPLACEMENT_ONLY |
                                 PCRE2_SUBSTITUTE_OVERFLOW_LENGTH | PCRE2_SUBSTITUTE_UNKNOWN_UNSET |
                                 PCRE2_SUBSTITUTE_UNSET_EMPTY;
  const bool literal = replacement.find('$') == std::string::npos;
  std::string& expanded = scratch_->output;
  std::string out;
  size_t copied = 0;  // the text before this offset is in `out`
  size_t start = 0;
  // After an empty match the search tries again at the same place for a
  // non-empty one, and otherwise goes on one character later.
  uint32_t retry = 0;
  for (size_t matches = 0;; ++matches) {
    if (matches % kMatchesPerContextCheck == 0) {
      if (auto err = ctx.err()) return *err;
    }
    const int rc = pcre2_match(engine.code, subject, text.size(), start, matchOptions | retry,
                               matchData, engine.context);
    if (rc == PCRE2_ERROR_NOMATCH) {
      if (retry == 0 || start >= text.size()) break;
      retry = 0;
      start = nextCharacter(text, start, pattern->unicode());
      continue;
    }
    if (rc < 0) return engineFailure(rc);
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(matchData);
    // \K in a lookahead can end a match before its start.
    if (ovector[1] < ovector[0]) return engineFailure(PCRE2_ERROR_BADSUBSPATTERN);
    out.append(text.substr(copied, ovector[0] - copied));
    if (literal) {
      out += replacement;
    } else {
      for (int attempt = 0;; ++attempt) {
        expanded.resize(expanded.capacity() > 0 ? expanded.capacity() : 64);
        PCRE2_SIZE length = expanded.size();
        const int done = pcre2_substitute(
            engine.code, subject, text.size(), start, expandOptions, matchData, engine.context,
            reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
            reinterpret_cast<PCRE2_UCHAR*>(expanded.data()), &length);
        if (done == PCRE2_ERROR_NOMEMORY && attempt == 0 && length != PCRE2_UNSET) {
          if (length - 1 > limit) return overBudget();
          expanded.reserve(length + 1);  // room for the terminating zero
          continue;
        }
        if (done < 0) return engineFailure(done);
        out.append(expanded.data(), length);
        break;
      }
    }
    if (out.size() > limit) return overBudget();
    copied = start = ovector[1];
    retry = ovector[0] == ovector[1] ? PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED : 0;
  }
  if (text.size() - copied > limit - std::min(limit, out.size())) return overBudget();
  out.append(text.substr(copied));
  return out;
}

TextReplacer::TextReplacer(std::vector<Pair> pairs) : pairs_(std::move(pairs)), nodes_(1) {
  firstByte_.fill(kNone);
  for (size_t i = 0; i < pairs_.size(); ++i) insert(int32_t(i));
}

int32_t TextReplacer::child(int32_t node, unsigned char byte) const {
  if (node == 0) return firstByte_[byte];
  const auto& children = nodes_[size_t(node)].children;
  auto it = std::lower_bound(children.begin(), children.end(), byte,
                             [](const auto& edge, unsigned char b) { return edge.first < b; });
  return it != children.end() && it->first == byte ? it->second : kNone;
}

void TextReplacer::insert(int32_t pair) {
  int32_t node = 0;
  nodes_[0].bestBelow = std::min(nodes_[0].bestBelow, pair);
  for (char c : pairs_[size_t(pair)].from) {
    auto byte = static_cast<unsigned char>(c);
    int32_t next = child(node, byte);
    if (next == kNone) {
      next = int32_t(nodes_.size());
      nodes_.emplace_back();
      if (node == 0) {
        firstByte_[byte] = next;
      } else {
        auto& children = nodes_[size_t(node)].children;
        auto it =
            std::lower_bound(children.begin(), children.end(), byte,
                             [](const auto& edge, unsigned char b) { return edge.first < b; });
        children.insert(it, {byte, next});
      }
    }
    node = next;
    nodes_[size_t(node)].bestBelow = std::min(nodes_[size_t(node)].bestBelow, pair);
  }
  // A repeated search text keeps the first pair.
  if (nodes_[size_t(node)].pair == kNone) nodes_[size_t(node)].pair = pair;
}

int32_t TextReplacer::winnerAt(std::string_view rest) const {
  int32_t best = kNone;
  int32_t node = 0;
  for (char c : rest) {
    node = child(node, static_cast<unsigned char>(c));
    // Nothing further down can beat the pair already found.
    if (node == kNone || (best != kNone && nodes_[size_t(node)].bestBelow > best)) break;
    int32_t here = nodes_[size_t(node)].pair;
    if (here != kNone && (best == kNone || here < best)) best = here;
  }
  return best;
}

std::string TextReplacer::replace(std::string_view text) const {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    int32_t winner =
        firstByte_[static_cast<unsigned char>(text[i])] == kNone ? kNone : winnerAt(text.substr(i));
    if (winner == kNone) {
      out += text[i++];
      continue;
    }
    const Pair& pair = pairs_[size_t(winner)];
    out += pair.to;
    i += pair.from.size();
  }
  return out;
}

base::Result<std::string> ResultFormat::rewriteRegex(std::string_view text) const {
  std::string current(text);
  for (const RegexSubstitution& substitution : regex) {
    VT_ASSIGN(current, substitution.apply(current, budget, context));
  }
  return current;
}

base::Result<std::string> ResultFormat::rewrite(std::string_view text) const {
  VT_ASSIGN(std::string current, rewriteRegex(text));
  if (digits) current = casescript::roundNumbers(current, *digits);
  if (replacer) current = replacer->replace(current);
  return current;
}

std::string ResultFormat::keepFirstFailure(base::Result<std::string> rewritten,
                                           std::string_view text) const {
  if (rewritten) return std::move(rewritten).value();
  if (!firstFailure_) firstFailure_ = rewritten.error();
  return std::string(text);
}

std::string ResultFormat::applyRegex(std::string_view text) const {
  return keepFirstFailure(rewriteRegex(text), text);
}

std::string ResultFormat::replace(std::string_view text) const {
  // A failing substitution leaves the text as it was before it, and the other
  // steps still apply, so the output stays readable next to the error.
  std::string current(text);
  for (const RegexSubstitution& substitution : regex)
    current = keepFirstFailure(substitution.apply(current, budget, context), current);
  if (digits) current = casescript::roundNumbers(current, *digits);
  if (replacer) current = replacer->replace(current);
  return current;
}

std::string ResultFormat::roundNumbers(std::string_view text) const {
  return digits ? casescript::roundNumbers(text, *digits) : std::string(text);
}

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isExponentMark(char c) { return c == 'e' || c == 'E'; }

size_t digitsEnd(std::string_view text, size_t i) {
  while (i < text.size() && isDigit(text[i])) ++i;
  return i;
}

// The end of the number whose digit run starts at `start`, or `start` when
// the run is not followed by a fraction or an unsigned exponent. A longer
// match never starts inside the run, so a failed run can be skipped whole.
size_t numberEnd(std::string_view text, size_t start, size_t runEnd) {
  if (runEnd + 1 < text.size() && text[runEnd] == '.' && isDigit(text[runEnd + 1])) {
    size_t end = digitsEnd(text, runEnd + 1);
    if (end < text.size() && isExponentMark(text[end])) {
      size_t exponent = end + 1;
      if (exponent < text.size() && (text[exponent] == '+' || text[exponent] == '-')) ++exponent;
      if (exponent < text.size() && isDigit(text[exponent])) return digitsEnd(text, exponent);
    }
    return end;
  }
  if (runEnd + 1 < text.size() && isExponentMark(text[runEnd]) && isDigit(text[runEnd + 1]))
    return digitsEnd(text, runEnd + 1);
  return start;
}

}  // namespace

std::string roundNumbers(std::string_view text, int digits) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (!isDigit(text[i])) {
      out += text[i++];
      continue;
    }
    size_t runEnd = digitsEnd(text, i);
    size_t end = numberEnd(text, i, runEnd);
    if (end == i) {
      out.append(text.substr(i, runEnd - i));
      i = runEnd;
      continue;
    }
    out += roundNumber(text.substr(i, end - i), digits);
    i = end;
  }
  return out;
}

std::string roundNumber(std::string_view number, int digits) {
  double value = 0;
  auto [parsed, ec] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (ec != std::errc() || parsed != number.data() + number.size()) return std::string(number);
  // A number never gains digits: the precision is at most its own decimals.
  int decimals = std::clamp(digits, 0, 16);
  if (size_t point = number.find('.'); point != std::string_view::npos) {
    size_t fractionEnd = number.find_first_of("eE", point);
    if (fractionEnd == std::string_view::npos) fractionEnd = number.size();
    decimals = std::min(decimals, int(fractionEnd - point - 1));
  }
  char buffer[64];
  if (value >= 1e10) {
    auto written = std::to_chars(buffer, buffer + sizeof buffer, value,
                                 std::chars_format::scientific, decimals);
    return std::string(buffer, written.ptr);
  }
  auto written =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, decimals);
  std::string_view fixed(buffer, size_t(written.ptr - buffer));
  if (decimals > 0) {
    fixed = fixed.substr(0, fixed.find_last_not_of('0') + 1);
    if (fixed.ends_with('.')) fixed.remove_suffix(1);
  }
  return std::string(fixed);
}

}  // namespace vantrel::casescript
