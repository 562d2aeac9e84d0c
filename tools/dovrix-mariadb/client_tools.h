// The file in which an instance names the server's client tools.
//
// The adapter writes `<base-dir>/client-tools` before the server starts: one
// line per tool that is installed, "name=absolute path", with the names
// vantrel knows (mysql, mysqldump, mysqlbinlog, mysqlcheck, mysqlslap,
// mysqladmin, mysqlimport, mysqlshow, mysql_upgrade, mysql_tzinfo_to_sql,
// my_print_defaults) and "sharedir" for the server's shared-files directory.
// A tool that is not installed has no line. See README.md.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"

namespace dovrix_mariadb {

// The name of the file in the instance's base directory.
inline constexpr const char* kClientToolsFile = "client-tools";

// The tools of MariaDB's client package by the names vantrel knows, as found
// in `toolDir`, and "sharedir" = `shareDir` when it is a directory.
std::vector<std::pair<std::string, std::string>> installedClientTools(const std::string& toolDir,
                                                                      const std::string& shareDir);

// Writes the list into `<baseDir>/client-tools` (replacing it whole).
vantrel::base::Status writeClientTools(
    const std::string& baseDir, const std::vector<std::pair<std::string, std::string>>& tools);

}  // namespace dovrix_mariadb
