/*
 * Walks a directory tree through open descriptors and re-creates it under a new root; a separate
 * pass thins out single files in place. copyTree makes the root and hands both directories to
 * copyDir, which recurses into subdirectories and sends regular files through copyFile to
 * copyFileData. There a whole-file clone is tried first, then copyRange for one data region after
 * another. Below the root, entries are reached relative to their directory descriptors, and the
 * joined paths serve error messages. The first error ends the walk and travels back up the
 * recursion as a Status.
 */
#include "tree_copy.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// Copies bytes [begin, end) at the same offsets.
Status copyRange(int in, int out, off_t begin, off_t end, const std::string& path) {
  off_t inPos = begin;
  off_t outPos = begin;
  bool kernelCopy = true;
  while (inPos < end) {
    ssize_t n = -1;
    if (kernelCopy) {
      n = copy_file_range(in, &inPos, out, &outPos, static_cast<size_t>(end - inPos), 0);
      // These errors mean the kernel cannot copy between this pair of files, such as EXDEV across
      // file systems. The offsets advance only by bytes copied, so the fallback resumes at inPos.
      if (n < 0 && (errno == EXDEV || errno == ENOSYS || errno == EOPNOTSUPP || errno == EINVAL)) {
        kernelCopy = false;
        continue;
      }
      if (n > 0) continue;  // copy_file_range advanced both offsets
    } else {
      char buf[1 << 16];
      n = pread(in, buf, std::min<size_t>(sizeof buf, static_cast<size_t>(end - inPos)), inPos);
      // pwrite may write less than asked, so w counts what has arrived. The n > 0 test lets end of
      // file and read errors fall through to the checks below.
      for (ssize_t w = 0; n > 0 && w < n;) {
        const ssize_t m = pwrite(out, buf + w, static_cast<size_t>(n - w), outPos + w);
        if (m < 0 && errno == EINTR) continue;
        if (m < 0) return systemError("write " + path, errno);
        w += m;
      }
      if (n > 0) {
        inPos += n;
        outPos += n;
        continue;
      }
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("copy " + path, errno);
    break;  // the source shrank underneath us; copy what there is
  }
  return {};
}

// Copies a file's content, keeping its holes: the cached data files are mostly
// holes (unused InnoDB pages and log space), so only their data is copied.
Status copyFileData(int in, int out, off_t size, const std::string& path) {
  if (ioctl(out, FICLONE, in) == 0) return {};
  off_t pos = 0;
  while (pos < size) {
    // With size 1 MiB and data at 0-64K and 512K-576K, the passes copy those two ranges, then
    // ENXIO ends the loop and ftruncate restores the 1 MiB.
    off_t data = lseek(in, pos, SEEK_DATA);
    if (data < 0 && errno == ENXIO) break;  // only a hole is left
    if (data < 0) {
      // No hole support: copy the rest as data.
      VT_TRY(copyRange(in, out, pos, size, path));
      break;
    }
    off_t hole = lseek(in, data, SEEK_HOLE);
    // Without a hole position the rest counts as data, and pos = size ends the loop.
    if (hole < 0) hole = size;
    VT_TRY(copyRange(in, out, data, std::min(hole, size), path));
    pos = hole;
  }
  // Sets the size when the file ends in a hole.
  if (ftruncate(out, size) != 0) return systemError("truncate " + path, errno);
  return {};
}

Status copyFile(int fromDir, int toDir, const char* name, const struct stat& st,
                const std::string& toPath) {
  UniqueFd in(openat(fromDir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!in) return systemError("open " + toPath, errno);
  // O_EXCL makes an existing target an error instead of overwriting it.
  UniqueFd out(openat(toDir, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, st.st_mode & 07777));
  if (!out) return systemError("open " + toPath, errno);
  VT_TRY(copyFileData(in.get(), out.get(), st.st_size, toPath));
  return {};
}

// Both descriptors stay owned by the caller. The root has depth 0, so depth 16 is still copied and
// 17 is refused; this also bounds the descriptors held open, three per level.
Status copyDir(int fromDir, int toDir, const std::string& toPath, int depth) {
  if (depth > kMaxDepth) return errorf("copy {}: directory tree too deep", toPath);
  // closedir closes the descriptor given to fdopendir, while fromDir is still needed for the *at
  // calls. The duplicate shares fromDir's read position, so callers must pass a freshly opened
  // directory.
  const int listFd = dup(fromDir);
  if (listFd < 0) return systemError("open " + toPath, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> dir(fdopendir(listFd), closedir);
  if (!dir) {
    const int err = errno;
    close(listFd);
    return systemError("open " + toPath, err);
  }
  while (true) {
    // readdir returns null both at the end and on failure; only a changed errno tells them apart.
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
      // The spare byte holds the NUL that readlinkat does not write and reveals a link that grew:
      // for a 10-byte target, a result of 11 may be cut off and is refused.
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

Status punchZeroBlocks(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return systemError("open " + path, errno);
  constexpr size_t kBlock = 4096;
  std::vector<char> block(kBlock);
  const std::vector<char> zero(kBlock, 0);
  for (off_t pos = 0;; pos += static_cast<off_t>(kBlock)) {
    const ssize_t n = pread(fd.get(), block.data(), kBlock, pos);
    if (n < 0 && errno == EINTR) {
      // Cancels the loop's increment, so the same block is read again.
      pos -= static_cast<off_t>(kBlock);
      continue;
    }
    if (n < 0) return systemError("read " + path, errno);
    if (static_cast<size_t>(n) < kBlock) break;  // a partial tail block stays as it is
    if (block != zero) continue;
    // PUNCH_HOLE is only accepted together with KEEP_SIZE.
    if (fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, pos,
                  static_cast<off_t>(kBlock)) != 0) {
      if (errno == EOPNOTSUPP) return {};  // the file system keeps every block; fine
      return systemError("punch hole in " + path, errno);
    }
  }
  return {};
}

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
