#include "driver/pool/kept_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/error.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "driver/files/rename_aside.h"

namespace vantrel::driver {
namespace {

constexpr size_t kMaxNameBytes = 100;

bool plainByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

}  // namespace

std::string keptDirectoryName(int worker, std::string_view caseName, int attempt) {
  std::string name;
  for (char c : caseName.substr(0, kMaxNameBytes)) name += plainByte(c) ? c : '_';
  return fmt::format("failed-w{}-{}-attempt{}", worker, name, attempt);
}

base::Result<std::string> keepInstanceDirectory(const std::string& instanceDir,
                                                const std::string& runDir, int worker,
                                                std::string_view caseName, int attempt) {
  const std::string base = base::joinPath(runDir, keptDirectoryName(worker, caseName, attempt));
  return renameAside(
      instanceDir, [&](int n) { return n == 1 ? base : fmt::format("{}-{}", base, n); }, "keep");
}


}  // namespace vantrel::driver
