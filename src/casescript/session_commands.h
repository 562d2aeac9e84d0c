// The script commands that open, switch and close sessions: `connect`,
// `connection`, `disconnect` and `dirty_close`. Their handlers sit in the
// command table; the connect-log echo is written by the dispatcher before
// they run.
#pragma once

#include "base/result.h"
#include "casescript/command_table.h"
#include "mysql/settings.h"

namespace vantrel::casescript {

struct Interpreter;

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

// `disconnect NAME` and `dirty_close NAME` (told apart by the call's name):
// removes the session and closes its connection; `dirty_close` cuts the
// stream first, so the server sees the connection drop without COM_QUIT.
// Closing the current session leaves none ("current_connection" becomes
// "-closed_connection-"). A statement sent with `send` and not reaped is
// released first: cancelled, its stream cut, its task waited for. Script
// error: "unknown connection %s".
base::Status disconnectCommand(Interpreter& in, const CommandCall& call);

// The settings `connect` derives from `base` for the given arguments (name
// first, as split and expanded; 2 to 8 of them) and the value of
// "tvmysql_port". Script error: "unsupported connect option %q".
base::Result<mysql::ConnectionSettings> connectSettings(const mysql::ConnectionSettings& base,
                                                        const std::vector<std::string>& args,
                                                        std::string_view defaultPort);

}  // namespace vantrel::casescript
