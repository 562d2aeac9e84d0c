#include "driver/text/visible_text.h"

#include <fmt/format.h>

#include "base/text.h"

namespace vantrel::driver {
namespace {

// Control characters other than line feed and tab, DEL, the C1 controls and
// the Unicode line and paragraph separators could move the cursor or change
// the terminal's state; everything else is shown as it is.
bool hidden(int32_t cp) {
  return (cp < 0x20 && cp != '\n' && cp != '\t') || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f) ||
         cp == 0x2028 || cp == 0x2029;
}

std::string visible(std::string_view text, bool name) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto [cp, length] = base::decodeRune(text, i);
    if (cp < 0) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(text[i]));
    } else if (hidden(cp) || (name && (cp == '\n' || cp == '\t'))) {
      base::appendEscapedRune(out, cp);
    } else {
      out.append(text.substr(i, length));
    }
    i += length;
  }
  return out;
}

}  // namespace

std::string visibleText(std::string_view text) { return visible(text, false); }

std::string visibleName(std::string_view name) { return visible(name, true); }

}  // namespace vantrel::driver
