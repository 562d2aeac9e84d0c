// The test-script reader.
//
// Turns the text of a `.test` script (or of a sourced file, or of a suite
// initialisation file) into items, one per call to `next`: commands written on
// a line of their own ("--echo x"), statements and bare commands ended by the
// current delimiter ("SELECT 1;", "let $a = 1;"), brace lines, `if`/`while`
// headers (on one line or several), and, in result formats 2 and 4, verbatim
// lines (empty lines and "##" comments) that are copied to the output. A
// `write_file` or `append_file` item also carries its body. A block written on its header's
// line ("if ($a) { echo x; }") is read as if it stood on lines of its own: the
// header through the brace, the body's items, the closing brace.
//
// The reader knows the surface syntax only; the interpreter decides what the
// commands mean. It never touches a database and never writes output.
//
// The script text is owned by the caller and must outlive the reader and every
// item read from it: items are views into it except where their text had to be
// rewritten (CR LF line ends, the format-1 layout of multi-line statements).
// A reader is a small value; a saved copy re-reads exactly the same items,
// which is how loop bodies are read again.
//
// Every failure is a script error (kind kScript, detail ScriptError) carrying
// only its message; the caller prefixes the file name and line. After a failed
// read the reader stands at the start of the item that failed, so `line` is the
// line to report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/result.h"

namespace re2 {
class RE2;
}

namespace vantrel::casescript {

struct MultiByteCharset;

// The text of an item: a view into the script, or a rewritten copy that the
// item shares ownership of. Converts implicitly to std::string_view; copying
// is cheap and keeps the view valid.
class ScriptText {
 public:
  ScriptText() = default;
  // Borrows text of the script (or any text that outlives this value).
  ScriptText(std::string_view borrowed) : view_(borrowed) {}  // NOLINT(google-explicit-constructor)
  // Takes ownership of rewritten text.
  explicit ScriptText(std::string owned);

  std::string_view view() const { return view_; }
  operator std::string_view() const { return view_; }  // NOLINT(google-explicit-constructor)
  std::string str() const { return std::string(view_); }
  bool empty() const { return view_.empty(); }
  std::size_t size() const { return view_.size(); }
  // Whether the text is a rewritten copy rather than a view into the script.
  bool owned() const { return owned_ != nullptr; }

  friend bool operator==(const ScriptText& a, std::string_view b) { return a.view_ == b; }

 private:
  std::shared_ptr<const std::string> owned_;
  std::string_view view_;
};

// What one read yields.
struct ScriptItem {
  // A line to copy to the output unchanged: an empty line, or a comment line
  // beginning with "##". Only produced in result-format versions 2 and 4.
  bool verbatim = false;
  // The command line without "--", the statement without its delimiter, the
  // brace, the header (newlines kept), or the verbatim line.
  ScriptText text;
  // The 1-based line on which the item begins.
  std::int64_t line = 0;
  // Taken as a whole line: a "--" command, a brace line or an if/while header.
  // False for statements ended by the delimiter and for verbatim lines.
  bool lineForm = false;
  // For `write_file` and `append_file`: the text between the command and its
  // terminator word; for `perl`: the lines up to its terminator line (CR LF
  // turned into LF); empty otherwise.
  ScriptText body;
};

// The state of one script being read. Create one per script text (do not
// point an existing reader at another text); the interpreter refreshes `version`,
// `noBackslashEscapes` and `charset` before every read.
struct Reader {
  Reader() = default;
  explicit Reader(std::string_view script) : input(script) {}

  // A backslash inside a single- or double-quoted string is an ordinary
  // character (the server reported the no-backslash-escapes status).
  bool noBackslashEscapes = false;
  // The client character set the script chose, when its two-byte characters
  // can hold ASCII bytes (see multibyte_charsets.h): such a character is read
  // whole, so a second byte 0x5C is no escape and a second byte "`" or "'"
  // opens no quote. Null for every other set.
  const MultiByteCharset* charset = nullptr;
  // The whitespace character passed over last before the reader reached the
  // end of its input (0 = none). Read and cleared at the start of every read;
  // written only when a read reaches the end. The interpreter copies it from a
  // sourced file's reader into the parent's, so that blank-line detection
  // continues across the end of the sourced file.
  char trailingSpace = 0;
  // The result-format version: 0 when never set, else 1 to 4.
  int version = 0;
  // The unread rest of the script; consuming shortens it from the front.
  std::string_view input;
  // The 1-based line number at which `input` begins.
  std::int64_t line = 1;

  // Internal to the reader: the stretch [from, until) of line `line` from
  // which no read can start an if/while header, remembered so that a long line
  // holding many items is not searched for a header again at every item.
  struct HeaderMemo {
    const char* from = nullptr;
    const char* until = nullptr;
    std::int64_t line = 0;
  };
  HeaderMemo noHeader;

