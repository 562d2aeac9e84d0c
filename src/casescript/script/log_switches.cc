/*
 * Changes the switches of a running case and keeps the old values of those changed with "ONCE".
 * set saves a value in restore_ before overwriting the field, and restoreOnce writes the saved
 * values back and empties the map.
 */
#include "casescript/script/log_switches.h"

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {

bool& LogSwitches::field(OnceSwitch s) {
  switch (s) {
    case OnceSwitch::warnings:
      return warnings;
    case OnceSwitch::queryLog:
      return queryLog;
    case OnceSwitch::resultLog:
      return resultLog;
    case OnceSwitch::continueOnError:
      return continueOnError;
  }
  return warnings;  // unreachable: the switch covers every value
}

void LogSwitches::restoreOnce() {
  for (const auto& [which, saved] : restore_) field(which) = saved;
  restore_.clear();
}

base::Status LogSwitches::set(OnceSwitch which, bool value, std::string_view name,
                              std::string_view args) {
  std::string_view arg = args;
  if (size_t hash = arg.find('#'); hash != std::string_view::npos) arg = arg.substr(0, hash);
  arg = base::trimSpace(arg);
  bool& f = field(which);
  if (arg.empty()) {
    // A lasting change is never undone by an earlier "ONCE".
    restore_.erase(which);
  } else if (base::equalFold(arg, "once")) {
    // An existing entry is kept: after two "ONCE" changes in a row, the value from before the
    // first one comes back.
    restore_.try_emplace(which, f);
  } else {
    return scriptErrorf("unsupported {} argument {}", name, base::quote(arg));
  }
  f = value;
  return base::ok();
}

}  // namespace vantrel::casescript
