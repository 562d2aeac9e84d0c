// Copying the cached data directory into an instance.
//
// Every instance gets a private copy of the prepared MariaDB data directory.
// The copy is made in-process (no cp child that could outlive a killed
// adapter) and uses the cheapest way the file system offers: a reflink clone
// where supported, else an in-kernel copy, else plain reads and writes.
#pragma once

#include <string>

#include "base/result.h"

namespace dovrix_mariadb {

// Copies the directory tree `from` to `to`, which must not exist yet. Regular
// files, directories and symbolic links are copied with their permission bits;
// other file types are refused. Errors name the failing path; a partial copy
// is left behind for the caller to remove.
vantrel::base::Status copyTree(const std::string& from, const std::string& to);

}  // namespace dovrix_mariadb
