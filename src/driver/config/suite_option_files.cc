/*
 * Turns a parsed option file into the parameter list of one server instance, plus a list of the
 * options left out and why. instanceOptions picks the groups through readByInstance, drops what
 * the adapter sets itself, resolves references, checks each value and merges the rest. Harness
 * references come out as ${NAME} text, so the result is not tied to one worker.
 * suiteOptionFilePath only finds the path; loading and parsing the file is left to the caller.
 */
#include "driver/config/suite_option_files.h"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "driver/config/server_options.h"
#include "instance/parameters.h"

namespace vantrel::driver {
namespace {

// Groups every server reads; instance N also reads each of them with ".N".
constexpr std::array<std::string_view, 4> kServerGroups = {"mysqld", "mariadb", "mariadbd",
                                                           "server"};

bool readByInstance(std::string_view group, int number) {
  for (std::string_view shared : kServerGroups) {
    // The number must match as a whole suffix: for instance 1, "mysqld.1" is read, but "mysqld.10"
    // is not, because ".10" differs from ".1".
    if (group == shared) return true;
    if (group.starts_with(shared) && group.substr(shared.size()) == fmt::format(".{}", number))
      return true;
  }
  return false;
}

// What optionKey gives for the options the adapter sets itself.
constexpr std::array<std::string_view, 14> kPlacingKeys = {
    "datadir",
    "socket",
    "port",
    "bind_address",
    "tmpdir",
    "pid_file",
    "basedir",
    "user",
    "plugin_dir",
    "character_sets_dir",
    "getopt_prefix_matching",
    "defaults_file",
    "defaults_extra_file",
    "innodb_data_file_path",
};

}  // namespace

OptionReferenceValues harnessReferences() {
  OptionReferenceValues values;
  for (const char* name : {"MYSQLTEST_VARDIR", "MYSQL_TMP_DIR", "MYSQL_TEST_DIR"}) {
    values.env[name] = std::string("${") + name + "}";
  }
  return values;
}

std::string suiteOptionFilePath(const std::string& testRoot, const std::string& suiteDir) {
  // The list order is the precedence. The first regular file is returned alone, so a suite's own
  // file takes the place of the root's here.
  for (const std::string& path : {base::joinPath(suiteDir, "my.cnf"),
                                  base::joinPath(testRoot, "include/default_mysqld.cnf")}) {
    if (base::isRegularFile(path)) return path;
  }
  return {};
}

SuiteBaseOptions suiteBaseOptions(const OptionFile& file) {
  return instanceOptions(file, 1, harnessReferences());
}

SuiteBaseOptions instanceOptions(const OptionFile& file, int number,
                                 const OptionReferenceValues& references) {
  SuiteBaseOptions out;
  for (const OptionFileGroup& group : file.groups) {
    if (!readByInstance(group.name, number)) continue;
    for (const OptionFileEntry& entry : group.entries) {
      const std::string key = optionKey(entry.name);
      if (std::find(kPlacingKeys.begin(), kPlacingKeys.end(), key) != kPlacingKeys.end()) {
        out.dropped.push_back(entry.name + ": set by the adapter");
        continue;
      }
      // An option without a value has nothing to resolve or check, so its bare name is the
      // parameter.
      if (!entry.value) {
        out.parameters.push_back(entry.name);
        continue;
      }
      auto value = resolveOptionReferences(*entry.value, file, references);
      if (!value) {
        out.dropped.push_back(entry.name + ": " + value.error().text());
        continue;
      }
      std::string parameter = entry.name + "=" + *value;
      // The variables stand for absolute paths of the worker's area.
      std::map<std::string, std::string> sample;
      // Only a throwaway copy is expanded for the check: "log=${MYSQL_TMP_DIR}/a" is tested as
      // "log=/x/a", while the form with the variable is what gets stored.
      for (const std::string& name : optionVariables(parameter)) sample[name] = "/x";
      if (!instance::validParameter(expandOptionVariables(parameter, sample).value_or(parameter))) {
        out.dropped.push_back(entry.name + ": a value a server parameter cannot carry");
        continue;
      }
      out.parameters.push_back(std::move(parameter));
    }
  }
  // Later settings of the same thing win, as in the server's own reading.
  out.parameters = mergeOptions({}, out.parameters);
  return out;
}

}  // namespace vantrel::driver
