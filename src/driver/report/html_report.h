// The HTML page of a case-mode run: one self-contained file (inline CSS, an
// inline SVG timeline and a small inline script, nothing fetched) with the
// run's header, a timeline per worker, the failed, flaky and leaking cases
// with their attempts, diffs and kept instances, and sortable tables of the
// slowest cases and the time per suite. The page reads without colour too:
// outcomes carry a letter, a word or a fill pattern, diff lines keep their
// "+" and "-".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "driver/report/run_report.h"

namespace vantrel::driver {

// Slowest cases listed in the page's table.
inline constexpr size_t kHtmlSlowestShown = 100;

// `text` as HTML text or as a quoted attribute value: & < > " ' as entities;
// bytes that are not valid UTF-8 as "\xNN"; control characters (other than
// line feed and tab), DEL, the C1 controls, the line and paragraph
// separators and the bidirectional overrides and isolates as visible escapes
// ("\x1b", "\u202e"), so that no text can change how the page around it
// reads.
std::string htmlEscape(std::string_view text);

// The page for `report`.
std::string htmlReport(const RunReport& report);

// Writes htmlReport atomically to `path` (readers see the old page or the
// whole new one). Errors: those of the write, naming the path.
base::Status writeHtmlReport(const std::string& path, const RunReport& report);

}  // namespace vantrel::driver
