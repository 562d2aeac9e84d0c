// The file area of a worker's server.
//
// Every worker directory W is a private file area for its server: the
// server instance lives in W/mysqld.1 (the stand-in keeps its data directory
// in W/mysqld.1/data), W/tmp is a scratch directory for the suite's scripts,
// and copies of the folders of the test root that the suite names as server
// files (default: std_data) lie at the same relative place below W, so the
// suites' "../../std_data/x", resolved by the server against its data
// directory, reaches W/std_data/x. The server may read and write only below
// W (secure_file_priv), and the whole area goes with the worker directory.
// Nothing in it links into the test root, so the server cannot write there.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "casescript/files/case_sandbox.h"

namespace vantrel::driver {

struct WorkerArea {
  std::string root;         // the worker directory W
  std::string instanceDir;  // W/mysqld.1: the server instance's base directory
  std::string dataDir;      // W/mysqld.1/data: where the server keeps its data
  std::string tmp;          // W/tmp: scratch files of the scripts
};

// The paths of the area in the worker directory `workerDir` (absolute and
// clean); nothing is created.
WorkerArea workerArea(const std::string& workerDir);

// Makes the area inside the existing, empty worker directory: the instance
// directory, tmp, log/mysqld.1.err (a link to the instance's console log,
// where the suites look for the server's error log), and a copy of every server-files folder
// `serverFiles` (paths relative to `testRoot`, already checked by serverFilesEntryError). Symbolic
// links in the folders are followed, so the copies hold only directories and regular files. Errors
// name the file and the reason; "server files <path>: not a directory".
base::Status prepareWorkerArea(const WorkerArea& area, const std::string& testRoot,
                               const std::vector<std::string>& serverFiles);

// Removes the server-files copies from the area kept in `dir` after a
// failure: they are the test root's files again, and would make every kept
// directory as large as the suite's fixtures. Errors name the path.
base::Status dropServerFiles(const std::string& dir, const std::vector<std::string>& serverFiles);

// Why `entry` cannot name a server-files folder (empty when it can): it must
// be a relative path below the test root, without "." or ".." elements, and
// not one of the area's own names (mysqld.1, tmp, log).
std::string serverFilesEntryError(const std::string& entry);

// The server parameter that keeps the server's file access inside the area.
std::string areaParameter(const WorkerArea& area);

// The area as the case's sandbox sees it: the data directory, tmp and the
// server-files copies are used in place.
casescript::ServerArea sandboxArea(const WorkerArea& area,
                                   const std::vector<std::string>& serverFiles);

// The variables of MariaDB's test harness that a suite may switch on:
// MYSQLTEST_VARDIR (the area), MYSQL_TMP_DIR (its tmp), MYSQL_TEST_DIR (the
// test root), MASTER_MYPORT (the server's TCP port) and MASTER_MYSOCK (its
// socket path).
std::vector<std::pair<std::string, std::string>> harnessVariables(const WorkerArea& area,
                                                                  const std::string& testRoot,
                                                                  const std::string& port,
                                                                  const std::string& socket);

// MTR_SUITE_DIR of the case in `testFile`: the directory of its suite, where
// the suite keeps its include files and data beside its `t` folder. Found
// from the case file as it lies on disk (symbolic links followed, so a test
// root of links to the suites' files names the suite itself): the folder
// holding the file, or its parent when that folder is named "t". The
// lexical path when the file cannot be resolved.
std::string suiteDirectory(const std::string& testFile);

}  // namespace vantrel::driver
