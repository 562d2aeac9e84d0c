/*
 * Names and moves aside instance directories, measures them, and accounts for the space they use.
 * The parts are not wired together: moving a directory takes nothing from KeptSpace, so a caller
 * measures the tree and takes the room itself.
 */
#include "driver/pool/kept_instance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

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
  // The cut precedes the mapping, and each byte yields one character, so a multi-byte character
  // becomes several underscores.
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

bool KeptSpace::take(uint64_t bytes) {
  std::lock_guard lock(mu_);
  // Comparing with the room left avoids the sum used_ + bytes, which could wrap. With a limit of
  // 100 and 70 used, 30 fits and 31 does not.
  if (bytes > limit_ - std::min(limit_, used_)) return false;
  used_ += bytes;
  return true;
}

uint64_t treeBytes(const std::string& dir) {
  std::error_code ec;
  uint64_t bytes = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(
           dir, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st;
    // Counts allocated blocks, so a sparse file weighs what it occupies, not its length.
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

}  // namespace vantrel::driver
