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
};

}  // namespace vantrel::casescript
