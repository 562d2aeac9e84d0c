/*
 * Probes numbered names in turn and gives the directory the first one that is missing.
 */
#include "driver/files/rename_aside.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

#include "base/error.h"

namespace vantrel::driver {

base::Result<std::string> renameAside(const std::string& dir,
                                      const std::function<std::string(int)>& candidate,
                                      std::string_view action) {
  const std::string context = std::string(action) + " " + dir;
  for (int n = 1;; ++n) {
    const std::string target = candidate(n);
    struct stat st;
    // A rename could silently replace an empty directory, so names are probed first; lstat counts
    // even a dangling link as taken.
    if (::lstat(target.c_str(), &st) == 0) continue;
    if (errno != ENOENT) return base::systemError(context, errno);
    if (::rename(dir.c_str(), target.c_str()) != 0) return base::systemError(context, errno);
    return target;
  }
}

}  // namespace vantrel::driver
