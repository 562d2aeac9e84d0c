/*
 * Looks in a directory for a fixed set of client programs and records the ones found in a text
 * file of the instance. installedClientTools gives name and path pairs in table order, the shared
 * directory last, and writeClientTools turns such pairs into lines. They share no state; the
 * caller passes the list on.
 */
#include "client_tools.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>

#include "base/error.h"
#include "base/file_write.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace dovrix_mariadb {
namespace {

struct Tool {
  const char* name;     // the name vantrel knows
  const char* program;  // the program of Debian's MariaDB client package
};

constexpr std::array<Tool, 11> kTools = {{
    {"mysql", "mariadb"},
    {"mysqldump", "mariadb-dump"},
    {"mysqlbinlog", "mariadb-binlog"},
    {"mysqlcheck", "mariadb-check"},
    {"mysqlslap", "mariadb-slap"},
    {"mysqladmin", "mariadb-admin"},
    {"mysqlimport", "mariadb-import"},
    {"mysqlshow", "mariadb-show"},
    {"mysql_upgrade", "mariadb-upgrade"},
    {"mysql_tzinfo_to_sql", "mariadb-tzinfo-to-sql"},
    {"my_print_defaults", "my_print_defaults"},
}};

// stat follows symbolic links, so a link to a program counts; the regular-file test keeps out
// directories, which can pass X_OK too.
bool executableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> installedClientTools(const std::string& toolDir,
                                                                      const std::string& shareDir) {
  std::vector<std::pair<std::string, std::string>> tools;
  for (const Tool& tool : kTools) {
    const std::string path = vantrel::base::joinPath(toolDir, tool.program);
    if (executableFile(path)) tools.emplace_back(tool.name, path);
  }
  struct stat st {};
  if (::stat(shareDir.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
    tools.emplace_back("sharedir", shareDir);
  return tools;
}

vantrel::base::Status writeClientTools(
    const std::string& baseDir, const std::vector<std::pair<std::string, std::string>>& tools) {
  std::string text;
  for (const auto& [name, path] : tools) text += name + "=" + path + "\n";
  const std::string path = vantrel::base::joinPath(baseDir, kClientToolsFile);
  // Written under a second name in the same directory, so the rename swaps in a complete list and
  // an earlier failure leaves the old one. A leftover partial file is truncated next time.
  const std::string partial = path + ".partial";
  vantrel::base::UniqueFd fd(
      ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
  if (!fd) return vantrel::base::systemError("open " + partial, errno);
  VT_TRY(vantrel::base::writeAll(fd.get(), text, partial));
  // release() comes first so the destructor does not close the descriptor again; close can still
  // report a failed write.
  if (::close(fd.release()) != 0) return vantrel::base::systemError("close " + partial, errno);
  if (::rename(partial.c_str(), path.c_str()) != 0)
    return vantrel::base::systemError("rename " + partial, errno);
  return vantrel::base::ok();
}

}  // namespace dovrix_mariadb
