// The command table: every command name a script can use, with its handler
// and whether its outcome is compared with the expected errors.
//
// `step` (interpreter.h) looks every item's command name up here. A
// delimited text whose name is not in the table is an SQL statement; a
// line-form one is an unsupported directive. `if`, `while`, `{`, `}` and the
// line form of `disable_parsing` never reach the table: the block loop
// handles them (a delimited `disable_parsing` is SQL).
//
// Every handler has the same signature, so a command is wired by changing its
// one entry in command_table.cc.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "casescript/expected_errors.h"
#include "casescript/reader.h"

namespace vantrel::casescript {

struct Interpreter;

// When a command's outcome goes to the expected-error check.
enum class ErrorCheck {
  kAlways,           // success and failure alike
  kOnFailure,        // only when the handler failed
  kServerErrorOnly,  // only when the handler failed with a server error
  kNever,
};

// What a handler gets for one command.
struct CommandCall {
  const base::Context& ctx;
  std::string_view name;      // the lower-cased command name
  std::string_view args;      // its arguments as split (expanded for connection,
                              // disconnect and dirty_close)
  std::string_view text;      // the whole command text, name included
  const ScriptItem& item;     // the item, for `write_file`'s body and the line
  int depth;                  // nesting depth of the running file (`source`)
  const ErrorList& expected;  // the expected errors this step took
};

using CommandHandler = base::Status (*)(Interpreter& in, const CommandCall& call);

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;
  ErrorCheck check;
};

// The entry for a lower-cased command name, or null.
const CommandEntry* findCommand(std::string_view name);

// All entries, sorted by name.
std::span<const CommandEntry> commandTable();

// Handlers defined with the language commands (language_commands.cc).
base::Status letCommand(Interpreter& in, const CommandCall& call);
base::Status incDecCommand(Interpreter& in, const CommandCall& call);
base::Status echoCommand(Interpreter& in, const CommandCall& call);
base::Status sleepCommand(Interpreter& in, const CommandCall& call);
base::Status sourceCommand(Interpreter& in, const CommandCall& call);
base::Status delimiterCommand(Interpreter& in, const CommandCall& call);
base::Status exitCommand(Interpreter& in, const CommandCall& call);
base::Status skipCommand(Interpreter& in, const CommandCall& call);
base::Status dieCommand(Interpreter& in, const CommandCall& call);
base::Status characterSetCommand(Interpreter& in, const CommandCall& call);
base::Status connectLogCommand(Interpreter& in, const CommandCall& call);

// Handlers defined with statement execution (statement_commands.cc).
base::Status queryCommand(Interpreter& in, const CommandCall& call);
base::Status evalCommand(Interpreter& in, const CommandCall& call);
// send and send_eval, with or without a statement. Script error: "already
// waiting for SQL after send" for a second bare send.
base::Status sendCommand(Interpreter& in, const CommandCall& call);
base::Status reapCommand(Interpreter& in, const CommandCall& call);
// ping on the current session. Script error "no active connection"; a
// session whose background statement is not reaped yet is refused with
// ServerError 2014 "Commands out of sync; you can't run this command now"
// without touching the wire.
base::Status pingCommand(Interpreter& in, const CommandCall& call);
// enable_reconnect and disable_reconnect. Script error: "no active connection".
base::Status reconnectCommand(Interpreter& in, const CommandCall& call);
// change_user [user[,password[,database]]]. Script errors: "change_user
// requires an idle connection", "change_user expects user,password,database".
base::Status changeUserCommand(Interpreter& in, const CommandCall& call);
// reset_connection. Script error: "reset_connection requires an idle
// connection".
base::Status resetConnectionCommand(Interpreter& in, const CommandCall& call);

}  // namespace vantrel::casescript
