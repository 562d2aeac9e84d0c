// Reads arbitrary bytes as a test script until the end or an error, with ";"
// and with a delimiter taken from the input, and checks the reader's
// invariants: every read makes progress, line numbers count the newlines
// consumed, a saved copy re-reads the same items, the collection of
// multi-line headers agrees with doing it literally line by line, and the
// header match agrees with the header pattern.
#include <re2/re2.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "casescript/script/reader.h"

namespace cs = vantrel::casescript;

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

// An item as comparable text.
std::string fingerprint(const cs::ScriptItem& item) {
  return std::to_string(item.line) +
         (item.verbatim   ? "V"
          : item.lineForm ? "L"
                          : "S") +
         item.text.str() + "|" + item.body.str();
}

std::vector<std::string> readAll(std::string_view script, std::string_view delimiter, int version,
                                 bool noEscapes) {
  cs::Reader r(script);
  std::vector<std::string> seen;
  std::optional<cs::Reader> saved;
  std::size_t savedAt = 0;
  for (;;) {
    r.version = version;
    r.noBackslashEscapes = noEscapes;
    const std::size_t before = r.input.size();
    if (seen.size() == 3) {
      saved = r;
      savedAt = seen.size();
    }
    cs::ReadResult got = cs::next(r, delimiter);
    if (!got) {
      // A failed read stands at the failing item, its line matching the
      // newlines before it.
      std::string_view done = script.substr(0, script.size() - r.input.size());
      check(r.line == 1 + std::count(done.begin(), done.end(), '\n'));
      break;
    }
    if (!got->has_value()) {
      check(r.input.empty());
      break;
    }
    check(r.input.size() < before);  // every item consumes something
    std::string_view done = script.substr(0, script.size() - r.input.size());
    check(r.line == 1 + std::count(done.begin(), done.end(), '\n'));
    const cs::ScriptItem& item = **got;
    seen.push_back(fingerprint(item));
  }
  if (saved) {
    // The copy re-reads what followed it.
    cs::Reader again = *saved;
    for (std::size_t i = savedAt; i < seen.size(); ++i) {
      again.version = version;
      again.noBackslashEscapes = noEscapes;
      cs::ReadResult got = cs::next(again, delimiter);
      check(got && got->has_value() && fingerprint(**got) == seen[i]);
    }
  }
  return seen;
}

// Header collection done literally, line by line: where the condition's
// parentheses close (outside backquotes) and "{" and more text follow on that
// line, the header ends at the brace; else the trimmed text must match the
// pattern with an even number of backquotes in the condition; else a closed
// condition is refused. Yields the header and the bytes it consumes, or
// nothing for a refusal.
struct Collected {
  std::string header;
  std::size_t consumed = 0;
};

std::optional<Collected> referenceHeader(std::string_view in) {
  auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  auto lineSpace = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
  };
  const std::size_t open = in.find('(');
  std::size_t end = 0;
  while (end < in.size()) {
    end += cs::lineEnd(in.substr(end));
    std::size_t close = std::string_view::npos;
    int depth = 0;
    bool quoted = false;
    for (std::size_t i = open; i < end && close == std::string_view::npos; ++i) {
      if (in[i] == '`') quoted = !quoted;
      if (!quoted && (in[i] == '(' || in[i] == ')')) depth += in[i] == '(' ? 1 : -1;
      if (depth == 0) close = i;
    }
    if (close != std::string_view::npos) {
      std::size_t b = close + 1;
      while (b < end && lineSpace(in[b])) ++b;
      if (b < end && in[b] == '{') {
        std::size_t body = b + 1;
        while (body < end && lineSpace(in[body])) ++body;
        if (body < end && in[body] != '\n' && in[body] != '#')
          return Collected{std::string(in.substr(0, b + 1)), b + 1};
      }
    }
    std::string_view t = in.substr(0, end);
    while (!t.empty() && space(t.back())) t.remove_suffix(1);
    re2::StringPiece g[3];
    if (cs::headerPattern().Match(t, 0, t.size(), re2::RE2::UNANCHORED, g, 3) &&
        std::count(g[2].begin(), g[2].end(), '`') % 2 == 0) {
      // A header on one line that opens its block leaves its newline.
      const bool keep =
          t.find('\n') == std::string_view::npos && t.back() == '{' && in[end - 1] == '\n';
      return Collected{std::string(t), keep ? end - 1 : end};
    }
    if (close != std::string_view::npos) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const int version = data[0] % 5;
  const bool noEscapes = (data[0] & 0x80) != 0;
  const std::size_t delimSize = std::min<std::size_t>(data[1] % 24, size - 2);
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string_view delimiter = rest.substr(0, delimSize);
  std::string_view script = rest.substr(delimSize);

  readAll(script, ";", version, noEscapes);
  if (!delimiter.empty()) readAll(script, delimiter, version, noEscapes);

  cs::Reader skipping(script);
  vantrel::base::Status skipped = cs::skipUnparsed(skipping);
  check(skipped ? skipping.input.size() < script.size()
                : skipped.error().text() == "missing --enable_parsing" && skipping.input == script);
  auto source = cs::sourceFilename(script.substr(0, cs::lineEnd(script)));
  check(source || source.error().has(vantrel::base::ErrorKind::kScript));

  // Bound the literal reference, which rescans per line.
  if (script.size() <= 4096) {
    std::string header = "if (" + std::string(script);
    cs::Reader r(header);
    cs::ReadResult got = cs::multilineControl(r, "if");
    std::optional<Collected> want = referenceHeader(header);
    check(bool(got) == bool(want));
    if (got)
      check((*got)->text == want->header && header.size() - r.input.size() == want->consumed);
    if (!got) check(r.input == header);
  }

  // The header match, decided without RE2, is the pattern's.
  std::string_view firstLine = script.substr(0, cs::lineEnd(script));
  for (std::string text : {"if (" + std::string(script), "while" + std::string(firstLine)}) {
    re2::StringPiece g[4];
    const bool want = cs::headerPattern().Match(text, 0, text.size(), re2::RE2::UNANCHORED, g, 4);
    std::optional<cs::ControlHeader> h = cs::matchHeader(text);
    check(h.has_value() == want);
    if (h) check(h->condition == std::string_view(g[2]) && h->brace == (g[3].data() != nullptr));
  }
  return 0;
}
