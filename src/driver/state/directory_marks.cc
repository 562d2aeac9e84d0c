/*
 * Records the modification times of a data directory and its immediate subdirectories, and later
 * compares them by calling stat again. Deeper levels are not visited; a new subdirectory shows
 * through the root's own time.
 */
#include "driver/state/directory_marks.h"

#include <dirent.h>
#include <sys/stat.h>

#include <memory>

namespace vantrel::driver {
namespace {

std::optional<int64_t> modifiedNs(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
  return int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec;
}

}  // namespace

std::optional<std::vector<DirectoryMark>> markDirectories(const std::string& dataDir,
                                                          std::chrono::nanoseconds now) {
  std::string root = dataDir;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  // Only an empty argument gets here: the loop keeps the last character, so "/" stays "/".
  if (root.empty()) return std::nullopt;
  std::vector<std::string> paths = {root};
  {
    std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(root.c_str()), ::closedir);
    if (!dir) return std::nullopt;
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string name = e->d_name;
      if (name == "." || name == "..") continue;
      // Some file systems report no entry type, so those entries are kept for stat to decide
      // below.
      if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) paths.push_back(root + "/" + name);
    }
  }
  std::vector<DirectoryMark> marks;
  // With `now` at 1000 ms the limit is 950 ms: a directory changed at 960 ms yields nullopt.
  const int64_t settled = (now - kDirectorySettle).count();
  for (std::string& path : paths) {
    std::optional<int64_t> t = modifiedNs(path);
    if (!t) {
      // An entry of unknown type that is no directory is no database.
      if (&path != &paths.front()) continue;
      return std::nullopt;
    }
    if (*t > settled) return std::nullopt;
    marks.push_back({std::move(path), *t});
  }
  return marks;
}

bool directoriesUnchanged(const std::vector<DirectoryMark>& marks) {
  if (marks.empty()) return false;
  for (const DirectoryMark& m : marks) {
    // A directory that is gone gives nullopt, which equals no number, so it counts as changed.
    if (modifiedNs(m.path) != m.modifiedNs) return false;
  }
  return true;
}

}  // namespace vantrel::driver
