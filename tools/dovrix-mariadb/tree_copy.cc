#include "tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"

namespace dovrix_mariadb {

using vantrel::base::errorf;
using vantrel::base::joinPath;
using vantrel::base::Status;
using vantrel::base::systemError;
using vantrel::base::UniqueFd;

namespace {

// A data directory is two levels deep; anything deeper is not ours.
constexpr int kMaxDepth = 16;

Status copyFileData(int in, int out, off_t size, const std::string& path) {
  if (ioctl(out, FICLONE, in) == 0) return {};
  off_t done = 0;
  bool kernelCopy = true;
  while (done < size) {
    ssize_t n = -1;
    if (kernelCopy) {
      n = copy_file_range(in, nullptr, out, nullptr, static_cast<size_t>(size - done), 0);
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernelCopy = false;
        continue;
      }
    } else {
      char buf[1 << 16];
      n = pread(in, buf, sizeof buf, done);
      if (n > 0) {
        for (ssize_t w = 0; w < n;) {
          const ssize_t m = pwrite(out, buf + w, static_cast<size_t>(n - w), done + w);
          if (m < 0 && errno == EINTR) continue;
          if (m < 0) return systemError("write " + path, errno);
          w += m;
        }
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("copy " + path, errno);
    if (n == 0) break;  // the source shrank underneath us; copy what there is
    done += n;
  }
  return {};
}

Status copyFile(int fromDir, int toDir, const char* name, const struct stat& st,
                const std::string& toPath) {
  UniqueFd in(openat(fromDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return systemError("open " + toPath, errno);
  UniqueFd out(openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return systemError("open " + toPath, errno);
  VT_TRY(copyFileData(in.get(), out.get(), st.st_size, toPath));
  return {};
}

Status copyDir(int fromDir, int toDir, const std::string& toPath, int depth) {
  if (depth > kMaxDepth) return errorf("copy {}: directory tree too deep", toPath);
  const int listFd = dup(fromDir);
  if (listFd < 0) return systemError("open " + toPath, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), closedir);
  if (!dir) {
    const int err = errno;
    close(listFd);
    return systemError("open " + toPath, err);
  }
  while (true) {
    errno = 0;
    const dirent* entry = readdir(dir.get());
    if (!entry) {
      if (errno != 0) return systemError("read directory " + toPath, errno);
      break;
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string target = joinPath(toPath, name);
    struct stat st {};
    if (fstatat(fromDir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return systemError("stat " + target, errno);
    }
    if (S_ISREG(st.st_mode)) {
      VT_TRY(copyFile(fromDir, toDir, name.c_str(), st, target));
    } else if (S_ISDIR(st.st_mode)) {
      if (mkdirat(toDir, name.c_str(), st.st_mode & 07777) != 0) {
        return systemError("mkdir " + target, errno);
      }
      UniqueFd sub(openat(fromDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      UniqueFd subOut(openat(toDir, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (!sub || !subOut) return systemError("open " + target, errno);
      VT_TRY(copyDir(sub.get(), subOut.get(), target, depth + 1));
    } else if (S_ISLNK(st.st_mode)) {
      std::vector<char> link(static_cast<size_t>(st.st_size) + 1);
      const ssize_t n = readlinkat(fromDir, name.c_str(), link.data(), link.size());
      if (n < 0 || static_cast<size_t>(n) >= link.size()) {
        return systemError("readlink " + target, n < 0 ? errno : ENAMETOOLONG);
      }
      link[static_cast<size_t>(n)] = '\0';
      if (symlinkat(link.data(), toDir, name.c_str()) != 0) {
        return systemError("symlink " + target, errno);
      }
    } else {
      return errorf("copy {}: not a regular file, directory or symbolic link", target);
    }
  }
  return {};
}

}  // namespace

Status copyTree(const std::string& from, const std::string& to) {
  UniqueFd in(open(from.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!in) return systemError("open " + from, errno);
  struct stat st {};
  if (fstat(in.get(), &st) != 0) return systemError("stat " + from, errno);
  if (mkdir(to.c_str(), st.st_mode & 07777) != 0) return systemError("mkdir " + to, errno);
  UniqueFd out(open(to.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!out) return systemError("open " + to, errno);
  return copyDir(in.get(), out.get(), to, 0);
}

}  // namespace dovrix_mariadb
