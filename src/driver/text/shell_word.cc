/*
 * Quotes a word for a shell command line in the first of three forms that fits: bare, $'...' with
 * hex escapes, or single quotes.
 */
#include "driver/text/shell_word.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

bool plainShellByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("._/+,:=@%-").find(c) != std::string_view::npos;
}

bool controlByte(char c) {
  // Where char is signed, bytes from 0x80 up would be negative and pass the < 0x20 test.
  const auto u = static_cast<unsigned char>(c);
  return u < 0x20 || u == 0x7f;
}

// Bytes that a terminal acts on or that do not show as themselves: C0 and
// C1 controls, the line and paragraph separators, invalid UTF-8.
bool needsEscapes(std::string_view word) {
  if (std::any_of(word.begin(), word.end(), controlByte) || !base::validUtf8(word)) return true;
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    const auto a = static_cast<unsigned char>(word[i]), b = static_cast<unsigned char>(word[i + 1]);
    if (a == 0xc2 && b >= 0x80 && b <= 0x9f) return true;
    // U+2028 and U+2029 end in 0xa8 and 0xa9; the mask matches both.
    if (a == 0xe2 && b == 0x80 && i + 2 < word.size() &&
        (static_cast<unsigned char>(word[i + 2]) & 0xfe) == 0xa8)
      return true;
  }
  return false;
}

}  // namespace

std::string shellWord(std::string_view word) {
  // all_of holds for an empty word, which must become '' to remain an argument.
  if (!word.empty() && std::all_of(word.begin(), word.end(), plainShellByte))
    return std::string(word);
  if (needsEscapes(word)) {
    std::string out = "$'";
    for (char c : word) {
      // Bash takes at most two hex digits after \x, so a digit that follows stays literal.
      if (controlByte(c) || c == '\'' || c == '\\' || static_cast<unsigned char>(c) >= 0x80)
        out += fmt::format("\\x{:02x}", static_cast<unsigned char>(c));
      else
        out += c;
    }
    return out + "'";
  }
  std::string out = "'";
  for (char c : word) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

}  // namespace vantrel::driver
