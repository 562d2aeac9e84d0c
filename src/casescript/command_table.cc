/*
 * Binds each script command name to its handler and to the rule for checking the outcome, in one
 * constant array searched by name. The small adapters ahead of the array give functions with other
 * parameters the common handler signature, passing on just the parts of the interpreter they work
 * on: the log, the pending format, the sort-all switch or the expected errors. One adapter can
 * serve several names, told apart by the call's name or text. A lookup yields a pointer into the
 * array, through which the caller reaches both handler and check.
 */
#include "casescript/command_table.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "casescript/case_file_commands.h"
#include "casescript/display.h"
#include "casescript/interpreter.h"
#include "casescript/result_rewriting.h"
#include "casescript/script_errors.h"
#include "casescript/session_commands.h"
#include "casescript/variables.h"

namespace vantrel::casescript {
namespace {

// The log and abort-on-error switches, and the refused commands that share
// their "unsupported directive" error.
base::Status switchCommand(Interpreter& in, const CommandCall& call) {
  // The whole command text goes on, not just the arguments, because one handler serves many names
  // and the log has to see which one was written.
  return in.log.command(call.text);
}

// Display switches are offered to formatCommand before the table is
// consulted; this entry serves them when they follow query_vertical or
// query_horizontal.
base::Status displaySwitch(Interpreter& in, const CommandCall& call) {
  // Only the status is kept and `handled` is dropped. A name wired to this entry must therefore
  // also be known to formatCommand: an unknown one comes back unhandled with an ok status and
  // would pass as a command that did nothing.
  return formatCommand(in, call.name, call.args).status;
}

// `error`: the expected errors of the next step.
base::Status errorCommand(Interpreter& in, const CommandCall& call) {
  // The list is stored in the interpreter rather than used here, since it applies to a later step;
  // this command's own entry is kNever, so its outcome is not compared with any list.
  VT_ASSIGN(in.expect, expectedErrors(in, call.args));
  return base::ok();
}

// The result-rewriting commands take their arguments as written and expand
// each token once it is cut out.
ExpandVariables expander(const Interpreter& in) {
  // The returned function holds a reference to the interpreter, not a copy, so it sees the
  // variables as they are when a token is expanded and must not outlive `in`. The callers below
  // pass it as a temporary that lives just for the call.
  return [&in](std::string_view text) { return expand(in, text); };
}

base::Status replaceResult(Interpreter& in, const CommandCall& call) {
  return replaceResultCommand(in.format, call.args, expander(in));
}

base::Status replaceColumn(Interpreter& in, const CommandCall& call) {
  return replaceColumnCommand(in.format, call.args, expander(in));
}

base::Status sortedResult(Interpreter& in, const CommandCall&) {
  // Acts on the pending one-shot format, unlike the enable and disable pair below, which changes
  // the separate `sortAll` state.
  sortedResultCommand(in.format);
  return base::ok();
}

base::Status sortAllSwitch(Interpreter& in, const CommandCall& call) {
  // Every name other than enable_sorted_result takes the disabling branch, so a further name wired
  // to this handler needs a test of its own.
  if (call.name == "enable_sorted_result") {
    enableSortedResultCommand(in.sortAll);
  } else {
    disableSortedResultCommand(in.sortAll);
  }
  return base::ok();
}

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
    CommandEntry{"disable_abort_on_error", switchCommand, kNever},
    CommandEntry{"disable_connect_log", connectLogCommand, kNever},
    CommandEntry{"disable_info", displaySwitch, kNever},
    CommandEntry{"disable_metadata", displaySwitch, kNever},
    CommandEntry{"disable_ps_protocol", displaySwitch, kNever},
    CommandEntry{"disable_query_log", switchCommand, kNever},
    CommandEntry{"disable_reconnect", reconnectCommand, kNever},
    CommandEntry{"disable_result_log", switchCommand, kNever},
    CommandEntry{"disable_session_track_info", displaySwitch, kNever},
    CommandEntry{"disable_sorted_result", sortAllSwitch, kNever},
    CommandEntry{"disable_warnings", switchCommand, kNever},
    CommandEntry{"disconnect", disconnectCommand, kNever},
    CommandEntry{"echo", echoCommand, kNever},
    CommandEntry{"enable_abort_on_error", switchCommand, kNever},
    CommandEntry{"enable_connect_log", connectLogCommand, kNever},
    CommandEntry{"enable_info", displaySwitch, kNever},
    CommandEntry{"enable_metadata", displaySwitch, kNever},
    CommandEntry{"enable_ps_protocol", displaySwitch, kNever},
    CommandEntry{"enable_query_log", switchCommand, kNever},
    CommandEntry{"enable_reconnect", reconnectCommand, kNever},
    CommandEntry{"enable_result_log", switchCommand, kNever},
    CommandEntry{"enable_session_track_info", displaySwitch, kNever},
    CommandEntry{"enable_sorted_result", sortAllSwitch, kNever},
    CommandEntry{"enable_warnings", switchCommand, kNever},
    CommandEntry{"error", errorCommand, kNever},
    CommandEntry{"eval", evalCommand, kAlways},
    CommandEntry{"exec", switchCommand, kNever},
    CommandEntry{"execw", switchCommand, kNever},
    CommandEntry{"exit", exitCommand, kNever},
    CommandEntry{"explain_protocol", displaySwitch, kNever},
    CommandEntry{"fixture_dir", fixtureDirCommand, kNever},
    CommandEntry{"hex_file", catFileCommand, kNever},
    CommandEntry{"horizontal_results", displaySwitch, kNever},
    CommandEntry{"inc", incDecCommand, kNever},
    CommandEntry{"let", letCommand, kServerErrorOnly},
    CommandEntry{"list_files", listFilesCommand, kNever},
    CommandEntry{"perl", switchCommand, kNever},
    CommandEntry{"ping", pingCommand, kAlways},
    CommandEntry{"python", switchCommand, kNever},
    CommandEntry{"query", queryCommand, kAlways},
    CommandEntry{"real_sleep", sleepCommand, kNever},
    CommandEntry{"reap", reapCommand, kAlways},
    CommandEntry{"remove_file", removeFileCommand, kNever},
    CommandEntry{"replace_column", replaceColumn, kNever},
    CommandEntry{"replace_numeric_round", displaySwitch, kNever},
    CommandEntry{"replace_regex", displaySwitch, kNever},
    CommandEntry{"replace_result", replaceResult, kNever},
    CommandEntry{"require", requireCommand, kNever},
    CommandEntry{"reset_connection", resetConnectionCommand, kAlways},
    CommandEntry{"result_format", displaySwitch, kNever},
    CommandEntry{"send", sendCommand, kOnFailure},
    CommandEntry{"send_eval", sendCommand, kOnFailure},
    CommandEntry{"skip", skipCommand, kNever},
    CommandEntry{"sleep", sleepCommand, kNever},
    CommandEntry{"sorted_result", sortedResult, kNever},
    CommandEntry{"source", sourceCommand, kNever},
    CommandEntry{"ssh", switchCommand, kNever},
    CommandEntry{"system", switchCommand, kNever},
    CommandEntry{"temp_dir", tempDirCommand, kNever},
    CommandEntry{"vertical_results", displaySwitch, kNever},
    CommandEntry{"write_file", writeFileCommand, kNever},
};

// Compares names byte by byte, the same order the lookup in findCommand uses; the two must stay in
// step or the binary search would miss entries.
constexpr bool byName(const CommandEntry& a, const CommandEntry& b) { return a.name < b.name; }
// Evaluated while compiling, so an entry put in the wrong place stops the build instead of making
// a command unfindable. Names must also be unique: is_sorted accepts equal neighbours, and the
// lookup would reach only the first of them.
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(), byName),
              "the command table must stay sorted by name");

}  // namespace

const CommandEntry* findCommand(std::string_view name) {
  // Finds the first entry whose name is not less than `name`, which need not be a match: "exe"
  // lands on "exec", and the comparison below then turns it into null.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const CommandEntry& e, std::string_view n) { return e.name < n; });
  // The end test has to come first, because a name sorting after "write_file" leaves no entry to
  // read. The match is exact and case-sensitive, hence the need for a lower-cased name.
  if (it == kCommands.end() || it->name != name) return nullptr;
  // Points into the static array, so the entry stays valid for the whole run and nobody has to
  // free it.
  return &*it;
}

// A view of the same static array, not a copy.
std::span<const CommandEntry> commandTable() { return kCommands; }

}  // namespace vantrel::casescript
