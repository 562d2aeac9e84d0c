// What the session commands (`connect`, `connection`, `disconnect`,
// `dirty_close`; handlers in commands.h) compute besides running: the
// settings of a new connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::casescript {

// The settings `connect` derives from `base` for the given arguments (name
// first, as split and expanded; 2 to 8 of them) and the value of
// "tvmysql_port". With a TCP base (a server that runs already) the local
// socket is that server: a socket argument is then ignored. Script error:
// "unsupported connect option %q".
base::Result<mysql::ConnectionSettings> connectSettings(const mysql::ConnectionSettings& base,
                                                        const std::vector<std::string>& args,
                                                        std::string_view defaultPort);

// The line a refused `connect` writes when the connect log is on:
// "connect(host,user,password,database,port,socket);" with the database the
// attempt used (the base one when none was given), the port argument or
// "tvmysql_port", and the socket argument or the base socket.
std::string failedConnectLine(const mysql::ConnectionSettings& base,
                              const std::vector<std::string>& args, std::string_view defaultPort);

}  // namespace vantrel::casescript
