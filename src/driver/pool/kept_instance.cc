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
constexpr off_t kTailBytes = 64 * 1024;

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

bool KeptSpace::take(uint64_t bytes) {
  std::lock_guard lock(mu_);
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
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      bytes += uint64_t(st.st_blocks) * 512;
  }
  return bytes;
}

std::string logTail(const std::string& path, size_t lines) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) return "";
  struct stat st;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
  const off_t start = st.st_size > kTailBytes ? st.st_size - kTailBytes : 0;
  std::string text(size_t(st.st_size - start), '\0');
  ssize_t n = ::pread(fd.get(), text.data(), text.size(), start);
  if (n <= 0) return "";
  text.resize(size_t(n));
  if (!text.empty() && text.back() == '\n') text.pop_back();
  size_t begin = text.size();
  for (size_t seen = 0; begin > 0; --begin) {
    if (text[begin - 1] == '\n' && ++seen == lines) break;
  }
  return text.substr(begin);
}

}  // namespace vantrel::driver
