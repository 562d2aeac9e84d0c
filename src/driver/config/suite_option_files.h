// The server options a suite's own option files give its instances.
//
// A suite may carry "my.cnf" beside its cases; one without it takes the test
// root's "include/default_mysqld.cnf" when there is one (the base settings
// most MariaDB suites assume). The server groups of the file and of what it
// includes ([mysqld], [mariadb], [mariadbd], [server] and those of the first
// instance, [mysqld.1] and its fellows) become dovrix parameters in file
// order, with "@ENV.NAME" references to the harness variables written as
// $NAME so that each worker fills in its own area.
//
// Options that place the instance are the adapter's own and are dropped:
// datadir, socket, port, bind-address, tmpdir, pid-file, basedir, user,
// plugin-dir, character-sets-dir, the getopt prefix switch, the defaults
// files and innodb-data-file-path (the cached data directory fixes the
// system tablespace). So is a value naming what only a running instance
// knows (@mysqld.1.port).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "driver/config/option_file.h"

namespace vantrel::driver {

// The option file whose settings are the base of a suite's instances:
// <suiteDir>/my.cnf, else <testRoot>/include/default_mysqld.cnf; empty when
// neither is a regular file.
std::string suiteOptionFilePath(const std::string& testRoot, const std::string& suiteDir);

struct SuiteBaseOptions {
  std::vector<std::string> parameters;  // dovrix form, $variables kept
  std::vector<std::string> dropped;     // "name: reason" for each option left out
};

// The base options an option file gives the first instance.
SuiteBaseOptions suiteBaseOptions(const OptionFile& file);

// The options an option file gives instance `number` of a group: the shared
// server groups and those of [mysqld.N] (N = `number`), with references
// resolved through `references` (a value naming what it cannot resolve is
// dropped).
SuiteBaseOptions instanceOptions(const OptionFile& file, int number,
                                 const OptionReferenceValues& references);

// The references every instance's options may use: the harness variables
// written as ${NAME} for each worker to fill in.
OptionReferenceValues harnessReferences();

}  // namespace vantrel::driver
