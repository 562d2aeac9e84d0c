/*
 * Binds each script command name to its handler, its expected-error rule and its step role in one
 * constant array, and finds entries in it by binary search. The array is built at compile time and
 * nothing here changes it, so lookups share no mutable state and need no set-up call. A static
 * assertion ties the array's order to the search, which would otherwise miss names without any
 * error. Callers get pointers or a view into the array itself, and an entry's handler may be null,
 * as it is for the two layout commands.
 */
#include "casescript/interpreter/command_table.h"

#include <algorithm>
#include <array>

#include "casescript/interpreter/commands.h"

namespace vantrel::casescript {
namespace {

using enum ErrorCheck;

// Sorted by name (checked below) for binary search.
constexpr std::array kCommands = {
    CommandEntry{"append_file", appendFileCommand, kNever},
    CommandEntry{"cat_file", catFileCommand<false>, kNever},
    CommandEntry{"change_user", changeUserCommand, kAlways},
    CommandEntry{"character_set", characterSetCommand, kNever},
    CommandEntry{"chmod", chmodCommand, kNever},
    CommandEntry{"connect", connectCommand, kAlways, StepRole::kConnect},
    CommandEntry{"connection", connectionCommand, kNever, StepRole::kSessionSwitch},
    CommandEntry{"copy_file", copyFileCommand, kNever},
    CommandEntry{"copy_files_wildcard", copyFilesWildcardCommand, kNever},
    CommandEntry{"dec", incDecCommand<-1>, kNever},
    CommandEntry{"delimiter", delimiterCommand, kNever},
    CommandEntry{"die", dieCommand, kNever},
    CommandEntry{"diff_files", diffFilesCommand, kNever},
    CommandEntry{"dirty_close", disconnectCommand<true>, kNever, StepRole::kSessionClose},
    CommandEntry{"disable_abort_on_error", logSwitchCommand<OnceSwitch::continueOnError, true>,
                 kNever},
    CommandEntry{"disable_connect_log", connectLogCommand<false>, kNever},
    CommandEntry{"disable_cursor_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_info", displayFlagCommand<&Display::info, false>, kNever},
    CommandEntry{"disable_metadata", displayFlagCommand<&Display::metadata, false>, kNever},
    CommandEntry{"disable_prepare_warnings", protocolSwitchCommand, kNever},
    CommandEntry{"disable_ps2_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_ps_protocol", psProtocolCommand, kNever},
    CommandEntry{"disable_query_log", logSwitchCommand<OnceSwitch::queryLog, false>, kNever},
    CommandEntry{"disable_reconnect", reconnectCommand<false>, kNever},
    CommandEntry{"disable_result_log", logSwitchCommand<OnceSwitch::resultLog, false>, kNever},
    CommandEntry{"disable_service_connection", protocolSwitchCommand, kNever},
    CommandEntry{"disable_session_track_info", displayFlagCommand<&Display::track, false>, kNever},
    CommandEntry{"disable_sorted_result", sortAllCommand<false>, kNever},
    CommandEntry{"disable_view_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"disable_warnings", logSwitchCommand<OnceSwitch::warnings, false>, kNever},
    CommandEntry{"disconnect", disconnectCommand<false>, kNever, StepRole::kSessionClose},
    CommandEntry{"echo", echoCommand, kNever},
    CommandEntry{"enable_abort_on_error", logSwitchCommand<OnceSwitch::continueOnError, false>,
                 kNever},
    CommandEntry{"enable_connect_log", connectLogCommand<true>, kNever},
    CommandEntry{"enable_cursor_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_info", displayFlagCommand<&Display::info, true>, kNever},
    CommandEntry{"enable_metadata", displayFlagCommand<&Display::metadata, true>, kNever},
    CommandEntry{"enable_prepare_warnings", protocolSwitchCommand, kNever},
    CommandEntry{"enable_ps2_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_ps_protocol", psProtocolCommand, kNever},
    CommandEntry{"enable_query_log", logSwitchCommand<OnceSwitch::queryLog, true>, kNever},
    CommandEntry{"enable_reconnect", reconnectCommand<true>, kNever},
    CommandEntry{"enable_result_log", logSwitchCommand<OnceSwitch::resultLog, true>, kNever},
    CommandEntry{"enable_service_connection", protocolSwitchCommand, kNever},
    CommandEntry{"enable_session_track_info", displayFlagCommand<&Display::track, true>, kNever},
    CommandEntry{"enable_sorted_result", sortAllCommand<true>, kNever},
    CommandEntry{"enable_view_protocol", protocolSwitchCommand, kNever},
    CommandEntry{"enable_warnings", logSwitchCommand<OnceSwitch::warnings, true>, kNever},
    CommandEntry{"error", errorCommand, kNever},
    CommandEntry{"eval", evalCommand, kAlways},
    CommandEntry{"evalp", evalpCommand, kAlways},
    CommandEntry{"exec", execCommand, kNever},
    CommandEntry{"execw", execCommand, kNever},
    CommandEntry{"exit", exitCommand, kNever},
    CommandEntry{"explain_protocol", explainProtocolCommand, kNever},
    CommandEntry{"file_exists", fileExistsCommand, kNever},
    CommandEntry{"fixture_dir", fixtureDirCommand, kNever},
    CommandEntry{"hex_file", catFileCommand<true>, kNever},
    CommandEntry{"horizontal_results", displayFlagCommand<&Display::vertical, false, false>,
                 kNever},
    CommandEntry{"inc", incDecCommand<1>, kNever},
    CommandEntry{"let", letCommand, kServerErrorOnly},
    CommandEntry{"list_files", listFilesCommand, kNever},
    CommandEntry{"list_files_append_file", listFilesToFileCommand<true>, kNever},
    CommandEntry{"list_files_write_file", listFilesToFileCommand<false>, kNever},
    CommandEntry{"mkdir", mkdirCommand, kNever},
    CommandEntry{"move_file", moveFileCommand, kNever},
    CommandEntry{"perl", perlCommand, kNever},
    CommandEntry{"ping", pingCommand, kAlways},
    CommandEntry{"python", unsupportedCommand, kNever},
    CommandEntry{"query", queryCommand, kAlways},
    CommandEntry{"query_horizontal", nullptr, kNever, StepRole::kHorizontalLayout},
    CommandEntry{"query_vertical", nullptr, kNever, StepRole::kVerticalLayout},
    CommandEntry{"real_sleep", sleepCommand, kNever},
    CommandEntry{"reap", reapCommand, kAlways},
    CommandEntry{"remove_file", removeFileCommand, kNever},
    CommandEntry{"remove_files_wildcard", removeFilesWildcardCommand, kNever},
    CommandEntry{"replace_column", replaceColumnCommand, kNever},
    CommandEntry{"replace_numeric_round", replaceNumericRoundCommand, kNever},
    CommandEntry{"replace_regex", replaceRegexCommand, kNever},
    CommandEntry{"replace_result", replaceResultCommand, kNever},
    CommandEntry{"require", requireCommand, kNever},
    CommandEntry{"reset_connection", resetConnectionCommand, kAlways},
    CommandEntry{"result_format", resultFormatCommand, kNever},
    CommandEntry{"rmdir", rmdirCommand, kNever},
    CommandEntry{"save_master_pos", saveMasterPosCommand, kAlways},
    CommandEntry{"send", sendCommand, kOnFailure},
    CommandEntry{"send_eval", sendEvalCommand, kOnFailure},
    CommandEntry{"send_shutdown", sendShutdownCommand, kNever},
    CommandEntry{"shutdown_server", shutdownServerCommand, kNever},
    CommandEntry{"skip", skipCommand, kNever},
    CommandEntry{"sleep", sleepCommand, kNever},
    CommandEntry{"sorted_result", sortedResultCommand, kNever},
    CommandEntry{"source", sourceCommand, kNever},
    CommandEntry{"ssh", unsupportedCommand, kNever},
    CommandEntry{"sync_slave_with_master", syncSlaveWithMasterCommand, kAlways},
    CommandEntry{"sync_with_master", syncWithMasterCommand, kAlways},
    CommandEntry{"system", systemCommand, kNever},
    CommandEntry{"temp_dir", tempDirCommand, kNever},
    CommandEntry{"vertical_results", displayFlagCommand<&Display::vertical, true, false>, kNever},
    CommandEntry{"wait_for_slave_to_stop", waitForSlaveToStopCommand, kAlways},
    CommandEntry{"write_file", writeFileCommand, kNever},
    CommandEntry{"write_line", writeLineCommand, kNever},
};

// Compares names byte by byte, as string_view does, and ignores the other fields. In ASCII a digit
// sorts before "_" and "_" before the lower-case letters, so "disable_ps2_protocol" has to stand
// before "disable_ps_protocol", and a name comes before its own extensions: "send", then
// "send_eval". It is constexpr so that the assertion below can call it, and it must give the same
// order as the lambda in findCommand.
constexpr bool byName(const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; }
// An entry put in the wrong place stops the build here instead of making some lookups fail at run
// time. Equal neighbours still count as sorted, so a name entered twice passes this check; the
// search then returns the first of the two and the second is never found.
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(), byName),
              "the command table must stay sorted by name");

}  // namespace

// Takes the name exactly as stored, in lower case: "ECHO" sorts before every entry, stops at
// "append_file" and gives null. Null is an ordinary answer rather than an error, since it is how
// the caller learns that a text is not a table command. A found entry may still have a null
// handler, so its role has to be looked at before the handler is called.
const CommandEntry* findCommand(std::string_view name) {
  // Finds the first entry whose name is not less than the one asked for, which is the match if
  // there is one and otherwise the place where it would stand. The lambda takes the entry first
  // and the plain name second, the order in which lower_bound passes them, so no dummy entry is
  // needed for the search.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The end test must come first, because a name after "write_line" yields the end iterator, which
  // may not be dereferenced. The name test rejects near misses: "select" lands on "send", the next
  // entry in order, and gives null.
  if (it == kCommands.end() || it->name != name) return nullptr;
  // Points into the static array, so the caller can keep the pointer for the whole run and must
  // not free it.
  return &*it;
}

// Gives a view of the array without copying it, in the order the search relies on; the view stays
// valid for the whole run. The entries include those with a null handler, so code that walks them
// has to allow for that.
std::span<const CommandEntry> commandTable() { return kCommands; }

}  // namespace vantrel::casescript
