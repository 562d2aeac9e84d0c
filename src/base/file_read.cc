/*
 * Reads files into memory: the entry point that takes a path opens it, checks type and size on the
 * descriptor, and only then lets readAll loop to the end.
 */
#include "base/file_read.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

namespace vantrel::base {

Result<std::string> readAll(int fd, const std::string& path, size_t sizeHint) {
  std::string text;
  // Only a reservation: the loop runs until read returns 0, so a hint of 0 or an outdated size
  // still yields the whole content.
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

bool isRegularFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string> readRegularFile(const std::string& path, size_t maxSize) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it changes nothing
  // for the regular files read.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return systemError("open " + path, errno);
  struct stat st {};
  // Asking the open descriptor, not the path, ties the type and size to the file being read even
  // if the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return systemError("stat " + path, errno);
  if (!S_ISREG(st.st_mode)) return errorf("read {}: not a regular file", path);
  auto tooLarge = [&] { return errorf("read {}: larger than {} bytes", path, maxSize); };
  if (size_t(st.st_size) > maxSize) return tooLarge();
  VT_ASSIGN(std::string text, readAll(fd.get(), path, size_t(st.st_size)));
  // The file may have grown since fstat.
  if (text.size() > maxSize) return tooLarge();
  return text;
}

}  // namespace vantrel::base
