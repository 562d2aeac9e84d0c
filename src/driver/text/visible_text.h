// Making texts from outside (server error messages, file names inside error
// texts) safe to print among vantrel's own messages on a terminal.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::driver {

// `text` with every control character written as a visible escape, so that a
// message cannot move the cursor, change colours or forge lines of its own:
// \a \b \f \r \v, \xNN for other bytes below 0x20, for 0x7f and for bytes
// that are not valid UTF-8, \uNNNN for the C1 controls and the Unicode line
// and paragraph separators. Line feeds stay (joined errors list their causes
// one per line), and so do tabs and every other character.
std::string visibleText(std::string_view text);

// A name (a case name, a path) as visibleText shows it, with line feeds and
// tabs escaped as well ("\n", "\t"), so that one name is always one field of
// one line: a log line, a table row, an entry of a list.
std::string visibleName(std::string_view name);

}  // namespace vantrel::driver
