// The log and abort switches of a running case, with their "ONCE" form.
//
// `enable_query_log`, `disable_result_log`, `enable_warnings`,
// `disable_abort_on_error` and their partners set a switch for the rest of
// the case; with the argument "ONCE" the old value comes back after the next
// step whose outcome is compared with the expected errors.
#pragma once

#include <string_view>
#include <unordered_map>

#include "base/result.h"

namespace vantrel::casescript {

// The switches that "ONCE" can change for the next compared step.
enum class OnceSwitch { warnings, queryLog, resultLog, continueOnError };

class LogSwitches {
 public:
  // Echo statements, verbatim lines and connection commands.
  bool queryLog = true;
  // Write results and error lines.
  bool resultLog = true;
  // Fetch and write warnings after a statement that has any.
  bool warnings = true;
  // Abort-on-error is off: an unexpected server error is logged and the case goes on.
  bool continueOnError = false;
  // Echo connection commands (no "ONCE" form).
  bool connectLog = false;

  // Sets `which` to `value` for the command `name` with its argument text
  // `args`: for good without an argument, for the next compared step only
  // with "ONCE" (a "#" comment may follow either). Error (script error):
  // "unsupported %s argument %q" (`name`, the argument) for any other
  // argument; the switch then stays as it was.
  base::Status set(OnceSwitch which, bool value, std::string_view name, std::string_view args);

  // Puts back the switches changed with "ONCE"; called after every step
  // whose outcome was compared.
  void restoreOnce();

  // Whether a "ONCE" change is waiting to be put back.
  bool hasOnceRestores() const { return !restore_.empty(); }

  // The field behind a "ONCE"-able switch.
  bool& field(OnceSwitch s);

 private:
  // Switches changed with "ONCE" and the values to put back.
  std::unordered_map<OnceSwitch, bool> restore_;
};

}  // namespace vantrel::casescript
