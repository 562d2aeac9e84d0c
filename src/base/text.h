// Text helpers that reproduce the program's fixed output formats.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::base {

// Double-quoted text with backslash escapes: \a \b \f \n \r \t \v \\ \",
// \xNN for other control bytes and invalid UTF-8, \uNNNN or \UNNNNNNNN for
// non-printable code points; printable Unicode is kept as it is.
std::string quote(std::string_view s);

// Duration text: "1m2.345s", "12.5s", "2h0m0s", "850ms", "850µs", "5ns", "0s".
std::string formatDuration(Duration d);

// Parses a signed sequence of decimal numbers (fractions allowed), each with a
// unit ns, us (or µs), ms, s, m, h: "90s", "1.5h", "1h30m", "-2ms"; "0" alone
// is accepted too. Errors read `time: invalid duration "x"` and similar.
Result<Duration> parseDuration(std::string_view s);

// Parses an optional "+" or "-" and decimal digits as a signed 64-bit integer.
// Errors: `parsing "<text>": invalid syntax` and `parsing "<text>": value out
// of range` (plain errors; callers decide their kind).
Result<int64_t> parseInteger(std::string_view text);

// Splits at every occurrence of `sep`; an empty input gives one empty piece.
std::vector<std::string> split(std::string_view s, char sep);

// Removes leading and trailing ASCII white space (space, \t, \n, \v, \f, \r).
std::string_view trimSpace(std::string_view s);

// `s` with every CR LF turned into LF (a lone CR stays).
std::string crlfToLf(std::string_view s);

// The pieces of `s` between runs of that ASCII white space; never an empty piece.
std::vector<std::string_view> splitFields(std::string_view s);

// Decodes the UTF-8 sequence at s[i]: its code point and length, or -1 with
// length 1 for a byte that starts no valid sequence.
std::pair<int32_t, size_t> decodeRune(std::string_view s, size_t i);

// True for code points in the Unicode letter, mark, number, punctuation and
// symbol categories: what can be shown as it is.
bool graphicRune(int32_t cp);

// Appends the escape of a code point that is not shown as it is: \a \b \f
// \n \r \t \v, \xNN for other control characters and DEL, \uNNNN or
// \UNNNNNNNN for the rest.
void appendEscapedRune(std::string& out, int32_t cp);

// True when `s` is well-formed UTF-8.
bool validUtf8(std::string_view s);

}  // namespace vantrel::base
