// Instance directories kept for triage: after a failed attempt the worker's
// instance directory (server log, data directory, the case output) moves
// aside under the run directory instead of being removed, so that the
// failure can be examined after the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

#include "base/result.h"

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

// The room a run gives the instance directories that its failed attempts
// keep, shared by its workers: a run of many failures on big instances
// would otherwise fill the disk with them. Safe for concurrent use.
class KeptSpace {
 public:
  explicit KeptSpace(uint64_t limit) : limit_(limit) {}
  // Counts `bytes` as kept and returns true when they fit within the limit
  // beside what is kept already; otherwise counts nothing and returns false.
  bool take(uint64_t bytes);

 private:
  const uint64_t limit_;
  std::mutex mu_;
  uint64_t used_ = 0;
};

// The bytes of the files below `dir`, symbolic links not followed; what
// cannot be read counts nothing.
uint64_t treeBytes(const std::string& dir);
}  // namespace vantrel::driver
