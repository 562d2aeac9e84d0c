// Quoting a word for a shell command line that a user is told to paste.
#pragma once

#include <string>
#include <string_view>

namespace vantrel::driver {

// `word` as one word of a POSIX shell command line: unchanged when it holds
// only [A-Za-z0-9._/+,:=@%-] (and is not empty), else in single quotes, or in
// bash's $'...' form with \xNN escapes when it holds control characters
// (which a terminal would otherwise act on), the Unicode line separators or
// invalid UTF-8; that form escapes every byte above 0x7f too.
std::string shellWord(std::string_view word);

}  // namespace vantrel::driver
