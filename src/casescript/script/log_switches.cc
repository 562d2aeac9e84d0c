#include "casescript/script/log_switches.h"

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/script/reader.h"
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

base::Status LogSwitches::command(std::string_view text) {
  CommandParts parts = splitCommand(text);
  struct SwitchName {
    std::string_view name;
    OnceSwitch which;
    bool value;
  };
  static constexpr SwitchName kSwitches[] = {
      {"enable_query_log", OnceSwitch::queryLog, true},
      {"disable_query_log", OnceSwitch::queryLog, false},
      {"enable_result_log", OnceSwitch::resultLog, true},
      {"disable_result_log", OnceSwitch::resultLog, false},
      {"enable_warnings", OnceSwitch::warnings, true},
      {"disable_warnings", OnceSwitch::warnings, false},
      {"enable_abort_on_error", OnceSwitch::continueOnError, false},
      {"disable_abort_on_error", OnceSwitch::continueOnError, true},
  };
  const SwitchName* found = nullptr;
  for (const SwitchName& s : kSwitches)
    if (s.name == parts.name) found = &s;
  if (!found) return scriptErrorf("unsupported directive: {}", parts.name);

  std::string_view arg = parts.arguments;
  if (size_t hash = arg.find('#'); hash != std::string_view::npos) arg = arg.substr(0, hash);
  arg = base::trimSpace(arg);
  bool& f = field(found->which);
  if (arg.empty()) {
    // A lasting change is never undone by an earlier "ONCE".
    restore_.erase(found->which);
  } else if (base::equalFold(arg, "once")) {
    restore_.try_emplace(found->which, f);
  } else {
    return scriptErrorf("unsupported {} argument {}", parts.name, base::quote(arg));
  }
  f = found->value;
  return base::ok();
}

}  // namespace vantrel::casescript
