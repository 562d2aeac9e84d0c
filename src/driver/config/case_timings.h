// Case durations kept between runs, for longest-first scheduling.
//
// A timings file lists the time each case took when it last reached a
// verdict, one case per line: the seconds with microsecond precision, a tab
// and the case name ("12.500000\tsuite.case"). Lines that begin with "#" are
// comments. The file is read at the start of a run and rewritten atomically
// at its end, with the entries of the cases that did not run kept, so that
// the shards of a run can share one history.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::driver {

// Case name → duration of its last run.
using CaseTimings = std::map<std::string, base::Duration>;

// Reads the timings text. Errors: "line %d: %s" for a malformed line.
base::Result<CaseTimings> parseTimings(std::string_view text);

// The file's text, sorted by case name. Names holding a line feed cannot be
// kept on one line and are left out (such a case is scheduled as unknown).
std::string formatTimings(const CaseTimings& timings);

// Reads the timings file at `path`; a missing file gives no timings.
// Errors: the open or read error; "timings <path>: line %d: ...".
base::Result<CaseTimings> readTimingsFile(const std::string& path);

// Rewrites the timings file at `path` atomically.
base::Status writeTimingsFile(const std::string& path, const CaseTimings& timings);

// The queue order of `names` (indexes into it): the cases without a known
// duration first, in their order, then the others from the longest to the
// shortest (equal durations keep their order).
std::vector<size_t> longestFirst(const std::vector<std::string>& names, const CaseTimings& timings);

}  // namespace vantrel::driver
