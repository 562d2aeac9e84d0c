#include "driver/files/run_directory.h"

#include "base/paths.h"
#include "base/temp_dirs.h"

namespace vantrel::driver {

base::Result<std::string> createRunDir(const std::string& parent) {
  // Made absolute first, so nothing can fail once the directory exists.
  VT_ASSIGN(std::string dir, base::absPath(parent));
  return base::makeTempDir(dir, "vantrel-", parent);
}

}  // namespace vantrel::driver
