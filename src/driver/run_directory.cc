#include "driver/run_directory.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace vantrel::driver {

base::Result<std::string> createRunDir(const std::string& parent) {
  // Made absolute first, so nothing can fail once the directory exists.
  VT_ASSIGN(std::string dir, base::absPath(parent));
  std::string pattern = base::joinPath(dir, "vantrel-XXXXXX");
  // mkdtemp creates the directory with mode 0700 and a unique random suffix.
  if (::mkdtemp(pattern.data()) == nullptr)
    return base::systemError("mkdirtemp " + base::joinPath(parent, "vantrel-*"), errno);
  return pattern;
}

base::Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return base::systemError("remove " + path, ec.value());
  return base::ok();
}

}  // namespace vantrel::driver
