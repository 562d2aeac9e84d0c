// The lasting display settings of a case.
//
// `Display` holds what later statements' output looks like: the result-format
// version (which also steers the script reader), the explain protocol, the
// vertical layout and the metadata, info and session-tracker footers.
#pragma once

namespace vantrel::casescript {

struct Display {
  int version = 0;  // result format: 0 = never set, else 1 to 4
  int explain = 0;  // explain protocol 0 to 3
  bool vertical = false;
  bool metadata = false;
  bool info = false;
  bool track = false;
  // Conventions of the suite's expected results, fixed for the whole case:
  // a system variable's tracker as "-- name: value" on one line;
  bool variablesOnOneLine = false;
  // enable_/disable_ info, metadata and session_track_info take "ONCE" (the
  // change lasts for the next statement only) instead of ignoring it.
  bool switchesTakeOnce = false;
};

}  // namespace vantrel::casescript
