#include "base/file_read.h"

#include <unistd.h>

#include <cerrno>

namespace vantrel::base {

Result<std::string> readAll(int fd, const std::string& path, size_t sizeHint) {
  std::string text;
  text.reserve(sizeHint);
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("read " + path, errno);
    }
    if (n == 0) return text;
    text.append(buf, size_t(n));
  }
}

}  // namespace vantrel::base
