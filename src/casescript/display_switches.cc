#include <fmt/format.h>

#include "base/text.h"
#include "casescript/display.h"
#include "casescript/interpreter.h"
#include "casescript/script_errors.h"
#include "casescript/variables.h"

namespace vantrel::casescript {
namespace {

// result_format and explain_protocol: store a value in range and write
// "<name>: <value>" into the output, which expected results show.
base::Status integerSwitch(Interpreter& in, std::string_view name, std::string_view args, int low,
                           int high, int& field) {
  auto value = parseInteger(args);
  if (!value || *value < low || *value > high)
    return scriptErrorf("invalid {} {}", name, base::quote(args));
  field = int(*value);
  return in.out.write(fmt::format("{}: {}\n", name, *value));
}

}  // namespace

FormatOutcome formatCommand(Interpreter& in, std::string_view name, std::string_view args) {
  struct FlagSwitch {
    std::string_view name;
    bool casescript::Display::*field;
    bool value;
  };
  static constexpr FlagSwitch kFlags[] = {
      {"enable_info", &Display::info, true},
      {"disable_info", &Display::info, false},
      {"enable_metadata", &Display::metadata, true},
      {"disable_metadata", &Display::metadata, false},
      {"enable_session_track_info", &Display::track, true},
      {"disable_session_track_info", &Display::track, false},
      {"vertical_results", &Display::vertical, true},
      {"horizontal_results", &Display::vertical, false},
  };
  for (const FlagSwitch& f : kFlags) {
    if (f.name == name) {
      in.display.*f.field = f.value;
      return {true, base::ok()};
    }
  }
  // Accepted so that scripts written for the prepared-statement protocol
  // run; statements always use the text protocol.
  if (name == "enable_ps_protocol" || name == "disable_ps_protocol") return {true, base::ok()};
  if (name == "result_format")
    return {true, integerSwitch(in, name, args, 1, 4, in.display.version)};
  if (name == "explain_protocol")
    return {true, integerSwitch(in, name, args, 0, 3, in.display.explain)};
  if (name == "replace_numeric_round") {
    auto value = parseInteger(args);
    if (!value || *value < 0 || *value > 16)
      return {true, scriptErrorf("invalid numeric precision {}", base::quote(args))};
    in.format.digits = int(*value);
    return {true, base::ok()};
  }
  if (name == "replace_regex")
    return {true, scriptErrorf("command {} is not supported yet", base::quote(name))};
  return {false, base::ok()};
}

}  // namespace vantrel::casescript
