// The progress display of a case-mode run.
//
// When standard error is interactive, every attempt of every case appends one
// row to a live table (a running count, the status word, coloured when colour
// is allowed, the worker, the attempt, the time taken and the case name),
// optionally followed by indented detail lines such as an error message or a
// diff. Rows are only appended; escape sequences serve only for colour. When
// standard error is not interactive, the workers print plain log lines
// instead, through the same display so that one lock orders all output.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/file_write.h"
#include "base/result.h"
#include "driver/config/env_lookup.h"
#include "driver/report/case_result.h"

namespace vantrel::driver {

// Writes one whole piece of text, or fails. Must not write part of it and then
// give up silently: a failure is an error value.
using TextSink = std::function<base::Status(std::string_view)>;

// Writes to a file descriptor with as many write calls as it takes, retrying
// short writes and interrupted calls. Errors: "write <name>: <reason>".
TextSink fdSink(int fd, std::string name);
// Writes to a stream and flushes it. Errors: "write <name>: write error".
TextSink streamSink(std::ostream& stream, std::string name);

// How the display looks, decided once before the workers start.
struct DisplayMode {
  bool interactive = false;  // rows instead of plain log lines
  bool color = false;        // status words and diffs coloured
};

// Interactive when the status of `fd` can be read and it is a character device
// (a terminal, and also the null device). Colour when interactive, NO_COLOR is
// not defined at all (even an empty value turns colour off) and TERM is not
// exactly "dumb".
DisplayMode detectDisplayMode(int fd, const EnvLookup& env);

// Number of decimal digits of n (1 for 0).
int decimalWidth(int64_t n);

// The texts of one progress row, column by column.
struct RowFields {
  std::string_view progress, status, worker, attempt, elapsed, caseName;
  std::string_view detail;  // further lines under the case name; may be empty
};

// The uncoloured layout of rows for a run of `total` cases on `workers` workers.
class RowLayout {
 public:
  RowLayout(int64_t total, int64_t workers, bool color);

  // One row followed by a line feed, and the detail (when not empty) as
  // further lines indented to the case-name column.
  std::string row(const RowFields& fields) const;

  // "[%*d/%d]" with `done` right-aligned to the width of the total.
  std::string progressText(int64_t done) const;
  // "w%0*d": the worker number zero-padded to the width of the worker count.
  std::string workerText(int worker) const;
  // "-" for a RUN row; otherwise "%.2fs" from 10 ms on, else whole "%dus".
  static std::string elapsedText(std::string_view status, base::Duration elapsed);
  // The columns' width before the case name, and so the indent of details.
  size_t indent() const;

 private:
  int64_t total_;
  int progressWidth_;
  int workerWidth_;
  bool color_;
};

// The colour code of a status word: FAIL 91, PASS and RECOVERED 92, SKIP 93,
// RETRY 95, everything else 96 (RECORDED, of record mode, is 92 like PASS).
int statusColor(std::string_view status);

// The display shared by the workers of one run. Every write happens under one
// lock, so rows, detail lines and log lines of different workers never mix.
// Write failures do not stop the run: the first one is kept for the pool to
// report.
class ProgressDisplay {
 public:
  ProgressDisplay(int64_t total, int64_t workers, DisplayMode mode, TextSink sink);

  bool interactive() const { return mode_.interactive; }
  bool color() const { return mode_.color; }

  // "Running %d cases on %d workers in <run directory>", and in interactive
  // mode the header row below it. `cases`, when not empty, replaces "%d
  // cases" (runs until an outcome are only an upper bound).
  void header(std::string_view runDir, std::string_view cases = "");
  // One row for `record` with `status` and `detail`; a final event first
  // counts the case as done.
  void event(int worker, const CaseResult& record, std::string_view status, std::string_view detail,
             bool final);
  // Writes `text` (whole lines) as it is: plain log lines, the summary.
  void write(std::string_view text);

  // The first failed write, if any.
  std::optional<base::Error> writeError() const;

 private:
  void writeLocked(std::string_view text);

  DisplayMode mode_;
  RowLayout layout_;
  TextSink sink_;
  int64_t total_;
  int64_t workers_;
  mutable std::mutex mu_;
  int64_t done_ = 0;                   // guarded by mu_
  std::optional<base::Error> failed_;  // guarded by mu_
};

}  // namespace vantrel::driver
