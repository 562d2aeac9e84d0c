/*
 * Carries out the display switches by matching the command name in turn against a table of on/off
 * flags and then the switches that take an argument. Lasting settings go to the display, while
 * rounding and regex replacements go to the pending format of the next statement. A name that
 * matches nothing is reported as unhandled, which lets the caller try it elsewhere.
 */
#include <fmt/format.h>

#include "base/text.h"
#include "casescript/display.h"
#include "casescript/interpreter.h"
#include "casescript/output_writer.h"
#include "casescript/result_format.h"
#include "casescript/result_rewriting.h"
#include "casescript/script_errors.h"
#include "casescript/variables.h"

namespace vantrel::casescript {
namespace {

// An integer argument within [low, high], or none.
std::optional<int> integerInRange(std::string_view args, int low, int high) {
  auto value = parseInteger(args);
  // The range is tested on the 64-bit value, before the cast to int, so a huge number is rejected
  // instead of being cut down to one that fits.
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

// result_format and explain_protocol: store a value in range and write
// "<name>: <value>" into the output, which expected results show.
base::Status integerSwitch(OutputWriter& out, std::string_view name, std::string_view args, int low,
                           int high, int& field) {
  std::optional<int> value = integerInRange(args, low, high);
  if (!value) return scriptErrorf("invalid {} {}", name, base::quote(args));
  // Set before the echo is written, so a failed write returns its error with the new value already
  // in place.
  field = *value;
  return out.write(fmt::format("{}: {}\n", name, *value));
}

struct FlagSwitch {
  std::string_view name;
  // A pointer to member, so one loop can set whichever flag the matching row names.
  bool Display::*field;
  bool value;
};
constexpr FlagSwitch kFlagSwitches[] = {
    {"enable_info", &Display::info, true},
    {"disable_info", &Display::info, false},
    {"enable_metadata", &Display::metadata, true},
    {"disable_metadata", &Display::metadata, false},
    {"enable_session_track_info", &Display::track, true},
    {"disable_session_track_info", &Display::track, false},
    {"vertical_results", &Display::vertical, true},
    {"horizontal_results", &Display::vertical, false},
};

}  // namespace

FormatOutcome formatCommand(const DisplayTargets& targets, std::string_view name,
                            std::string_view args) {
  for (const FlagSwitch& f : kFlagSwitches) {
    if (f.name == name) {
      targets.display.*f.field = f.value;
      return {true, base::ok()};
    }
  }
  // Accepted so that scripts written for the prepared-statement protocol
  // run; statements always use the text protocol.
  if (name == "enable_ps_protocol" || name == "disable_ps_protocol") return {true, base::ok()};
  // The range starts at 1 because 0 marks a version never set; a script cannot go back to that
  // state.
  if (name == "result_format")
    return {true, integerSwitch(targets.out, name, args, 1, 4, targets.display.version)};
  if (name == "explain_protocol")
    return {true, integerSwitch(targets.out, name, args, 0, 3, targets.display.explain)};
  if (name == "replace_numeric_round") {
    // Both ends are allowed: "0" and "16" are stored, "17" is an error and leaves the pending
    // precision alone.
    std::optional<int> digits = integerInRange(args, 0, 16);
    if (!digits) return {true, scriptErrorf("invalid numeric precision {}", base::quote(args))};
    targets.pending.digits = *digits;
    return {true, base::ok()};
  }
  if (name == "replace_regex")
    return {true, replaceRegexCommand(targets.pending, args, targets.expand)};
  // The ok status means nothing here; callers must look at `handled` first.
  return {false, base::ok()};
}

FormatOutcome formatCommand(Interpreter& in, std::string_view name, std::string_view args) {
  // Holds references into the interpreter, so it is built afresh for each call and not kept.
  DisplayTargets targets{in.display, in.format, in.out,
                         [&in](std::string_view text) { return expand(in, text); }};
  return formatCommand(targets, name, args);
}

}  // namespace vantrel::casescript
