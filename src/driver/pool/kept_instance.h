// Instance directories kept for triage: after a failed attempt the worker's
// instance directory (server log, data directory, the case output) moves
// aside under the run directory instead of being removed, so that the
// failure can be examined after the run.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "driver/files/log_tail.h"

namespace vantrel::driver {

// The name of a kept directory: "failed-w<worker>-<case>-attempt<attempt>",
// the case name with every byte outside [A-Za-z0-9._-] written as "_" and
// cut to 100 bytes, so that no case name can reach outside the run
// directory or hide in an odd file name.
std::string keptDirectoryName(int worker, std::string_view caseName, int attempt);

// Moves `instanceDir` to keptDirectoryName under `runDir` (with "-2", "-3",
// ... appended when a repeated case left one of that name already) and
// returns the new path. Errors: "keep <dir>: <reason>".
base::Result<std::string> keepInstanceDirectory(const std::string& instanceDir,
                                                const std::string& runDir, int worker,
                                                std::string_view caseName, int attempt);

}  // namespace vantrel::driver
