#include "base/file_write.h"

#include <unistd.h>

#include <cerrno>
#include <string>

namespace vantrel::base {

Status writeAll(int fd, std::string_view data, std::string_view name) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("write " + std::string(name), errno);
    }
    data.remove_prefix(size_t(n));
  }
  return ok();
}

}  // namespace vantrel::base
