// The client-tool variables of a case: $MYSQL, $MYSQL_DUMP, ... naming the
// server's own client programs with the options that connect them to the
// case's instance and nowhere else.
//
// The server's adapter names its tools in the file `client-tools` of the
// instance directory ("name=path" lines; see tools/dovrix-mariadb/README.md).
// The connection options go into an option file beside it, `client.cnf`
// (mode 0600, so a password in it is not shown on command lines), which every
// variable passes first as --defaults-file: the tools then read no option
// file of the user's. A tool the adapter does not name has no variable; a
// shell step that uses one is skipped with a reason (shell_commands.cc).
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

// Where the instance's tools and its connection lie.
struct ClientEndpoint {
  std::string socket;  // the instance's Unix socket; empty or too long: TCP only
  std::string port;    // its TCP port on 127.0.0.1
  std::string user;
  std::string password;
  std::string testRoot;  // for $MYSQL_TEST's `source` paths
  // The TCP ports of servers 1, 2, ... of a group, each given its own
  // [client.N] group (read by a tool run with --defaults-group-suffix=.N);
  // empty on one server.
  std::vector<std::string> groupPorts;
};

// The tools named in `<instanceDir>/client-tools`, by name. A missing file
// names none; lines that are not "name=/absolute/path" are ignored.
std::map<std::string, std::string> readClientTools(const std::string& instanceDir);

// The text of the option file that connects the tools to `endpoint`.
std::string clientOptionText(const ClientEndpoint& endpoint);

// The variables (name, value) for `tools`, each client passing
// --defaults-file=`optionFile` first; values are quoted for the shell where
// a path needs it.
std::vector<std::pair<std::string, std::string>> clientToolVariables(
    const std::map<std::string, std::string>& tools, const std::string& optionFile);

// `$MYSQL_TEST`: this program's one-script mode (script_mode.h) on the
// endpoint's TCP port, reading the script from standard input; none (empty)
// when the case connections need a password, which it would have to show.
std::string scriptModeCommand(const std::string& self, const ClientEndpoint& endpoint);

// Reads the instance's tools, writes its option file `<instanceDir>/client.cnf`
// and returns the variables, $MYSQL_TEST included. Errors: the write error of
// the option file.
base::Result<std::vector<std::pair<std::string, std::string>>> instanceToolVariables(
    const std::string& instanceDir, const ClientEndpoint& endpoint);

// `text` as one word for /bin/sh, which runs the tool variables: itself when
// it holds only characters the shell takes literally, otherwise in single
// quotes, bytes kept as they are. (shellWord, for lines shown to a person,
// escapes control bytes in bash's $'...' form, which /bin/sh lacks.)
std::string literalShellWord(const std::string& text);

}  // namespace vantrel::driver
