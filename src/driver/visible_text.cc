/*
 * Copies text in one pass, replacing what could disturb a terminal with escapes. ASCII bytes are
 * judged directly, while longer sequences are decoded first, so the C1 controls are recognised as
 * code points and not as stray bytes.
 */
#include "driver/visible_text.h"

#include <fmt/format.h>
#include "base/text.h"

namespace vantrel::driver {
namespace {

// Line feed and tab have no case here because visibleText keeps them.
void appendByteEscape(std::string& out, unsigned char byte) {
  switch (byte) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      out += fmt::format("\\x{:02x}", byte);
  }
}

}  // namespace

std::string visibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x80) {
      if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
        appendByteEscape(out, byte);
      } else {
        out += char(byte);
      }
      ++i;
      continue;
    }
    auto [cp, length] = base::decodeRune(text, i);
    if (cp < 0) {
      appendByteEscape(out, byte);
      // Skips only the bad byte, so decoding resumes right after it: byte ff followed by "A" gives
      // \xffA.
      ++i;
      continue;
    }
    if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029) {
      out += fmt::format("\\u{:04x}", cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace vantrel::driver
