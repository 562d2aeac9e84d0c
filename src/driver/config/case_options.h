// The server options a case needs, and whether it is to run at all.
//
// A case's options come from option files: "<case>.opt" and
// "<case>-master.opt" beside its .test file, and "<name>.opt" and
// "<name>-master.opt" beside every file its script sources (found by a
// static scan of the script and the files it sources, for literal paths; a
// path built from $variables cannot be followed). They are read like server
// command lines (server_options.h), sourced files' first, then the case's
// own; a later option replaces an earlier one that sets the same thing.
// The suite's own option files (my.cnf, or the test root's
// include/default_mysqld.cnf) give the base, vantrel.yaml's case-default
// options come next, and the case's own files last, so that a case option
// setting the same thing (InnoDB on through have_innodb.opt, say) replaces
// the default.
//
// Cases named in their suite's disabled.def ("name : reason" lines, "#"
// comments) or in vantrel.yaml's disabled list are skipped with the reason.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/config/case_selection.h"
#include "driver/config/server_group.h"
#include "driver/files/worker_area.h"

namespace vantrel::driver {

// What a case needs of the instance that runs it.
struct CaseServerOptions {
  // The case's parameters in dovrix form, $variables not yet replaced; empty
  // for a case that needs nothing beyond the run's parameters.
  std::vector<std::string> parameters;
  // A case whose option file describes a group of servers (server_group.h):
  // the parameters of its second, third, ... instance in the same form.
  // Empty for a case on one server.
  std::vector<std::vector<std::string>> otherInstances;
  // The variables the option file's [ENV] group sets for the case's scripts
  // (MASTER_MYPORT, SLAVE_MYPORT, ...), $variables not yet replaced.
  std::vector<std::pair<std::string, std::string>> environment;
  // Equal for cases that can share an instance (or group): the parameters
  // of every instance and the variables joined.
  std::string key;
  // When not empty the case is skipped with this reason instead of running:
  // it is disabled, or one of its options cannot be passed to the server.
  std::string skipReason;
};

// The values of the variables option files may name, for a worker whose
// file area is `area`: MYSQLTEST_VARDIR (the area), MYSQL_TMP_DIR (its tmp
// directory) and MYSQL_TEST_DIR (the test root).
std::map<std::string, std::string> optionFileVariables(const WorkerArea& area,
                                                       const std::string& testRoot);

// The parameters of `options` with their variables replaced from `values`.
// Error: "option --%s: unknown variable $%s".
base::Result<std::vector<std::string>> expandedParameters(
    const CaseServerOptions& options, const std::map<std::string, std::string>& values);
base::Result<std::vector<std::string>> expandedParameters(
    const std::vector<std::string>& parameters, const std::map<std::string, std::string>& values);

// How many servers the case runs against.
inline size_t instanceCount(const CaseServerOptions& options) {
  return 1 + options.otherInstances.size();
}

// The entries of a disabled.def text: case name → reason. A line holds a
// name, ":" and the reason; blank lines and "#" lines are skipped, and so is
// a line without ":" (its name alone disables the case, with an empty
// reason).
std::map<std::string, std::string> parseDisabledList(std::string_view text);

// Settings of the run that decide a case's options and whether it runs.
struct CaseOptionRules {
  std::string testRoot;                         // absolute
  std::vector<std::string> caseDefaultOptions;  // dovrix form, applied to every case
  std::map<std::string, std::string> disabled;  // case name → reason (vantrel.yaml)
  bool runDisabled = false;                     // --run-disabled
  // The suite's own option files (suite_option_files.h) give the base of
  // every case's options; off for servers vantrel does not start.
  bool suiteOptionFiles = true;
};

// Reads the option files and disabled lists of the cases of one run,
// reading every sourced file and every suite's disabled.def once.
class CaseOptionsReader {
 public:
  explicit CaseOptionsReader(CaseOptionRules rules);
  CaseServerOptions forCase(const SelectedCase& c);

 private:
  struct Scanned {
    std::vector<std::string> sources;  // the files this file sources, resolved
  };
  // The case's own options: for the first server ("<name>.opt" and
  // "<name>-master.opt" in reading order), for every other one (the ".opt"
  // files alone) and for the servers that take "-slave.opt".
  struct OwnOptions {
    std::vector<std::string> first;
    std::vector<std::string> shared;
    std::vector<std::string> slave;
  };
  // The base options of an option file: of one instance, or of a group.
  struct BaseOptions {
    std::vector<std::string> first;
    ServerGroupOptions group;  // empty instances for a single server
  };
  // The options of the files `file` sources, recursively, appended to `out`.
  base::Status collectSourced(const std::string& file, std::set<std::string>& seen, OwnOptions& out,
                              int depth);
  base::Status appendOptionFiles(const std::string& stem, OwnOptions& out);
  base::Status appendOptionFile(const std::string& path, std::vector<std::string>& out);
  const Scanned& scan(const std::string& file);
  std::string disabledReason(const SelectedCase& c);
  // The base options of the option file at `path` (the case's own .cnf or
  // its suite's), read once per file.
  const base::Result<BaseOptions>& baseOptions(const std::string& path,
                                               const std::string& suiteDir);

  CaseOptionRules rules_;
  std::map<std::string, Scanned> scanned_;
  std::map<std::string, std::map<std::string, std::string>> suiteDisabled_;
  std::map<std::string, base::Result<BaseOptions>> baseOptions_;
};

}  // namespace vantrel::driver
