/*
 * Checks how a worker's server is handed to the client programs a case may run: the text of the
 * option file, the variables holding the tool commands, the quoting of their words, and the
 * command line for script mode. The expectations are exact strings, so a change in line order,
 * quoting or flag order fails here. The connection is a positional aggregate: socket path, port,
 * user, password, test root, then the ports of a server group. Only the reader of the tool list
 * touches the disk.
 */
#include "driver/files/client_tools.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "base/temp_dirs.h"
#include "temp_tree_util.h"

namespace vantrel::driver {
namespace {

TEST(ClientTools, OptionFileNamesOnlyTheInstance) {
  // An empty password leaves out the password line altogether. The 121-byte path in the second
  // call exceeds the 108 bytes Linux gives a socket address. Group sections count from 1 in the
  // order of the ports.
  EXPECT_EQ(clientOptionText({"/w/run/sql.sock", "3307", "root", "", "/t", {}}),
            "[client]\nuser=\"root\"\nhost=localhost\nsocket=\"/w/run/sql.sock\"\nport=3307\n");
  // A socket path a client cannot use falls back to TCP; quotes and
  // backslashes in values are escaped.
  EXPECT_EQ(clientOptionText({"/" + std::string(120, 'x'), "3307", "u\"x", "p\\w", "/t", {}}),
            "[client]\nuser=\"u\\\"x\"\npassword=\"p\\\\w\"\nhost=127.0.0.1\nprotocol=tcp\n"
            "port=3307\n");
  // The servers of a group each get a group of their own, over TCP.
  EXPECT_EQ(clientOptionText({"/s", "3307", "root", "", "/t", {"3307", "4408"}}),
            "[client]\nuser=\"root\"\nhost=localhost\nsocket=\"/s\"\nport=3307\n"
            "[client.1]\nhost=127.0.0.1\nprotocol=tcp\nport=3307\n"
            "[client.2]\nhost=127.0.0.1\nprotocol=tcp\nport=4408\n");
}

// MariaDB's clients accept --defaults-file only as their first argument, so it must directly
// follow the program. The time zone tool gets no option file, and a tool name outside the known
// set yields no variable, hence three from four.
TEST(ClientTools, VariablesPassTheOptionFileFirst) {
  const auto vars = clientToolVariables({{"mysql", "/usr/bin/mariadb"},
                                         {"mysqldump", "/opt/my tools/dump"},
                                         {"mysql_tzinfo_to_sql", "/usr/bin/tz"},
                                         {"unknown", "/x"}},
                                        "/w/client.cnf");
  const std::map<std::string, std::string> byName(vars.begin(), vars.end());
  EXPECT_EQ(byName.size(), 3u);
  EXPECT_EQ(byName.at("MYSQL"), "/usr/bin/mariadb --defaults-file=/w/client.cnf");
  EXPECT_EQ(byName.at("MYSQL_DUMP"), "'/opt/my tools/dump' --defaults-file=/w/client.cnf");
  EXPECT_EQ(byName.at("MYSQL_TZINFO_TO_SQL"), "/usr/bin/tz");
}

TEST(ClientTools, ShellWords) {
  EXPECT_EQ(literalShellWord("/usr/bin/mariadb"), "/usr/bin/mariadb");
  EXPECT_EQ(literalShellWord("a b"), "'a b'");
  // A single quote cannot stand inside single quotes: the word is closed after it, an escaped
  // quote is added, and quoting opens again. The dollar sign stays literal.
  EXPECT_EQ(literalShellWord("it's$x"), "'it'\\''s$x'");
  // Without the quotes an empty word would vanish from the command line.
  EXPECT_EQ(literalShellWord(""), "''");
}

// The command addresses the server over TCP even though a socket path is given. With a password
// set the result is an empty string, not a command lacking the password.
TEST(ClientTools, ScriptModeOnlyWithoutAPassword) {
  EXPECT_EQ(scriptModeCommand("/bin/vantrel", {"/s", "3307", "root", "", "/t r", {}}),
            "/bin/vantrel --server 127.0.0.1:3307 --user root --test-root '/t r' --script -");
  EXPECT_EQ(scriptModeCommand("/bin/vantrel", {"/s", "3307", "root", "secret", "/t", {}}), "");
}

TEST(ClientTools, ReadsOnlyWellFormedLines) {
  // The rejected lines are one without an equals sign, one with a relative path and one with an
  // empty name. A missing list gives an empty map, not an error.
  testing::TempTree dir;
  dir.write("client-tools",
            "mysql=/usr/bin/mariadb\nbroken\nrel=bin/x\n=/x\nsharedir=/usr/share\n");
  const auto tools = readClientTools(dir.path());
  EXPECT_EQ(tools, (std::map<std::string, std::string>{{"mysql", "/usr/bin/mariadb"},
                                                       {"sharedir", "/usr/share"}}));
  EXPECT_TRUE(readClientTools(dir.path() + "/none").empty());
}

}  // namespace
}  // namespace vantrel::driver
