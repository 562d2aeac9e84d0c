/*
 * Builds the variables through which case scripts run client programs against one instance.
 * instanceToolVariables drives the rest: it reads the instance's list of tools, writes an option
 * file with the connection data, and pairs each known tool with a shell command that points to
 * that file. $MYSQL_TEST is added separately and does not depend on the list. Paths and user names
 * placed in commands go through literalShellWord, values in the option file through optionValue.
 */
#include "driver/files/client_tools.h"

#include <fmt/format.h>

#include <unistd.h>

#include <array>
#include <string_view>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/text.h"
#include "driver/files/atomic_file.h"

namespace vantrel::driver {
namespace {

// Longest Unix socket path a client can connect to (sun_path less its NUL).
constexpr size_t kMaxSocketPath = 107;
// A client-tools file is a dozen short lines; anything much larger is not one.
constexpr size_t kMaxToolsFile = 64 * 1024;

// One row ties a script variable to the name its path has in the client-tools file.
struct ToolVariable {
  std::string_view variable;
  std::string_view tool;
  bool connects;  // passes the option file
};

constexpr std::array<ToolVariable, 12> kVariables = {{
    {"MYSQL", "mysql", true},
    {"MYSQL_DUMP", "mysqldump", true},
    {"MYSQL_BINLOG", "mysqlbinlog", true},
    {"MYSQL_CHECK", "mysqlcheck", true},
    {"MYSQL_SLAP", "mysqlslap", true},
    {"MYSQLADMIN", "mysqladmin", true},
    {"MYSQL_IMPORT", "mysqlimport", true},
    {"MYSQL_SHOW", "mysqlshow", true},
    {"MYSQL_UPGRADE", "mysql_upgrade", true},
    {"MYSQL_TZINFO_TO_SQL", "mysql_tzinfo_to_sql", false},
    {"MYSQL_MY_PRINT_DEFAULTS", "my_print_defaults", false},
    {"MYSQL_SHAREDIR", "sharedir", false},
}};

// An option-file value in double quotes, with the escapes option files know.
std::string optionValue(std::string_view value) {
  std::string out = "\"";
  for (char c : value) {
    // The value a"b\c is written as "a\"b\\c", so a quote inside it cannot end the value early.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace

std::string literalShellWord(const std::string& text) {
  // An empty text is not plain: it must become '' or the shell would drop the word altogether.
  bool plain = !text.empty();
  for (char c : text)
    plain = plain && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("/._-+=:,@%").find(c) != std::string_view::npos);
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the quoting is closed, an escaped quote
    // added and the quoting reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

std::map<std::string, std::string> readClientTools(const std::string& instanceDir) {
  std::map<std::string, std::string> tools;
  auto text = base::readRegularFile(base::joinPath(instanceDir, "client-tools"), kMaxToolsFile);
  if (!text) return tools;
  for (const std::string& line : base::split(*text, '\n')) {
    // A line counts only as name=/absolute/path. "mysql=/usr/bin/mysql" is kept, while "=/x",
    // "mysql=" and "mysql=bin/mysql" are skipped; a repeated name keeps its last path.
    const size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 >= line.size() || line[eq + 1] != '/')
      continue;
    tools[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return tools;
}

std::string clientOptionText(const ClientEndpoint& endpoint) {
  std::string text = "[client]\n";
  text += "user=" + optionValue(endpoint.user) + "\n";
  if (!endpoint.password.empty()) text += "password=" + optionValue(endpoint.password) + "\n";
  // Client libraries take "localhost" to mean the Unix socket, so this form needs a path that
  // fits. A missing or longer one, from 108 bytes, falls back to TCP on 127.0.0.1.
  if (!endpoint.socket.empty() && endpoint.socket.size() <= kMaxSocketPath) {
    text += "host=localhost\n";
    text += "socket=" + optionValue(endpoint.socket) + "\n";
  } else {
    text += "host=127.0.0.1\n";
    text += "protocol=tcp\n";
  }
  text += "port=" + endpoint.port + "\n";
  for (size_t i = 0; i < endpoint.groupPorts.size(); ++i) {
    // Sections count from 1: groupPorts[0] becomes [client.1]. They carry no user or password,
    // which stand in [client] alone.
    text += fmt::format("[client.{}]\nhost=127.0.0.1\nprotocol=tcp\nport={}\n", i + 1,
                        endpoint.groupPorts[i]);
  }
  return text;
}

std::vector<std::pair<std::string, std::string>> clientToolVariables(
    const std::map<std::string, std::string>& tools, const std::string& optionFile) {
  std::vector<std::pair<std::string, std::string>> vars;
  // The table's order is the order of the result, and a tool the instance does not list gets no
  // variable at all.
  for (const ToolVariable& v : kVariables) {
    auto it = tools.find(std::string(v.tool));
    if (it == tools.end()) continue;
    std::string value = literalShellWord(it->second);
    if (v.connects) value += " --defaults-file=" + literalShellWord(optionFile);
    vars.emplace_back(v.variable, std::move(value));
  }
  return vars;
}

std::string scriptModeCommand(const std::string& self, const ClientEndpoint& endpoint) {
  // The command has no place for a password, so an account with one gets an empty result, which
  // the caller takes as no $MYSQL_TEST.
  if (self.empty() || !endpoint.password.empty()) return "";
  return literalShellWord(self) + " --server 127.0.0.1:" + endpoint.port + " --user " +
         literalShellWord(endpoint.user) + " --test-root " + literalShellWord(endpoint.testRoot) +
         " --script -";
}

base::Result<std::vector<std::pair<std::string, std::string>>> instanceToolVariables(
    const std::string& instanceDir, const ClientEndpoint& endpoint) {
  std::vector<std::pair<std::string, std::string>> vars;
  const std::map<std::string, std::string> tools = readClientTools(instanceDir);
  if (!tools.empty()) {
    const std::string optionFile = base::joinPath(instanceDir, "client.cnf");
    // Mode 0600 matters because the file may hold the password. It is written before the variables
    // that name it are returned.
    VT_TRY(writeFileAtomically(optionFile, clientOptionText(endpoint), ".client.cnf-", 0600));
    vars = clientToolVariables(tools, optionFile);
  }
  // Only the vantrel program has the mode: a test program that runs the
  // pool in its own process offers no $MYSQL_TEST.
  char self[4096];
  // readlink adds no terminating NUL, so the string is built from the returned length; a failure
  // gives an empty name and thus no command.
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  std::string program = n > 0 ? std::string(self, static_cast<size_t>(n)) : "";
  if (base::baseName(program) != "vantrel") program.clear();
  const std::string command = scriptModeCommand(program, endpoint);
  if (!command.empty()) vars.emplace_back("MYSQL_TEST", command);
  return vars;
}

}  // namespace vantrel::driver
