// The command table: every command name a script can use, with its handler
// and whether its outcome is compared with the expected errors.
//
// `step` (interpreter.h) looks every item's command name up here. A
// delimited text whose name is not in the table is an SQL statement; a
// line-form one is an unsupported directive. Commands that share a handler
// are told apart by the handler's template arguments or the entry's role,
// never by name: this table is the one place that knows the names. `if`, `while`, `{`, `}` and the
// line form of `disable_parsing` never reach the table: the block loop
// handles them (a delimited `disable_parsing` is SQL).
//
// Every handler has the same signature and is declared in commands.h, so a
// command is wired by changing its one entry in command_table.cc.
#pragma once

#include <span>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "casescript/interpreter/expected_errors.h"
#include "casescript/script/reader.h"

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

// What `step` does around a command besides running its handler.
enum class StepRole {
  kPlain,
  // connect: echoed by the connect log as written.
  kConnect,
  // connection: arguments expanded; echoed as "connection NAME".
  kSessionSwitch,
  // disconnect and dirty_close: arguments expanded; echoed as "disconnect
  // NAME".
  kSessionClose,
  // query_vertical and query_horizontal: no handler; their arguments run as
  // a delimited item (a statement or a command) in the vertical or
  // horizontal layout, which comes back after that step.
  kVerticalLayout,
  kHorizontalLayout,
};

struct CommandEntry {
  std::string_view name;
  CommandHandler handler;  // null for the layout roles
  ErrorCheck check;
  StepRole role = StepRole::kPlain;
};

// The entry for a lower-cased command name, or null.
const CommandEntry* findCommand(std::string_view name);

// All entries, sorted by name.
std::span<const CommandEntry> commandTable();

}  // namespace vantrel::casescript
