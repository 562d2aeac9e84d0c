#include "base/temp_dirs.h"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "base/paths.h"

namespace vantrel::base {

Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix,
                                const std::string& shownDir) {
  std::string pattern = joinPath(dir, prefix + "XXXXXX");
  // mkdtemp creates the directory with mode 0700 and a unique random suffix.
  if (::mkdtemp(pattern.data()) == nullptr) {
    return systemError("mkdirtemp " + joinPath(shownDir.empty() ? dir : shownDir, prefix + "*"),
                       errno);
  }
  return pattern;
}

Status removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  // remove_all reports errno values; systemError gives them the lower-case
  // wording of our other file-system messages.
  if (ec) return systemError("remove " + path, ec.value());
  return ok();
}

}  // namespace vantrel::base
