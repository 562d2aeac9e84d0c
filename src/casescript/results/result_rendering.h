// Result rendering: the reply to one SQL statement as the lines of the case
// output, in the layout expected results hold.
//
// Layouts:
// - plain: a heading line of TAB-separated column names, then one line per
//   row with the values joined by TAB (NULL written as "NULL", every other
//   value exactly the bytes the server sent, nothing escaped);
// - vertical: per row one "name<TAB>value" line per column, no heading;
// - table (result-format versions 3 and 4): a bordered table whose column
//   widths come from the raw values, with numeric columns right-aligned;
// - warnings: the rows of SHOW WARNINGS after a "Warnings:" line, never as a
//   table.
//
// Around the data lines come the column metadata (with the "Max length" of
// each column), and the footers: affected rows, info text and session-state
// trackers, as the client decoded them. An OK result gets its own footer with
// its own trackers; a result set's footer counts its rows and carries the
// trackers of the last OK packet before it, which may belong to an earlier
// statement of the session. For an ordinary
// statement each result set writes metadata, headings, data lines and footer
// in that order. A statement that may return several results ("held": CALL,
// EXECUTE, or a text with ";") or whose rows are sorted writes everything that
// goes straight to the output first (metadata, headings, table tops), then all
// data lines of all its results (sorted when sorted), then the footers and
// closing table borders in the order they arose.
//
// Each result set is read completely before anything of it is written: the
// widths and "Max length" need every row, and a cursor error in the middle of
// a result set leaves none of that set's lines in the output. Retained rows
// and held lines are kept in one byte buffer per kind with offsets, not as a
// string per cell or line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/results/score_output.h"
#include "mysql/connection.h"
#include "mysql/reply.h"

namespace vantrel::casescript {

// How one `renderResult` call treats its rows.
struct RenderMode {
  // A SHOW or EXPLAIN statement: never drawn as a table, whatever the
  // result-format version.
  bool plainOnly = false;
  // The rows are the reply to "SHOW WARNINGS": a "Warnings:" line before
  // them, no heading, no table, no column replacement, no sorting.
  bool warnings = false;
  // The result log switch; when off, rows are read and discarded and nothing
  // is written, not even footers.
  bool log = true;
  // The statement may return several results (it matches the multi-result
  // pattern): data lines are held until every result has been read.
  bool hold = false;
};

// Renders every result of `rows` into `out` as `format` says (its display
// switches and its rewriting; `mode.plainOnly` keeps SHOW and EXPLAIN out of
// the table layout). `trackers`, when not null, holds the tracker values of
// the last OK packet before the reply, which the first result sets carry, and
// is left with those of the reply's last OK packet; the SHOW WARNINGS call
// passes none.
//
// Errors of the cursor (reading a row, advancing to the next result, closing)
// are returned unchanged; what was written up to then stays, and the held
// lines and footers are still written. A `replace_regex` substitution that
// the engine gives up on leaves its text unchanged and is returned as the
// error when nothing else failed. Write errors of `out` are not looked at:
// the writer keeps its first error for its flush.
// The cursor is closed on every way out.
base::Status renderResult(const base::Context& ctx, mysql::Rows& rows, RenderMode mode,
                          OutputWriter& out, const ResultFormat& format,
                          mysql::TrackerValues* trackers);

// Rewrites one output text as the statement's result format says (regular
// expression substitutions, rounding, replacements); identity when unset.
using TextRewrite = std::function<std::string(std::string_view)>;

// The display switches that decide which lines follow a result.
struct FooterSwitches {
  bool info = false;   // "affected rows" and "info" lines
  bool track = false;  // session-state tracker lines
  // A system variable's tracker as one "-- <name>: <value>" line instead of
  // a line for the name and one for the value.
  bool variablesOnOneLine = false;
};

// Appends the footer of one result: with the info switch "affected rows: N"
// and, when there is info text, the "info: ..." line without its trailing
// zero bytes; with the track switch the tracker lines.
void appendFooter(std::string& out, FooterSwitches switches, uint64_t affectedRows,
                  std::string_view info, const mysql::TrackerValues& trackers);

// Appends the tracker lines for types 0 to 5 (in that order) that hold
// values: a "-- Tracker : SESSION_TRACK_<NAME>" heading, one "-- <value>"
// line per value and an empty line. Other types are never printed. With
// `variablesOnOneLine` the system variables' names and values, which come in
// pairs, are written as "-- <name>: <value>" (a name without its value keeps
// a line of its own).
void appendTrackers(std::string& out, const mysql::TrackerValues& trackers,
                    bool variablesOnOneLine = false);

// Appends the metadata table: the heading line, then one line per column
// passed through `rewrite`. `maxLengths` holds, per column, the greatest byte
// length of its non-NULL values (missing entries count as 0).
void appendMetadata(std::string& out, std::span<const mysql::ColumnInfo> columns,
                    std::span<const uint64_t> maxLengths, const TextRewrite& rewrite);

// The number of display cells `text` occupies: its UTF-8 code points count
// 1, those of the East Asian wide ranges 2, those from U+10000 up 0, and a
// byte that does not begin a valid UTF-8 sequence 0 (decoding goes on at the
// next byte).
int cellWidth(std::string_view text);

// The indexes of the columns named exactly "_score", "_keyword_score" or
// "_semantic_score".
ScoreColumns namedScoreColumns(std::span<const std::string> names);

// Appends the heading line of the plain layout: the names, each through
// `format.replace`, joined by TAB, and a line end.
void appendHeadings(std::string& line, std::span<const std::string> names,
                    const ResultFormat& format);

// Appends one data line of the plain or vertical layout (`format.display`
// chooses), without its line end. `cells` are the row's values with NULL
// already written as "NULL". Each cell is swapped for its `replace_column`
// text (the rows of the warnings after a result too) and then passes through
// `format.replace`; vertical lines start with the column name, unchanged.
void appendPlainRow(std::string& line, std::span<const std::string> names,
                    std::span<const std::string_view> cells, const ResultFormat& format);

}  // namespace vantrel::casescript
