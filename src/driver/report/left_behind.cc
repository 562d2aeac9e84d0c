/*
 * Saves what a case left behind and clears its instance directory out of the way. The list goes
 * beside the case's reject, in a directory first computed and then created part by part before the
 * atomic write. The move tries numbered names that carry the worker's number, so two workers never
 * compete for one.
 */
#include "driver/report/left_behind.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "base/error.h"
#include "base/paths.h"
#include "driver/files/atomic_file.h"
#include "driver/files/rename_aside.h"
#include "driver/report/reject_files.h"

namespace vantrel::driver {

base::Result<std::string> writeLeftBehindFile(const std::string& testRoot,
                                              const std::string& testFile,
                                              const std::vector<StateChange>& changes) {
  VT_ASSIGN(std::string dir, rejectDirectory(testRoot, testFile));
  VT_TRY(makeRejectDirectory(testRoot, dir));
  std::string name = rejectFileName(testFile);
  // Cannot wrap below zero, since rejectFileName always ends in ".reject": x.test gives x.reject,
  // then x, then x.left-behind.
  name.resize(name.size() - std::string_view(".reject").size());
  const std::string path = base::joinPath(dir, name + ".left-behind");
  VT_TRY(writeFileAtomically(path, leftBehindLines(changes), ".left-behind-", 0600));
  return path;
}

base::Result<std::string> moveAsideForRemoval(const std::string& dir, const std::string& runDir,
                                              int worker) {
  return renameAside(
      dir, [&](int n) { return base::joinPath(runDir, fmt::format("replaced-w{}-{}", worker, n)); },
      "move aside");
}

}  // namespace vantrel::driver
