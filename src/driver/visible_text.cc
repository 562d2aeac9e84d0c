#include "driver/visible_text.h"

#include <fmt/format.h>
#include <utf8proc.h>

namespace vantrel::driver {
namespace {

// The length of the valid UTF-8 sequence at s[i] and its code point, or a
// length of 0 when the byte there starts no valid sequence.
std::pair<size_t, int32_t> decodeAt(std::string_view s, size_t i) {
  utf8proc_int32_t cp = -1;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0, -1};
  return {static_cast<size_t>(n), cp};
}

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
    auto [length, cp] = decodeAt(text, i);
    if (length == 0) {
      appendByteEscape(out, byte);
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
