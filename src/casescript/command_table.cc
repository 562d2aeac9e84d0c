#include "casescript/command_table.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "casescript/display.h"
#include "casescript/interpreter.h"
#include "casescript/script_errors.h"
#include "casescript/session_commands.h"

namespace vantrel::casescript {
namespace {

// The log and abort-on-error switches, and the refused commands that share
// their "unsupported directive" error.
base::Status switchCommand(interpreter& in, const commandCall& call) {
  return in.command(call.text);
}

// Display switches are offered to formatCommand before the table is
// consulted; this entry serves them when they follow query_vertical or
// query_horizontal.
base::Status displaySwitch(interpreter& in, const commandCall& call) {
  return formatCommand(in, call.name, call.args).status;
}

// Commands whose meaning is built in later work (sessions, statements,
// expected errors, result rewriting, the file sandbox). Each such entry is
// replaced by its real handler when that work lands; until then the command
// fails plainly instead of pretending to run.
base::Status notSupportedYet(interpreter&, const commandCall& call) {
  return scriptErrorf("command {} is not supported yet", base::quote(call.name));
}

using enum errorCheck;

// Sorted by name (checked below) for binary search.
constexpr std::array kCommands = {
    commandEntry{"cat_file", notSupportedYet, kNever},
    commandEntry{"change_user", notSupportedYet, kAlways},
    commandEntry{"character_set", characterSetCommand, kNever},
    commandEntry{"connect", connectCommand, kAlways},
    commandEntry{"connection", connectionCommand, kNever},
    commandEntry{"dec", incDecCommand, kNever},
    commandEntry{"delimiter", delimiterCommand, kNever},
    commandEntry{"die", dieCommand, kNever},
    commandEntry{"dirty_close", disconnectCommand, kNever},
    commandEntry{"disable_abort_on_error", switchCommand, kNever},
    commandEntry{"disable_connect_log", connectLogCommand, kNever},
    commandEntry{"disable_info", displaySwitch, kNever},
    commandEntry{"disable_metadata", displaySwitch, kNever},
    commandEntry{"disable_ps_protocol", displaySwitch, kNever},
    commandEntry{"disable_query_log", switchCommand, kNever},
    commandEntry{"disable_reconnect", notSupportedYet, kNever},
    commandEntry{"disable_result_log", switchCommand, kNever},
    commandEntry{"disable_session_track_info", displaySwitch, kNever},
    commandEntry{"disable_sorted_result", notSupportedYet, kNever},
    commandEntry{"disable_warnings", switchCommand, kNever},
    commandEntry{"disconnect", disconnectCommand, kNever},
    commandEntry{"echo", echoCommand, kNever},
    commandEntry{"enable_abort_on_error", switchCommand, kNever},
    commandEntry{"enable_connect_log", connectLogCommand, kNever},
    commandEntry{"enable_info", displaySwitch, kNever},
    commandEntry{"enable_metadata", displaySwitch, kNever},
    commandEntry{"enable_ps_protocol", displaySwitch, kNever},
    commandEntry{"enable_query_log", switchCommand, kNever},
    commandEntry{"enable_reconnect", notSupportedYet, kNever},
    commandEntry{"enable_result_log", switchCommand, kNever},
    commandEntry{"enable_session_track_info", displaySwitch, kNever},
    commandEntry{"enable_sorted_result", notSupportedYet, kNever},
    commandEntry{"enable_warnings", switchCommand, kNever},
    commandEntry{"error", notSupportedYet, kNever},
    commandEntry{"eval", notSupportedYet, kAlways},
    commandEntry{"exec", switchCommand, kNever},
    commandEntry{"execw", switchCommand, kNever},
    commandEntry{"exit", exitCommand, kNever},
    commandEntry{"explain_protocol", displaySwitch, kNever},
    commandEntry{"fixture_dir", notSupportedYet, kNever},
    commandEntry{"hex_file", notSupportedYet, kNever},
    commandEntry{"horizontal_results", displaySwitch, kNever},
    commandEntry{"inc", incDecCommand, kNever},
    commandEntry{"let", letCommand, kServerErrorOnly},
    commandEntry{"list_files", notSupportedYet, kNever},
    commandEntry{"perl", switchCommand, kNever},
    commandEntry{"ping", notSupportedYet, kAlways},
    commandEntry{"python", switchCommand, kNever},
    commandEntry{"query", notSupportedYet, kAlways},
    commandEntry{"real_sleep", sleepCommand, kNever},
    commandEntry{"reap", notSupportedYet, kAlways},
    commandEntry{"remove_file", notSupportedYet, kNever},
    commandEntry{"replace_column", notSupportedYet, kNever},
    commandEntry{"replace_numeric_round", displaySwitch, kNever},
    commandEntry{"replace_regex", displaySwitch, kNever},
    commandEntry{"replace_result", notSupportedYet, kNever},
    commandEntry{"require", notSupportedYet, kNever},
    commandEntry{"reset_connection", notSupportedYet, kAlways},
    commandEntry{"result_format", displaySwitch, kNever},
    commandEntry{"send", notSupportedYet, kOnFailure},
    commandEntry{"send_eval", notSupportedYet, kOnFailure},
    commandEntry{"skip", skipCommand, kNever},
    commandEntry{"sleep", sleepCommand, kNever},
    commandEntry{"sorted_result", notSupportedYet, kNever},
    commandEntry{"source", sourceCommand, kNever},
    commandEntry{"ssh", switchCommand, kNever},
    commandEntry{"system", switchCommand, kNever},
    commandEntry{"temp_dir", notSupportedYet, kNever},
    commandEntry{"vertical_results", displaySwitch, kNever},
    commandEntry{"write_file", notSupportedYet, kNever},
};

constexpr bool byName(const commandEntry& a, const commandEntry& b) { return a.name < b.name; }
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(), byName),
              "the command table must stay sorted by name");

}  // namespace

const commandEntry* findCommand(std::string_view name) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const commandEntry& e, std::string_view n) { return e.name < n; });
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

std::span<const commandEntry> commandTable() { return kCommands; }

}  // namespace vantrel::casescript
