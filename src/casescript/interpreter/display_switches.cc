#include "casescript/interpreter/display_switches.h"

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/results/result_rewriting.h"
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

// Whether a flag switch's argument asks for "ONCE", before a "#" comment.
bool onceArgument(std::string_view args) {
  if (size_t hash = args.find('#'); hash != std::string_view::npos) args = args.substr(0, hash);
  return base::equalFold(base::trimSpace(args), "once");
}

// The result-rewriting commands take their arguments as written and expand
// each token once it is cut out.
ExpandVariables expander(const Interpreter& in) {
  return [&in](std::string_view text) { return expand(in, text); };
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

base::Status setDisplayFlag(Interpreter& in, const CommandCall& call, bool Display::*field,
                            bool value, bool takesOnce) {
  // A flag changed with "ONCE" is remembered, any other change lasts, where
  // the suite's results take "ONCE".
  if (takesOnce && in.display.switchesTakeOnce) {
    if (onceArgument(call.args)) {
      in.displayOnce.save(in.display, field);
    } else {
      in.displayOnce.drop(field);
    }
  }
  in.display.*field = value;
  return base::ok();
}

base::Status resultFormatCommand(Interpreter& in, const CommandCall& call) {
  return integerSwitch(in.out, call.name, call.args, 1, 4, in.display.version);
}

base::Status explainProtocolCommand(Interpreter& in, const CommandCall& call) {
  return integerSwitch(in.out, call.name, call.args, 0, 3, in.display.explain);
}

base::Status replaceNumericRoundCommand(Interpreter& in, const CommandCall& call) {
  std::optional<int> digits = integerInRange(call.args, 0, 16);
  if (!digits) return scriptErrorf("invalid numeric precision {}", base::quote(call.args));
  in.format.digits = *digits;
  return base::ok();
}

base::Status replaceRegexCommand(Interpreter& in, const CommandCall& call) {
  return setRegexSubstitutions(in.format, call.args, expander(in));
}

base::Status psProtocolCommand(Interpreter&, const CommandCall&) { return base::ok(); }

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

base::Status setSortAll(Interpreter& in, bool on) {
  if (on) {
    enableSortAll(in.sortAll);
  } else {
    disableSortAll(in.sortAll);
  }
  return base::ok();
}

}  // namespace vantrel::casescript
