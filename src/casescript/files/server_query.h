// File paths inside SQL statements, rewritten for the server.
//
// A statement that names a file (LOAD DATA/LOAD XML ... INFILE, SELECT ...
// INTO OUTFILE/DUMPFILE, LOAD_FILE(...), and those inside PREPARE ... FROM)
// must reach the files the case's sandbox maps: the copy the script wrote
// with `write_file`, a `temp_dir` directory, a fixture directory. The
// statement is cut into tokens just far enough to tell quoted literals,
// comments and words apart; only the quoted literal in one of those positions
// is ever replaced, everything else is copied byte for byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "casescript/files/case_sandbox.h"
#include "casescript/script/multibyte_charsets.h"

namespace vantrel::casescript {

// The end (one past the last byte) of the SQL token that begins at `pos`
// (< sql.size()):
// - a quoted token (', " or `) up to its closing quote, a doubled quote
//   inside included; in ' and " a backslash takes the next byte along unless
//   `noBackslashEscapes`; unclosed, it runs to the end;
// - "/*" up to the next "*/" or the end;
// - "#", or "--" followed by a byte <= 32 or the end, up to and including the
//   next LF or the end;
// - a run of name bytes ("$", digits, ASCII letters, "_", bytes >= 128);
// - any other byte alone.
// With a `charset` whose two-byte characters can hold ASCII bytes (the
// client character set of the connection), such a character counts as one
// inside a quoted token: its second byte is neither an escape nor a quote.
size_t sqlTokenEnd(std::string_view sql, size_t pos, bool noBackslashEscapes,
                   const MultiByteCharset* charset = nullptr);

// The value of a token in single or double quotes: the bytes between the
// quotes, a doubled quote standing for one and, unless `noBackslashEscapes`,
// backslash escapes decoded (\0 NUL, \Z 26, \b, \n, \r, \t; \% and \_ kept
// as two characters; any other escaped byte stands for itself). A backslash
// right before the closing quote stays a backslash. A two-byte character of
// `charset` is copied as it is.
std::string sqlStringValue(std::string_view token, bool noBackslashEscapes,
                           const MultiByteCharset* charset = nullptr);

// `sql` with the file-path literals rewritten to the sandbox: read positions
// (INFILE of LOAD DATA/LOAD XML, LOAD_FILE( ) take `files.readable` of the
// value when a mapping or a copy applies, write positions (INTO OUTFILE or
// DUMPFILE) the same after refusing fixtures, and the literal after PREPARE
// ... FROM or EXECUTE IMMEDIATE is rewritten as a statement of its own. The
// body of an executable comment ("/*!...*/") counts as statement text. A
// replaced literal keeps its quote character, escaped for the server's
// `noBackslashEscapes` state.
//
// With a server file area (files.area.root set), a read of a file below
// the test root goes through a copy inside the case directory
// (`files.staged`). Writes that no mapping or copy catches, and reads
// elsewhere, are left to the server, which refuses what leaves the area by
// its own limit.
// Returned unchanged when the sandbox maps nothing and has no area.
// Error (script error): "cannot write to fixture %q" (the literal's value);
// the operating system's error when a fixture cannot be copied.
// `charset` as for sqlTokenEnd.
base::Result<std::string> serverQuery(CaseSandbox& files, std::string_view sql,
                                      bool noBackslashEscapes,
                                      const MultiByteCharset* charset = nullptr);

// A statement as the server gets it, from one walk over its text.
struct ServerStatement {
  std::string text;  // with the sandbox's file paths (see serverQuery)
  // The files its LOAD DATA LOCAL INFILE clauses name, as rewritten (see
  // localInfilePaths).
  std::vector<std::string> localFiles;
};

// serverQuery and localInfilePaths of its result in one walk over `sql`.
// `mentionsLocal`: whether "local" occurs in `sql` in any letter case, as
// the caller's own scan found; without it no LOCAL INFILE clause is looked
// for.
base::Result<ServerStatement> serverStatement(CaseSandbox& files, std::string_view sql,
                                              bool noBackslashEscapes,
                                              const MultiByteCharset* charset, bool mentionsLocal);

// The file names that the LOAD DATA/LOAD XML ... LOCAL INFILE statements of
// `sql` (one or several, split at ";") read, in order: the values of the
// single- or double-quoted literals right after INFILE, when LOCAL came
// between LOAD and INFILE. Literals in comments do not count. These are the
// only files the client may send to the server while `sql` runs.
std::vector<std::string> localInfilePaths(std::string_view sql, bool noBackslashEscapes,
                                          const MultiByteCharset* charset = nullptr);

}  // namespace vantrel::casescript
