// Copying the cached data directory into an instance.
//
// Every instance gets a private copy of the prepared MariaDB data directory.
// The copy is made in-process (no cp child that could outlive a killed
// adapter) and uses the cheapest way the file system offers: a reflink clone
// where supported, else an in-kernel copy of the data regions (holes stay
// holes), else plain reads and writes.
#pragma once

#include <string>

#include "base/result.h"

namespace dovrix_mariadb {

// Copies the directory tree `from` to `to`, which must not exist yet. Regular
// files, directories and symbolic links are copied with their permission bits;
// other file types are refused. Errors name the failing path; a partial copy
// is left behind for the caller to remove.
vantrel::base::Status copyTree(const std::string& from, const std::string& to);

// Turns the 4 KiB blocks of `path` that hold only zero bytes into holes, so
// that copyTree can skip them. The content reads the same afterwards. A file
// system without hole punching leaves the file as it is.
vantrel::base::Status punchZeroBlocks(const std::string& path);

}  // namespace dovrix_mariadb
