// The handlers of the command table, one per command (or family of commands
// that share their arguments), each defined in the file of its concern. A
// handler gets the running interpreter and the command as the dispatcher
// split it; see command_table.h for how its outcome meets the expected errors.
#pragma once

#include "base/result.h"
#include "casescript/interpreter/command_table.h"
#include "casescript/results/display.h"
#include "casescript/script/log_switches.h"

namespace vantrel::casescript {

struct Interpreter;

// --- The language (language_commands.cc).

// Handlers defined with the language commands (language_commands.cc).
base::Status letCommand(Interpreter& in, const CommandCall& call);

// inc $VAR and dec $VAR: adds `step` (1 or -1) to the script variable's
// integer value. Script errors: "expected a variable: %q", the value's parse
// error, "%s %s: value out of range".
base::Status stepVariable(Interpreter& in, const CommandCall& call, int step);
template <int kStep>
base::Status incDecCommand(Interpreter& in, const CommandCall& call) {
  return stepVariable(in, call, kStep);
}

base::Status echoCommand(Interpreter& in, const CommandCall& call);

base::Status sleepCommand(Interpreter& in, const CommandCall& call);

base::Status sourceCommand(Interpreter& in, const CommandCall& call);

base::Status delimiterCommand(Interpreter& in, const CommandCall& call);

base::Status exitCommand(Interpreter& in, const CommandCall& call);

base::Status skipCommand(Interpreter& in, const CommandCall& call);

base::Status dieCommand(Interpreter& in, const CommandCall& call);

base::Status characterSetCommand(Interpreter& in, const CommandCall& call);

// enable_connect_log and disable_connect_log.
base::Status setConnectLog(Interpreter& in, bool on);
template <bool kOn>
base::Status connectLogCommand(Interpreter& in, const CommandCall&) {
  return setConnectLog(in, kOn);
}

// The log and abort-on-error switches (enable_/disable_ query_log,
// result_log, warnings, abort_on_error): `kWhich` becomes `kValue`, with the
// argument "ONCE" for the next compared step only (LogSwitches::set).
base::Status setLogSwitch(Interpreter& in, const CommandCall& call, OnceSwitch which, bool value);
template <OnceSwitch kWhich, bool kValue>
base::Status logSwitchCommand(Interpreter& in, const CommandCall& call) {
  return setLogSwitch(in, call, kWhich, kValue);
}

// The refused commands (python, ssh). Script
// error: "unsupported directive: %s".
base::Status unsupportedCommand(Interpreter& in, const CommandCall& call);

// `error`: the expected errors of the next step.
base::Status errorCommand(Interpreter& in, const CommandCall& call);

// --- Protocol-mode switches (protocol_switches.cc).

// enable_/disable_ view_protocol, cursor_protocol, ps2_protocol,
// service_connection and prepare_warnings: accepted with no argument or
// "ONCE" (a "#" comment may follow) and change nothing, as statements always
// use the text protocol. Script error: "unsupported %s argument %q".
base::Status protocolSwitchCommand(Interpreter& in, const CommandCall& call);

// --- Display switches and the one-shot result format (display_switches.cc).

// The display flags: enable_/disable_ info, metadata and
// session_track_info (which take "ONCE" where the suite's results do,
// Display::switchesTakeOnce), vertical_results and horizontal_results (which
// never do). Any other argument is ignored.
base::Status setDisplayFlag(Interpreter& in, const CommandCall& call, bool Display::*field,
                            bool value, bool takesOnce);
template <bool Display::*kField, bool kValue, bool kTakesOnce = true>
base::Status displayFlagCommand(Interpreter& in, const CommandCall& call) {
  return setDisplayFlag(in, call, kField, kValue, kTakesOnce);
}

// result_format (1 to 4) and explain_protocol (0 to 3): the value is stored
// and "<name>: <value>" written to the output. Script error: "invalid %s
// %q" for anything but an integer in range.
base::Status resultFormatCommand(Interpreter& in, const CommandCall& call);
base::Status explainProtocolCommand(Interpreter& in, const CommandCall& call);

// replace_numeric_round (0 to 16 digits) for the next statement. Script
// error: "invalid numeric precision %q".
base::Status replaceNumericRoundCommand(Interpreter& in, const CommandCall& call);

// replace_regex: the substitutions of the next statement (an argument made
// of one variable reference is expanded). Its errors leave the pending
// substitutions as they were.
base::Status replaceRegexCommand(Interpreter& in, const CommandCall& call);

// enable_ps_protocol and disable_ps_protocol: accepted so that scripts
// written for the prepared-statement protocol run; statements always use
// the text protocol.
base::Status psProtocolCommand(Interpreter& in, const CommandCall& call);

// replace_result and replace_column: their arguments as written, each token
// expanded once it is cut out.
base::Status replaceResultCommand(Interpreter& in, const CommandCall& call);
base::Status replaceColumnCommand(Interpreter& in, const CommandCall& call);

// sorted_result (the next statement) and enable_/disable_sorted_result
// (every later statement but EXPLAIN).
base::Status sortedResultCommand(Interpreter& in, const CommandCall& call);
base::Status setSortAll(Interpreter& in, bool on);
template <bool kOn>
base::Status sortAllCommand(Interpreter& in, const CommandCall&) {
  return setSortAll(in, kOn);
}

// --- Statements (statement_commands.cc).

// Handlers defined with statement execution (statement_commands.cc).
base::Status queryCommand(Interpreter& in, const CommandCall& call);

// eval runs its text expanded and shows it so; evalp shows it as written.
base::Status evalCommand(Interpreter& in, const CommandCall& call);
base::Status evalpCommand(Interpreter& in, const CommandCall& call);

// send and send_eval (which expands the statement first), with or without a
// statement. Script error: "already waiting for SQL after send" for a
// second bare send.
base::Status sendCommand(Interpreter& in, const CommandCall& call);
base::Status sendEvalCommand(Interpreter& in, const CommandCall& call);

base::Status reapCommand(Interpreter& in, const CommandCall& call);

// ping on the current session. Script error "no active connection"; a
// session whose background statement is not reaped yet is refused with
// ServerError 2014 "Commands out of sync; you can't run this command now"
// without touching the wire.
base::Status pingCommand(Interpreter& in, const CommandCall& call);

// enable_reconnect and disable_reconnect. Script error: "no active connection".
base::Status setReconnect(Interpreter& in, bool on);
template <bool kOn>
base::Status reconnectCommand(Interpreter& in, const CommandCall&) {
  return setReconnect(in, kOn);
}

// --- Stopping the server (server_commands.cc).

// shutdown_server [seconds]: stops the case's server, cleanly within the
// seconds given (60 when none; 0 kills it at once). send_shutdown asks for a
// clean shutdown without waiting. Script errors: "%s: this run cannot stop its
// server" when the run hands the case no server control, "invalid
// shutdown_server timeout %q".
base::Status shutdownServerCommand(Interpreter& in, const CommandCall& call);

// --- Replication between the servers of a group (replication_commands.cc).

// save_master_pos: the current server's binary-log position, from SHOW
// MASTER STATUS. Error: "save_master_pos: SHOW MASTER STATUS returned no
// position (is the binary log on?)".
base::Status saveMasterPosCommand(Interpreter& in, const CommandCall& call);

// sync_with_master [OFFSET[,'CONNECTION NAME']]: waits on the current
// server until its replica has applied the saved position plus OFFSET (of
// the named master connection), within the case's deadline. Errors:
// "sync_with_master: no position saved (save_master_pos first)", "invalid
// sync_with_master offset %q", "sync_with_master: the replica did not reach
// %s:%d (MASTER_POS_WAIT returned %s)".
base::Status syncWithMasterCommand(Interpreter& in, const CommandCall& call);

// sync_slave_with_master [CONNECTION]: save_master_pos on the current
// session, then `connection CONNECTION` (default "slave", echoed by the
// connect log) and sync_with_master.
base::Status syncSlaveWithMasterCommand(Interpreter& in, const CommandCall& call);

// wait_for_slave_to_stop: polls the current server until its replica
// threads are stopped (Slave_running OFF), within the case's deadline.
base::Status waitForSlaveToStopCommand(Interpreter& in, const CommandCall& call);
base::Status sendShutdownCommand(Interpreter& in, const CommandCall& call);

// The wait of `shutdown_server`'s (expanded) argument.
base::Result<base::Duration> shutdownGrace(std::string_view text);

// change_user [user[,password[,database]]]. Script errors: "change_user
// requires an idle connection", "change_user expects user,password,database".
base::Status changeUserCommand(Interpreter& in, const CommandCall& call);

// reset_connection. Script error: "reset_connection requires an idle
// connection".
base::Status resetConnectionCommand(Interpreter& in, const CommandCall& call);

// --- Sessions (session_commands.cc).

// `connect (name,host,user,password,database,port,socket,options)`: opens a
// session from the interpreter's base settings and makes it current (the
// variable "current_connection" is left alone). Script errors: "expected
// connect (name,host,user,password,database,port)", "unsupported connect
// argument count %d", "invalid or duplicate connection %q", "unsupported
// connect option %q". A failure to connect is returned unchanged, so an
// expected error can match it; the current session then stays.
base::Status connectCommand(Interpreter& in, const CommandCall& call);

// `connection NAME`: makes the named session current and sets
// "current_connection". Script error: "unknown connection %s".
base::Status connectionCommand(Interpreter& in, const CommandCall& call);

// `disconnect NAME` and `dirty_close NAME` (`cut` set): removes the session
// and closes its connection; `dirty_close` cuts the stream first, so the
// server sees the connection drop without COM_QUIT. Closing the current
// session leaves none ("current_connection" becomes "-closed_connection-").
// A statement sent with `send` and not reaped is released first: cancelled,
// its stream cut, its task waited for. Script error: "unknown connection %s".
base::Status closeSession(Interpreter& in, const CommandCall& call, bool cut);
template <bool kCut>
base::Status disconnectCommand(Interpreter& in, const CommandCall& call) {
  return closeSession(in, call, kCut);
}

// --- The case's files (case_file_commands.cc).

// write_file NAME [TERMINATOR]: creates the sandbox's writable copy of NAME
// (exclusively, mode 0644 inside the private case directory) holding the item's body. Errors:
// script errors "invalid %s arguments %q" and "%s requires a filename"; "read-only fixture %q"; the
// open, write and close errors of the file (an existing file included).
base::Status writeFileCommand(Interpreter& in, const CommandCall& call);

// cat_file NAME writes the file with CR LF turned into LF; hex_file NAME
// (`hex` set) writes it as lower-case hex and a line end. A failed read goes
// to the expected-error rule; a failed output write is returned.
base::Status showFile(Interpreter& in, const CommandCall& call, bool hex);
template <bool kHex>
base::Status catFileCommand(Interpreter& in, const CommandCall& call) {
  return showFile(in, call, kHex);
}

// remove_file NAME removes the sandbox's writable copy of NAME; a file inside
// the case directory that the script names directly (one the server wrote
// there) is removed in place. A fixture is never touched. The removal's
// outcome goes to the expected-error rule; "read-only fixture %q" is
// returned directly.
base::Status removeFileCommand(Interpreter& in, const CommandCall& call);

// require NAME: the next SQL statement becomes the required query, whose
// output must equal the readable file NAME (see requiredQuery).
base::Status requireCommand(Interpreter& in, const CommandCall& call);

// fixture_dir LOGICAL DIRECTORY: reads below LOGICAL come from DIRECTORY,
// writes below it are refused. Errors: script errors "%s requires a
// directory", "fixture_dir requires a logical name and fixture directory";
// the stat error of the directory; "%q is not a directory".
base::Status fixtureDirCommand(Interpreter& in, const CommandCall& call);

// temp_dir NAME: maps NAME onto a new, empty, writable directory
// "dirs/NAME" inside the case directory (emptied if it exists). Errors:
// script errors "%s requires a directory", "temp_dir requires one logical
// name", "temp_dir requires a single directory name"; removal and creation
// errors.
base::Status tempDirCommand(Interpreter& in, const CommandCall& call);

// list_files PATH [contents|sorted_contents|md5], or list_files DIRECTORY
// PATTERN: the names of the directory's entries that match the shell
// pattern. Errors: script errors "%s requires a directory", "invalid
// list_files arguments", a pattern holding "/"; those of listFiles.
base::Status listFilesCommand(Interpreter& in, const CommandCall& call);

// --- Changing files and directories (file_tool_commands.cc).
//
// Arguments are split at white space, a quoted field (', " or `) keeping its
// spaces, and each field is expanded. What the operating system says goes to
// the file commands' expected-error rule (fileOutcome in
// case_file_commands.h); script errors ("invalid %s arguments %q", "%s
// requires a filename", a bad pattern or mode) and the sandbox's refusals
// ("read-only fixture %q", "%q leads outside the case's files") are returned
// directly.

// write_line TEXT FILE: appends TEXT and a line end to FILE (created when
// missing).
base::Status writeLineCommand(Interpreter& in, const CommandCall& call);

// append_file FILE [TERMINATOR]: appends the item's body to FILE (created
// when missing).
base::Status appendFileCommand(Interpreter& in, const CommandCall& call);

// copy_file FROM TO: copies the readable FROM to the new file TO (an
// existing TO is a failure), keeping FROM's permission bits.
base::Status copyFileCommand(Interpreter& in, const CommandCall& call);

// move_file FROM TO: renames the case's file FROM to TO, replacing TO.
base::Status moveFileCommand(Interpreter& in, const CommandCall& call);

// file_exists FILE: fails when FILE does not exist.
base::Status fileExistsCommand(Interpreter& in, const CommandCall& call);

// diff_files A B: fails when the two files' bytes differ ("%q and %q
// differ from line %d") or one cannot be read.
base::Status diffFilesCommand(Interpreter& in, const CommandCall& call);

// chmod MODE FILE: sets FILE's permission bits to the octal MODE (at most
// 0777); a symbolic link is refused.
base::Status chmodCommand(Interpreter& in, const CommandCall& call);

// mkdir DIR: creates DIR (its parent must exist; an existing DIR is a
// failure). Outside the server's open directories and temporary mappings,
// DIR becomes a directory of the case's own (CaseSandbox::writableDir).
base::Status mkdirCommand(Interpreter& in, const CommandCall& call);

// rmdir DIR: removes the directory DIR with everything in it. The server's
// open directories themselves are refused.
base::Status rmdirCommand(Interpreter& in, const CommandCall& call);

// remove_files_wildcard DIR [PATTERN]: removes DIR's entries, other than
// directories, whose names match PATTERN ("*" when absent).
base::Status removeFilesWildcardCommand(Interpreter& in, const CommandCall& call);

// copy_files_wildcard FROM TO [PATTERN]: copies the regular files of FROM
// whose names match PATTERN into the directory TO (existing files there are
// a failure).
base::Status copyFilesWildcardCommand(Interpreter& in, const CommandCall& call);

// list_files_write_file FILE DIR [PATTERN] and list_files_append_file
// (`append` set): the names of DIR's entries that match PATTERN, one a line,
// written over FILE or appended to it.
base::Status listFilesToFile(Interpreter& in, const CommandCall& call, bool append);
template <bool kAppend>
base::Status listFilesToFileCommand(Interpreter& in, const CommandCall& call) {
  return listFilesToFile(in, call, kAppend);
}

// --- Shell and perl steps (shell_commands.cc).

// exec COMMAND (and execw): runs the expanded COMMAND with /bin/sh in the
// case directory; its standard output goes to the result through the pending
// replacements (not when the result log is off). system COMMAND: the same,
// its output into the step log. The exit status is matched against the
// expected errors ("--error 1"); an unexpected non-zero status fails the step
// ("%s %q: exit status %d") unless abort-on-error is off. Script error: "%s
// requires a command".
base::Status execCommand(Interpreter& in, const CommandCall& call);
base::Status systemCommand(Interpreter& in, const CommandCall& call);

// perl [TERMINATOR]: runs the item's body (read up to the terminator line)
// with the system perl, as exec runs a command. Script error: "perl: program
// not found".
base::Status perlCommand(Interpreter& in, const CommandCall& call);

}  // namespace vantrel::casescript
