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
base::Status switchCommand(Interpreter& in, const CommandCall& call) {
  return in.log.command(call.text);
}

// Display switches are offered to formatCommand before the table is
// consulted; this entry serves them when they follow query_vertical or
// query_horizontal.
base::Status displaySwitch(Interpreter& in, const CommandCall& call) {
  return formatCommand(in, call.name, call.args).status;
}

// Commands whose meaning is built in later work (sessions, statements,
// expected errors, result rewriting, the file sandbox). Each such entry is
// replaced by its real handler when that work lands; until then the command
// fails plainly instead of pretending to run.
base::Status notSupportedYet(Interpreter&, const CommandCall& call) {
  return scriptErrorf("command {} is not supported yet", base::quote(call.name));
}

using enum ErrorCheck;

// Sorted by name (checked below) for binary search.
constexpr std::array kCommands = {
    CommandEntry{"cat_file", notSupportedYet, kNever},
    CommandEntry{"change_user", notSupportedYet, kAlways},
    CommandEntry{"character_set", characterSetCommand, kNever},
    CommandEntry{"connect", connectCommand, kAlways},
    CommandEntry{"connection", connectionCommand, kNever},
    CommandEntry{"dec", incDecCommand, kNever},
    CommandEntry{"delimiter", delimiterCommand, kNever},
    CommandEntry{"die", dieCommand, kNever},
    CommandEntry{"dirty_close", disconnectCommand, kNever},
    CommandEntry{"disable_abort_on_error", switchCommand, kNever},
    CommandEntry{"disable_connect_log", connectLogCommand, kNever},
    CommandEntry{"disable_info", displaySwitch, kNever},
    CommandEntry{"disable_metadata", displaySwitch, kNever},
    CommandEntry{"disable_ps_protocol", displaySwitch, kNever},
    CommandEntry{"disable_query_log", switchCommand, kNever},
    CommandEntry{"disable_reconnect", notSupportedYet, kNever},
    CommandEntry{"disable_result_log", switchCommand, kNever},
    CommandEntry{"disable_session_track_info", displaySwitch, kNever},
    CommandEntry{"disable_sorted_result", notSupportedYet, kNever},
    CommandEntry{"disable_warnings", switchCommand, kNever},
    CommandEntry{"disconnect", disconnectCommand, kNever},
    CommandEntry{"echo", echoCommand, kNever},
    CommandEntry{"enable_abort_on_error", switchCommand, kNever},
    CommandEntry{"enable_connect_log", connectLogCommand, kNever},
    CommandEntry{"enable_info", displaySwitch, kNever},
    CommandEntry{"enable_metadata", displaySwitch, kNever},
    CommandEntry{"enable_ps_protocol", displaySwitch, kNever},
    CommandEntry{"enable_query_log", switchCommand, kNever},
    CommandEntry{"enable_reconnect", notSupportedYet, kNever},
    CommandEntry{"enable_result_log", switchCommand, kNever},
    CommandEntry{"enable_session_track_info", displaySwitch, kNever},
    CommandEntry{"enable_sorted_result", notSupportedYet, kNever},
    CommandEntry{"enable_warnings", switchCommand, kNever},
    CommandEntry{"error", notSupportedYet, kNever},
    CommandEntry{"eval", notSupportedYet, kAlways},
    CommandEntry{"exec", switchCommand, kNever},
    CommandEntry{"execw", switchCommand, kNever},
    CommandEntry{"exit", exitCommand, kNever},
    CommandEntry{"explain_protocol", displaySwitch, kNever},
    CommandEntry{"fixture_dir", notSupportedYet, kNever},
    CommandEntry{"hex_file", notSupportedYet, kNever},
    CommandEntry{"horizontal_results", displaySwitch, kNever},
    CommandEntry{"inc", incDecCommand, kNever},
    CommandEntry{"let", letCommand, kServerErrorOnly},
    CommandEntry{"list_files", notSupportedYet, kNever},
    CommandEntry{"perl", switchCommand, kNever},
    CommandEntry{"ping", notSupportedYet, kAlways},
    CommandEntry{"python", switchCommand, kNever},
    CommandEntry{"query", notSupportedYet, kAlways},
    CommandEntry{"real_sleep", sleepCommand, kNever},
    CommandEntry{"reap", notSupportedYet, kAlways},
    CommandEntry{"remove_file", notSupportedYet, kNever},
    CommandEntry{"replace_column", notSupportedYet, kNever},
    CommandEntry{"replace_numeric_round", displaySwitch, kNever},
    CommandEntry{"replace_regex", displaySwitch, kNever},
    CommandEntry{"replace_result", notSupportedYet, kNever},
    CommandEntry{"require", notSupportedYet, kNever},
    CommandEntry{"reset_connection", notSupportedYet, kAlways},
    CommandEntry{"result_format", displaySwitch, kNever},
    CommandEntry{"send", notSupportedYet, kOnFailure},
    CommandEntry{"send_eval", notSupportedYet, kOnFailure},
    CommandEntry{"skip", skipCommand, kNever},
    CommandEntry{"sleep", sleepCommand, kNever},
    CommandEntry{"sorted_result", notSupportedYet, kNever},
    CommandEntry{"source", sourceCommand, kNever},
    CommandEntry{"ssh", switchCommand, kNever},
    CommandEntry{"system", switchCommand, kNever},
    CommandEntry{"temp_dir", notSupportedYet, kNever},
    CommandEntry{"vertical_results", displaySwitch, kNever},
    CommandEntry{"write_file", notSupportedYet, kNever},
};

constexpr bool byName(const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; }
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(), byName),
              "the command table must stay sorted by name");

}  // namespace

const CommandEntry* findCommand(std::string_view name) {
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  if (it == kCommands.end() || it->name != name) return nullptr;
  return &*it;
}

std::span<const CommandEntry> commandTable() { return kCommands; }

}  // namespace vantrel::casescript
