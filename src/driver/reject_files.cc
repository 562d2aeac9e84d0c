#include "driver/reject_files.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "driver/progress_display.h"

namespace vantrel::driver {
namespace {

// `path` relative to `base`, both absolute and clean, when `path` lies at or
// below `base`.
base::Result<std::string> relativeBelow(const std::string& base, const std::string& path) {
  if (path == base) return std::string(".");
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.compare(0, prefix.size(), prefix) != 0)
    return base::errorf("cannot make {} relative to {}", base::quote(path), base::quote(base));
  return path.substr(prefix.size());
}

// Copies everything from `from` to `to`. Errors name the paths.
base::Status copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::systemError("read " + fromPath, errno);
    }
    if (n == 0) return base::ok();
    VT_TRY(writeAllToFd(to, std::string_view(buf.data(), size_t(n)), toPath));
  }
}

// Makes the rename itself durable; a file system that cannot sync
// directories is no error.
base::Status syncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::systemError("open " + dir, errno);
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
    return base::systemError("sync " + dir, errno);
  return base::ok();
}

}  // namespace

base::Result<std::string> rejectDirectory(const std::string& testRoot,
                                          const std::string& testFile) {
  const std::string suiteDir = base::dirName(base::dirName(base::cleanPath(testFile)));
  VT_ASSIGN(std::string suite, relativeBelow(base::joinPath(testRoot, "cases"), suiteDir));
  return base::joinPath(testRoot, "rejects", suite);
}

std::string rejectFileName(const std::string& testFile) {
  std::string name = base::baseName(testFile);
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name + ".reject";
}

base::Status saveReject(const std::string& outputPath, const std::string& rejectPath) {
  base::UniqueFd output(::open(outputPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!output) return base::systemError("open " + outputPath, errno);

  const std::string dir = base::dirName(rejectPath);
  std::string tempPath = base::joinPath(dir, ".reject-XXXXXX");
  // mkostemp creates the file with mode 0600, which the reject keeps.
  base::UniqueFd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!temp) return base::systemError("createtemp " + base::joinPath(dir, ".reject-*"), errno);

  base::Status copied = copyAll(output.get(), outputPath, temp.get(), tempPath);
  base::Status synced = base::ok();
  if (copied && ::fsync(temp.get()) != 0) synced = base::systemError("sync " + tempPath, errno);
  base::Status closed = base::ok();
  if (::close(temp.release()) != 0) closed = base::systemError("close " + tempPath, errno);
  if (auto err = base::joinErrors(
          {copied.optionalError(), synced.optionalError(), closed.optionalError()})) {
    ::unlink(tempPath.c_str());
    return *err;
  }
  if (::rename(tempPath.c_str(), rejectPath.c_str()) != 0) {
    base::Error err = base::systemError("rename " + tempPath + " " + rejectPath, errno);
    ::unlink(tempPath.c_str());
    return err;
  }
  // From here the temporary name is gone; removing it again could hit a file
  // that another process has created under the same name since.
  return syncDirectory(dir);
}

}  // namespace vantrel::driver
