#include "casescript/interpreter/display_switches.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// An integer argument within [low, high], or none.
std::optional<int> integerInRange(std::string_view args, int low, int high) {
  auto value = base::parseInteger(args);
  if (!value || *value < low || *value > high) return std::nullopt;
  return static_cast<int>(*value);
}

// result_format and explain_protocol: store a value in range and write
// "<name>: <value>" into the output, which expected results show.
base::Status integerSwitch(OutputWriter& out, std::string_view name, std::string_view args, int low,
                           int high, int& field) {
  std::optional<int> value = integerInRange(args, low, high);
  if (!value) return scriptErrorf("invalid {} {}", name, base::quote(args));
  field = *value;
  return out.write(fmt::format("{}: {}\n", name, *value));
}

struct FlagSwitch {
  std::string_view name;
  bool Display::*field;
  bool value;
  bool takesOnce = true;  // enable_/disable_ switches; the layout ones never
};
constexpr FlagSwitch kFlagSwitches[] = {
    {"enable_info", &Display::info, true},
    {"disable_info", &Display::info, false},
    {"enable_metadata", &Display::metadata, true},
    {"disable_metadata", &Display::metadata, false},
    {"enable_session_track_info", &Display::track, true},
    {"disable_session_track_info", &Display::track, false},
    {"vertical_results", &Display::vertical, true, false},
    {"horizontal_results", &Display::vertical, false, false},
};

// Whether a flag switch's argument asks for "ONCE", before a "#" comment.
bool onceArgument(std::string_view args) {
  if (size_t hash = args.find('#'); hash != std::string_view::npos) args = args.substr(0, hash);
  return base::equalFold(base::trimSpace(args), "once");
}

// Sets a flag, remembering its value for "ONCE" or making the change
// lasting, where the suite's results take "ONCE".
void setFlag(const DisplayTargets& targets, const FlagSwitch& f, std::string_view args) {
  if (f.takesOnce && targets.once && targets.display.switchesTakeOnce) {
    if (onceArgument(args)) {
      targets.once->save(targets.display, f.field);
    } else {
      targets.once->drop(f.field);
    }
  }
  targets.display.*f.field = f.value;
}

}  // namespace

void DisplayRestores::save(Display& display, bool Display::*field) {
  for (const auto& entry : saved_)
    if (entry.first == field) return;
  saved_.emplace_back(field, display.*field);
}

void DisplayRestores::drop(bool Display::*field) {
  std::erase_if(saved_, [&](const auto& entry) { return entry.first == field; });
}

void DisplayRestores::restore(Display& display) {
  for (const auto& [field, value] : saved_) display.*field = value;
  saved_.clear();
}

base::Status displaySwitch(const DisplayTargets& targets, std::string_view name,
                           std::string_view args) {
  for (const FlagSwitch& f : kFlagSwitches) {
    if (f.name == name) {
      setFlag(targets, f, args);
      return base::ok();
    }
  }
  // Accepted so that scripts written for the prepared-statement protocol
  // run; statements always use the text protocol.
  if (name == "enable_ps_protocol" || name == "disable_ps_protocol") return base::ok();
  if (name == "result_format")
    return integerSwitch(targets.out, name, args, 1, 4, targets.display.version);
  if (name == "explain_protocol")
    return integerSwitch(targets.out, name, args, 0, 3, targets.display.explain);
  if (name == "replace_numeric_round") {
    std::optional<int> digits = integerInRange(args, 0, 16);
    if (!digits) return scriptErrorf("invalid numeric precision {}", base::quote(args));
    targets.pending.digits = *digits;
    return base::ok();
  }
  if (name == "replace_regex") return setRegexSubstitutions(targets.pending, args, targets.expand);
  return scriptErrorf("unsupported directive {}", base::quote(name));
}

namespace {

// The result-rewriting commands take their arguments as written and expand
// each token once it is cut out.
ExpandVariables expander(const Interpreter& in) {
  return [&in](std::string_view text) { return expand(in, text); };
}

}  // namespace

base::Status displaySwitchCommand(Interpreter& in, const CommandCall& call) {
  return displaySwitch(DisplayTargets{in.display, in.format, in.out, expander(in), &in.displayOnce},
                       call.name, call.args);
}

base::Status replaceResultCommand(Interpreter& in, const CommandCall& call) {
  return setResultReplacements(in.format, call.args, expander(in));
}

base::Status replaceColumnCommand(Interpreter& in, const CommandCall& call) {
  return setColumnReplacements(in.format, call.args, expander(in));
}

base::Status sortedResultCommand(Interpreter& in, const CommandCall&) {
  sortNextResult(in.format);
  return base::ok();
}

base::Status sortAllCommand(Interpreter& in, const CommandCall& call) {
  if (call.name == "enable_sorted_result") {
    enableSortAll(in.sortAll);
  } else {
    disableSortAll(in.sortAll);
  }
  return base::ok();
}

}  // namespace vantrel::casescript
