// What the worker keeps of a case that left state behind: the list of items
// beside the case's reject, and the instance directory it no longer uses.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "driver/state/state_diff.h"

namespace vantrel::driver {

// Writes every change, one per line, to "<case>.left-behind" in the case's
// reject directory (reject_files.h: the same directory rules and refusal of
// symbolic links), replacing an older one atomically; returns its path.
base::Result<std::string> writeLeftBehindFile(const std::string& testRoot,
                                              const std::string& testFile,
                                              const std::vector<StateChange>& changes);

// Moves the instance directory `dir` of worker `worker` aside under `runDir`
// as "replaced-w<worker>-<n>" (the first free n), so that the worker can make
// its directory anew while the old one is removed. Errors: "move aside
// <dir>: <reason>".
base::Result<std::string> moveAsideForRemoval(const std::string& dir, const std::string& runDir,
                                              int worker);

}  // namespace vantrel::driver
