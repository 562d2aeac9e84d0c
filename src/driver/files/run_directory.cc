#include "driver/files/run_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/temp_dirs.h"

namespace vantrel::driver {

namespace {

constexpr std::string_view kRunDirPrefix = "vantrel-";

// Whether the run that made `name` under `parentFd` has ended without
// cleaning up: the directory is ours and its owner file is not locked. On
// true `lock` holds the owner file locked, so that no other run takes the
// same directory for its own cleanup meanwhile.
bool ownerGone(int parentFd, const std::string& name, base::UniqueFd& lock) {
  struct stat st;
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return false;
  const std::string owner = base::joinPath(name, kRunOwnerFile);
  lock = base::UniqueFd(::openat(parentFd, owner.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // Without an owner file the directory was kept on purpose, or was made by
  // an older version: it stays.
  if (!lock) return false;
  return ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

// Removes what ended runs left under `parent`, as far as it can.
void removeAbandonedRunDirs(const std::string& parent) {
  base::UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parentFd) return;
  DIR* listing = ::fdopendir(::dup(parentFd.get()));
  if (listing == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(kRunDirPrefix)) names.emplace_back(name);
  }
  ::closedir(listing);
  for (const std::string& name : names) {
    base::UniqueFd lock;
    if (ownerGone(parentFd.get(), name, lock)) (void)base::removeTree(base::joinPath(parent, name));
  }
}

// Creates the owner file of `dir` locked. It is locked under another name
// and then renamed, so that no other run ever finds it unlocked.
base::Result<base::UniqueFd> lockOwnerFile(const std::string& dir) {
  const std::string owner = base::joinPath(dir, kRunOwnerFile);
  const std::string fresh = owner + "-new";
  base::UniqueFd fd(
      ::open(fresh.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) return base::systemError("create " + fresh, errno);
  if (::flock(fd.get(), LOCK_EX) != 0) return base::systemError("lock " + fresh, errno);
  const std::string pid = std::to_string(::getpid()) + "\n";
  (void)!::write(fd.get(), pid.data(), pid.size());
  if (::rename(fresh.c_str(), owner.c_str()) != 0)
    return base::systemError("rename " + fresh, errno);
  return fd;
}

}  // namespace

base::Result<RunDirectory> createRunDir(const std::string& parent) {
  VT_ASSIGN(std::string absolute, base::absPath(parent));
  removeAbandonedRunDirs(absolute);
  RunDirectory dir;
  VT_ASSIGN(dir.path, base::makeTempDir(absolute, std::string(kRunDirPrefix), parent));
  auto lock = lockOwnerFile(dir.path);
  if (!lock) {
    (void)base::removeTree(dir.path);
    return lock.error();
  }
  dir.lock = std::move(*lock);
  return dir;
}

void keepRunDirForTriage(const RunDirectory& dir) {
  if (!dir.path.empty()) (void)::unlink(base::joinPath(dir.path, kRunOwnerFile).c_str());
}

}  // namespace vantrel::driver
