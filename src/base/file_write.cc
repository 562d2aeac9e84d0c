#include "base/file_write.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/text.h"
#include "base/unique_fd.h"

namespace vantrel::base {
namespace {

// Copies the rest of `in` to `out` in the kernel (copy_file_range), or by
// reads and writes where the file systems do not allow that.
Status copyContent(int in, int out, const std::string& from, const std::string& to) {
  for (;;) {
    const ssize_t n = ::copy_file_range(in, nullptr, out, nullptr, size_t(1) << 30, 0);
    if (n == 0) return ok();
    if (n > 0) continue;
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP)
      return systemError("copy " + from + " to " + to, errno);
    break;
  }
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(in, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("read " + from, errno);
    if (n == 0) return ok();
    VT_TRY(writeAll(out, std::string_view(buffer, size_t(n)), to));
  }
}

}  // namespace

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

Status copyRegularFile(const std::string& from, const std::string& to, mode_t mode) {
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return systemError("open " + from, errno);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return systemError("stat " + from, errno);
  if (!S_ISREG(st.st_mode)) return errorf("copy {}: not a regular file", quote(from));
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!out) return systemError("open " + to, errno);
  // Whatever the umask took away.
  if (::fchmod(out.get(), mode) != 0) return systemError("chmod " + to, errno);
  // A reflink shares the blocks until either side changes them; where the
  // file system has none, the content is copied.
  if (::ioctl(out.get(), FICLONE, in.get()) != 0)
    VT_TRY(copyContent(in.get(), out.get(), from, to));
  if (::close(out.release()) != 0) return systemError("close " + to, errno);
  return ok();
}

}  // namespace vantrel::base