  // Internal to the reader: the last CR in [from, end) of the script, or
  // nullptr when there is none, so that items after it are not searched for
  // CR LF. Valid while the input still ends at `end` and begins at or after
  // `from`.
  struct CrMemo {
    const char* from = nullptr;
    const char* end = nullptr;
    const char* last = nullptr;
  };
  CrMemo crMemo;

  // Internal to the reader: the last item was an if/while header without
  // its "{", so a "{" that begins the next item opens that block even when
  // a command follows it on its line ("{ echo x;").
  bool blockExpected = false;
};

// The offset just past the first "\n" in `text`, or its length when it has none.
std::size_t lineEnd(std::string_view text);

// Removes the first `count` bytes (at most all) of `r.input`, adds the number
// of "\n" among them to `r.line`, and returns them.
std::string_view consume(Reader& r, std::size_t count);

// A command's lower-cased name and its arguments (a view into the split text).
struct CommandParts {
  std::string name;
  std::string_view arguments;
};

// Splits a command text. The name ends at the first space, tab, CR, LF or "("
// (a "(" belongs to the arguments) and is lower-cased. The arguments are the
// rest with surrounding space, tab, CR and LF removed, except for "let",
// "echo", "eval", "evalp", "send", "query", "send_eval", "query_vertical" and
// "query_horizontal", whose arguments keep their trailing whitespace.
CommandParts splitCommand(std::string_view text);

// One read: an item, std::nullopt at the end of the input, or a script error.
using ReadResult = base::Result<std::optional<ScriptItem>>;

// Reads one raw item (no post-processing). Errors: "unterminated statement
// (expected %q)", "unterminated %s condition", "unexpected text after %s
// condition: %q".
ReadResult nextCommand(Reader& r, std::string_view delimiter);

// Reads one item: `nextCommand`, then CR LF turned into LF, the format-1
// layout of delimited multi-line statements (versions 0 and 1), and the body
// of `write_file` and `append_file`. The only entry the interpreter uses for
// reading. Errors, in addition to those of `nextCommand` (%s: the command
// name): "invalid %s arguments %q", "unexpected text after %s", "missing %s
// delimiter %q".
ReadResult next(Reader& r, std::string_view delimiter);

// Collects an if/while header that runs over several lines, starting at the
// beginning of `r.input`; `name` is the header's keyword as written. Lines
// are added until the trimmed text matches the header pattern with an even
// number of "`" in the condition; yields that text with its newlines, as a
// line-form item at the first line's number. The collection stops where the
// condition's parentheses close (counted outside backquoted queries) on a
// line that completes no header: when "{" and more text follow there, the
// item is the header through the brace and the rest of the line stays in the
// input (a block on the header's line); otherwise the error is "unexpected
// text after %s condition: %q" (the text after the parenthesis on its line),
// so that a condition never takes in the lines after it. Error also:
// "unterminated %s condition" (the lower-cased keyword) when the input ends
// first. Errors consume nothing.
ReadResult multilineControl(Reader& r, std::string_view name);

// Skips the region after a `disable_parsing` line, through the line that reads
// "--enable_parsing" (any case, surrounding whitespace ignored). Error:
// "missing --enable_parsing" when the input ends first (nothing consumed).
base::Status skipUnparsed(Reader& r);

// Parses the argument of `source`: a quoted name (', " or `) may hold spaces,
// an unquoted one ends at the first space; only a "#" comment may follow. The
// name is returned as written, a view into `arguments`. Errors: "source
// requires a filename", "unterminated quoted source filename", "unexpected
// argument after source filename: %q".
base::Result<std::string_view> sourceFilename(std::string_view arguments);

// Re-lays out a multi-line statement for result formats 0 and 1: outside
// quotes, the whitespace that follows a newline is dropped. A text without a
// newline is returned unchanged. Two-byte characters of `charset` are read
// whole, as by `next`.
std::string formatV1(std::string_view text, const MultiByteCharset* charset = nullptr);

// The if/while header pattern (RE2, case-insensitive, "." matches newlines):
// group 1 the keyword, group 2 the condition, group 3 the "{" when it stands
// on the header line. matchHeader decides it without RE2 for ASCII text; the
// pattern stays the reference.
const re2::RE2& headerPattern();

// The parts of a header that matches `headerPattern`, as views into `text`.
struct ControlHeader {
  std::string_view keyword;    // as written, e.g. "IF"
  std::string_view condition;  // between the parentheses
  bool brace = false;          // "{" on the header line
};

// Matches `text` (a whole header item) against the header pattern.
std::optional<ControlHeader> matchHeader(std::string_view text);

}  // namespace vantrel::casescript

template <>
struct fmt::formatter<vantrel::casescript::ScriptText> : fmt::formatter<std::string_view> {
  auto format(const vantrel::casescript::ScriptText& t, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(t.view(), ctx);
  }
};
