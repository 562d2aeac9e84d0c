#include "driver/files/log_tail.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/unique_fd.h"

namespace vantrel::driver {
namespace {

// A log's tail is read from its last 64 KiB only: enough for the lines
// shown, and a huge log costs no more than a small one.
constexpr off_t kTailBytes = 64 * 1024;

}  // namespace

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
