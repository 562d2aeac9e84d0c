// What a server instance may reach on the file system.
//
// A hostile case can point the server's own settings at any path
// (general_log_file, slow_query_log_file, an audit plugin's file, a table's
// DATA DIRECTORY); the server runs with the runner's rights, often root. So
// the instance is confined by the kernel rather than by reading its SQL: it
// writes only in its own directory and in the file area its last
// secure_file_priv parameter names (when that area holds the directory).
// Reading stays open: a wrapper script may start a server installed
// anywhere, and the server's own secure_file_priv keeps SQL from reading
// outside the area.
#pragma once

#include <string>
#include <vector>

#include "base/confinement.h"

namespace vantrel::instance {

// The rules for a server started in `baseDir` (absolute, clean) with the
// merged `parameters`.
base::ConfinementRules serverRules(const std::string& baseDir,
                                   const std::vector<std::string>& parameters);

}  // namespace vantrel::instance
