#include "casescript/interpreter/command_table.h"

#include <algorithm>
#include <array>

#include "casescript/interpreter/commands.h"

namespace vantrel::casescript {
namespace {

using enum ErrorCheck;

// Sorted by name (checked below) for binary search.
constexpr std::array kCommands = {
    CommandEntry{"cat_file", catFileCommand, kNever},
    CommandEntry{"change_user", changeUserCommand, kAlways},
    CommandEntry{"character_set", characterSetCommand, kNever},
    CommandEntry{"connect", connectCommand, kAlways},
    CommandEntry{"connection", connectionCommand, kNever},
    CommandEntry{"dec", incDecCommand, kNever},
    CommandEntry{"delimiter", delimiterCommand, kNever},
    CommandEntry{"die", dieCommand, kNever},
    CommandEntry{"dirty_close", disconnectCommand, kNever},
    CommandEntry{"disable_abort_on_error", logSwitchCommand, kNever},
    CommandEntry{"disable_connect_log", connectLogCommand, kNever},
    CommandEntry{"disable_cursor_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_info", displaySwitchCommand, kNever},
    CommandEntry{"disable_metadata", displaySwitchCommand, kNever},
    CommandEntry{"disable_prepare_warnings", protocolSwitchCommand, kNever},
    CommandEntry{"disable_ps2_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_ps_protocol", displaySwitchCommand, kNever},
    CommandEntry{"disable_query_log", logSwitchCommand, kNever},
    CommandEntry{"disable_reconnect", reconnectCommand, kNever},
    CommandEntry{"disable_result_log", logSwitchCommand, kNever},
    CommandEntry{"disable_service_connection", protocolSwitchCommand, kNever},
    CommandEntry{"disable_session_track_info", displaySwitchCommand, kNever},
    CommandEntry{"disable_sorted_result", sortAllCommand, kNever},
    CommandEntry{"disable_view_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_warnings", logSwitchCommand, kNever},
    CommandEntry{"disconnect", disconnectCommand, kNever},
    CommandEntry{"echo", echoCommand, kNever},
    CommandEntry{"enable_abort_on_error", logSwitchCommand, kNever},
    CommandEntry{"enable_connect_log", connectLogCommand, kNever},
    CommandEntry{"enable_cursor_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_info", displaySwitchCommand, kNever},
    CommandEntry{"enable_metadata", displaySwitchCommand, kNever},
    CommandEntry{"enable_prepare_warnings", protocolSwitchCommand, kNever},
    CommandEntry{"enable_ps2_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_ps_protocol", displaySwitchCommand, kNever},
    CommandEntry{"enable_query_log", logSwitchCommand, kNever},
    CommandEntry{"enable_reconnect", reconnectCommand, kNever},
    CommandEntry{"enable_result_log", logSwitchCommand, kNever},
    CommandEntry{"enable_service_connection", protocolSwitchCommand, kNever},
    CommandEntry{"enable_session_track_info", displaySwitchCommand, kNever},
    CommandEntry{"enable_sorted_result", sortAllCommand, kNever},
    CommandEntry{"enable_view_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_warnings", logSwitchCommand, kNever},
    CommandEntry{"error", errorCommand, kNever},
    CommandEntry{"eval", evalCommand, kAlways},
    CommandEntry{"evalp", evalCommand, kAlways},
    CommandEntry{"exec", logSwitchCommand, kNever},
    CommandEntry{"execw", logSwitchCommand, kNever},
    CommandEntry{"exit", exitCommand, kNever},
    CommandEntry{"explain_protocol", displaySwitchCommand, kNever},
    CommandEntry{"fixture_dir", fixtureDirCommand, kNever},
    CommandEntry{"hex_file", catFileCommand, kNever},
    CommandEntry{"horizontal_results", displaySwitchCommand, kNever},
    CommandEntry{"inc", incDecCommand, kNever},
    CommandEntry{"let", letCommand, kServerErrorOnly},
    CommandEntry{"list_files", listFilesCommand, kNever},
    CommandEntry{"perl", logSwitchCommand, kNever},
    CommandEntry{"ping", pingCommand, kAlways},
    CommandEntry{"python", logSwitchCommand, kNever},
    CommandEntry{"query", queryCommand, kAlways},
    CommandEntry{"real_sleep", sleepCommand, kNever},
    CommandEntry{"reap", reapCommand, kAlways},
    CommandEntry{"remove_file", removeFileCommand, kNever},
    CommandEntry{"replace_column", replaceColumnCommand, kNever},
    CommandEntry{"replace_numeric_round", displaySwitchCommand, kNever},
    CommandEntry{"replace_regex", displaySwitchCommand, kNever},
    CommandEntry{"replace_result", replaceResultCommand, kNever},
    CommandEntry{"require", requireCommand, kNever},
    CommandEntry{"reset_connection", resetConnectionCommand, kAlways},
    CommandEntry{"result_format", displaySwitchCommand, kNever},
    CommandEntry{"send", sendCommand, kOnFailure},
    CommandEntry{"send_eval", sendCommand, kOnFailure},
    CommandEntry{"send_shutdown", sendShutdownCommand, kNever},
    CommandEntry{"shutdown_server", shutdownServerCommand, kNever},
    CommandEntry{"skip", skipCommand, kNever},
    CommandEntry{"sleep", sleepCommand, kNever},
    CommandEntry{"sorted_result", sortedResultCommand, kNever},
    CommandEntry{"source", sourceCommand, kNever},
    CommandEntry{"ssh", logSwitchCommand, kNever},
    CommandEntry{"system", logSwitchCommand, kNever},
    CommandEntry{"temp_dir", tempDirCommand, kNever},
    CommandEntry{"vertical_results", displaySwitchCommand, kNever},
    CommandEntry{"write_file", writeFileCommand, kNever},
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
