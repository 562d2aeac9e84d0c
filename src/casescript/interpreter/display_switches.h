// The display switches: the commands that change the case's lasting display
// settings or the pending one-shot format of the next statement.
#pragma once

#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "casescript/results/display.h"
#include "casescript/results/output_writer.h"
#include "casescript/results/result_format.h"
#include "casescript/results/result_rewriting.h"

namespace vantrel::casescript {

// What the display switches act on: the case's lasting settings, the pending
// one-shot format of the next statement (rounding precision and
// `replace_regex` substitutions), the case output (result_format and
// explain_protocol echo their value there) and the variable expansion that a
// `replace_regex` argument made of one variable reference goes through.
// The display flags changed with "ONCE" (when the suite's results take it,
// Display::switchesTakeOnce) and the values to put back after the next step
// whose outcome meets the expected errors, as for the log switches.
class DisplayRestores {
 public:
  // Remembers the value of `field` before its first "ONCE" change.
  void save(Display& display, bool Display::*field);
  // A lasting change: an earlier "ONCE" no longer puts the field back.
  void drop(bool Display::*field);
  // Puts back every remembered value and forgets them.
  void restore(Display& display);

 private:
  std::vector<std::pair<bool Display::*, bool>> saved_;
};

struct DisplayTargets {
  Display& display;
  ResultFormat& pending;
  OutputWriter& out;
  ExpandVariables expand;
  // Where "ONCE" changes are remembered; null: "ONCE" is ignored.
  DisplayRestores* once = nullptr;
};

// Runs the display switch `name` (lower-case): enable_/disable_ info,
// metadata, session_track_info and ps_protocol, vertical_results,
// horizontal_results, result_format, explain_protocol, replace_numeric_round
// or replace_regex. `args` is the trimmed, unexpanded argument text; the
// flag switches ignore it, except that with Display::switchesTakeOnce and
// `once` set, "ONCE" (a "#" comment may follow) makes an enable_/disable_
// info, metadata or session_track_info change last for the next statement. Errors (script errors):
// "invalid %s %q" for result_format and explain_protocol values that are not
// integers in range; "invalid numeric precision %q"; those of replace_regex;
// "unsupported directive %q" for any other name. On an error nothing
// changes. The write error of the echoed line, if any, is the command's
// result.
base::Status displaySwitch(const DisplayTargets& targets, std::string_view name,
                           std::string_view args);

}  // namespace vantrel::casescript
