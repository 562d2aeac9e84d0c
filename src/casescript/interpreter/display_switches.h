// The display switches (their handlers are declared in commands.h) change
// the case's lasting display settings or the pending one-shot format of the
// next statement.
#pragma once

#include <utility>
#include <vector>

#include "casescript/results/display.h"

namespace vantrel::casescript {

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

}  // namespace vantrel::casescript
