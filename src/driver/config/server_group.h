// Cases that run against several servers at once describe them in an option
// file: the case's own "<case>.cnf" beside its script, else its suite's
// "my.cnf". Each "[mysqld.N]" group is one instance (N from 1, without
// gaps); the shared server groups ([mysqld] and its fellows) go to every
// instance, and "[ENV]" gives the case's scripts variables such as
// MASTER_MYPORT or SERVER_MYPORT_2. Other groups ([client], [mysqlbinlog],
// ...) configure tools this runner does not start and are not read: the
// case's connections take the run's own settings.
//
// A value naming what only a started instance knows ("@mysqld.2.port",
// "@mysqld.2.socket") is written as the variable ${SERVER_MYPORT_2} or
// ${SERVER_MYSOCK_2}, which the worker fills in once it has the ports of the
// instances it is about to start, as it fills in the harness variables.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "driver/config/option_file.h"

namespace vantrel::driver {

// The most instances one group may ask for.
inline constexpr int kMaxGroupInstances = 16;

// The variables standing for instance N's port and socket.
std::string instancePortVariable(int number);
std::string instanceSocketVariable(int number);

// The numbers N of the "[mysqld.N]" groups, ascending. Errors: "%s: [mysqld.%s]
// is not a server number from 1 to %d", "%s: [mysqld.%d] is missing" (gaps).
base::Result<int> groupInstanceCount(const OptionFile& file, const std::string& path);

// The options of a group's instances and the case's variables.
struct ServerGroupOptions {
  // One list per instance, in dovrix form with $variables kept.
  std::vector<std::vector<std::string>> instances;
  // Instances that take the case's "-slave.opt" options: those whose group
  // carries the "#!use-slave-opt" directive, else every one after the first.
  std::vector<bool> slaveOptions;
  // The [ENV] settings, in file order, $variables kept.
  std::vector<std::pair<std::string, std::string>> environment;
};

// Reads the group of `count` instances (groupInstanceCount). An instance
// without a server-id gets its number, so that replication between them
// works. Errors: an [ENV] value that
// names what nothing defines ("[ENV] %s: unknown reference @%s").
base::Result<ServerGroupOptions> serverGroupOptions(const OptionFile& file, int count);

}  // namespace vantrel::driver
