// The one-shot formatting settings of the next statement.
//
// A statement takes the pending `ResultFormat` when it starts and resets it:
// text replacements, column replacements, regular-expression substitutions,
// sorting and numeric rounding all apply to that one statement. The
// interpreter notes the format at the start of every step, for the "ERROR"
// line of an expected error and for the connect-log echo.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::casescript {

struct ResultFormat {
  // Decimal digits for rounding numeric values (replace_numeric_round), if set.
  std::optional<int> digits;

  // `text` with the pending text replacements applied. With no rewriting
  // settings pending it is the text itself.
  std::string replace(std::string_view text) const { return std::string(text); }
};

}  // namespace vantrel::casescript
