/*
 * Writes a file's new content under a temporary name beside the target, then renames it into
 * place. replaceFile owns the sequence and the temporary file, while its callers supply just the
 * filling step, from memory or from another open file. The order fill, chmod, sync, close, rename,
 * directory sync must hold: the data has to be on disk before the new name points to it. makeDirs
 * stands apart and prepares directories; replaceFile does not call it.
 */
#include "driver/files/atomic_file.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/unique_fd.h"

namespace vantrel::driver {
namespace {

// Copies everything from `from` to `to`. Errors name the paths.
base::Status copyAll(int from, const std::string& fromPath, int to, const std::string& toPath) {
  std::vector<char> buf(64 * 1024);
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      // A signal can interrupt the read before any byte arrives; nothing is lost, so the read is
      // simply tried again.
      if (errno == EINTR) continue;
      return base::systemError("read " + fromPath, errno);
    }
    if (n == 0) return base::ok();
    VT_TRY(base::writeAll(to, std::string_view(buf.data(), size_t(n)), toPath));
  }
}

// Makes the rename itself durable; a file system that cannot sync
// directories is no error.
base::Status syncDirectory(const std::string& dir) {
  base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return base::systemError("open " + dir, errno);
  // EINVAL and EROFS mean the file system does not support this sync, so they pass; an error such
  // as EIO is still reported.
  if (::fsync(fd.get()) != 0 && errno != EINVAL && errno != EROFS)
    return base::systemError("sync " + dir, errno);
  return base::ok();
}

}  // namespace

base::Status replaceFile(const std::string& target, std::string_view tempPrefix, mode_t mode,
                         const FileFiller& fill) {
  const std::string dir = base::dirName(target);
  // The temporary file shares the target's directory because rename cannot move a file across file
  // systems. mkostemp overwrites the six X characters in place, so tempPath holds the real name
  // afterwards.
  std::string tempPath = base::joinPath(dir, std::string(tempPrefix) + "XXXXXX");
  // mkostemp creates the file with mode 0600; fchmod sets the wanted one.
  base::UniqueFd temp(::mkostemp(tempPath.data(), O_CLOEXEC));
  if (!temp) {
    return base::systemError("createtemp " + base::joinPath(dir, std::string(tempPrefix) + "*"),
                             errno);
  }
  base::Status filled = fill(temp.get(), tempPath);
  base::Status moded = base::ok();
  // fchmod is not subject to the umask, so the file gets exactly `mode`; 0600 is what mkostemp
  // already set.
  if (filled && mode != 0600 && ::fchmod(temp.get(), mode) != 0)
    moded = base::systemError("chmod " + tempPath, errno);
  base::Status synced = base::ok();
  if (filled && moded && ::fsync(temp.get()) != 0)
    synced = base::systemError("sync " + tempPath, errno);
  base::Status closed = base::ok();
  // The close runs even after a failed fill, and its result counts because some file systems
  // report write errors only here. release() gives up ownership first, so the destructor does not
  // close the descriptor again.
  if (::close(temp.release()) != 0) closed = base::systemError("close " + tempPath, errno);
  if (auto err = base::joinErrors({filled.optionalError(), moded.optionalError(),
                                   synced.optionalError(), closed.optionalError()})) {
    ::unlink(tempPath.c_str());
    return *err;
  }
  if (::rename(tempPath.c_str(), target.c_str()) != 0) {
    base::Error err = base::systemError("rename " + tempPath + " " + target, errno);
    ::unlink(tempPath.c_str());
    return err;
  }
  // From here the temporary name is gone; removing it again could hit a file
  // that another process has created under the same name since.
  return syncDirectory(dir);
}

base::Status writeFileAtomically(const std::string& target, std::string_view content,
                                 std::string_view tempPrefix, mode_t mode) {
  return replaceFile(target, tempPrefix, mode, [&](int fd, const std::string& tempPath) {
    return base::writeAll(fd, content, tempPath);
  });
}

base::Status copyFileAtomically(const std::string& source, const std::string& target,
                                std::string_view tempPrefix, mode_t mode) {
  // The source is opened before the temporary file exists, so a missing source leaves nothing
  // behind and the target untouched.
  base::UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return base::systemError("open " + source, errno);
  return replaceFile(target, tempPrefix, mode, [&](int fd, const std::string& tempPath) {
    return copyAll(in.get(), source, fd, tempPath);
  });
}

base::Status makeDirs(const std::string& dir, mode_t mode) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return base::systemError("mkdir " + dir, ENOTDIR);
  }
  // Parents are made first by recursion, which ends at an existing directory or where dirName
  // returns its own argument, as for "/".
  const std::string parent = base::dirName(dir);
  if (parent != dir) VT_TRY(makeDirs(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST)
    return base::systemError("mkdir " + dir, errno);
  // EEXIST also comes back when the name is taken by a plain file, so a second look confirms it is
  // a directory.
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::systemError("mkdir " + dir, ENOTDIR);
  return base::ok();
}

}  // namespace vantrel::driver
