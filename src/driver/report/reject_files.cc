/*
 * Maps a test file to its place under "rejects", creates that directory, and saves or removes the
 * files in it. Creating and removing both walk down from "rejects" one part at a time with lstat,
 * which does not follow links. They differ in what stops them: creation reports a link or
 * non-directory as an error, while removal quietly leaves everything as it is. The directory must
 * exist before saveReject is called.
 */
#include "driver/report/reject_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/paths.h"
#include "base/text.h"
#include "driver/files/atomic_file.h"

namespace vantrel::driver {
namespace {

// `path` relative to `base`, both absolute and clean, when `path` lies at or
// below `base`.
base::Result<std::string> relativeBelow(const std::string& base, const std::string& path) {
  if (path == base) return std::string(".");
  // The trailing slash makes the match end at a whole name: /r/cases2/a is not below /r/cases. The
  // root already ends in one.
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.compare(0, prefix.size(), prefix) != 0)
    return base::errorf("cannot make {} relative to {}", base::quote(path), base::quote(base));
  return path.substr(prefix.size());
}

}  // namespace

base::Result<std::string> rejectDirectory(const std::string& testRoot,
                                          const std::string& testFile) {
  // Drops the file name and then the "t" directory: /r/cases/a/b/t/x.test gives /r/cases/a/b, and
  // so the suite a/b.
  const std::string suiteDir = base::dirName(base::dirName(base::cleanPath(testFile)));
  VT_ASSIGN(std::string suite, relativeBelow(base::joinPath(testRoot, "cases"), suiteDir));
  return base::joinPath(testRoot, "rejects", suite);
}

base::Status makeRejectDirectory(const std::string& testRoot, const std::string& dir) {
  const std::string root = base::cleanPath(testRoot);
  VT_ASSIGN(std::string below,
            relativeBelow(base::joinPath(root, "rejects"), base::cleanPath(dir)));
  std::string path = base::joinPath(root, "rejects");
  std::vector<std::string> parts =
      below == "." ? std::vector<std::string>{} : base::split(below, '/');
  // Checks the path first and appends part i afterwards. For a/b it visits rejects, rejects/a and
  // rejects/a/b, and returns at i = 2; for "." there are no parts and only rejects itself is
  // visited.
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) == 0) {
      if (S_ISLNK(st.st_mode))
        return base::errorf("refusing to write rejects through the symbolic link {}", path);
      if (!S_ISDIR(st.st_mode)) return base::systemError("mkdir " + path, ENOTDIR);
    } else if (errno != ENOENT || (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)) {
      // EEXIST from mkdir does not end up here: another worker may have made the same directory
      // since the first lstat, so the branch below looks at what is there now.
      return base::systemError("mkdir " + path, errno);
    } else if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      // Something other than our directory took the name between the two calls.
      return base::systemError("mkdir " + path, ENOTDIR);
    }
    if (i == parts.size()) return base::ok();
    path = base::joinPath(path, parts[i]);
  }
}

std::string rejectFileName(const std::string& testFile) {
  std::string name = base::baseName(testFile);
  // Only the last extension goes: a.b.test gives a.b.reject, and a name without a dot is kept
  // whole.
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name + ".reject";
}

base::Status saveReject(const std::string& outputPath, const std::string& rejectPath) {
  // The reject keeps the temporary file's private mode 0600.
  return copyFileAtomically(outputPath, rejectPath, ".reject-", 0600);
}

base::Status removeOldReject(const std::string& testRoot, const std::string& testFile) {
  VT_ASSIGN(std::string dir, rejectDirectory(testRoot, testFile));
  const std::string root = base::joinPath(base::cleanPath(testRoot), "rejects");
  VT_ASSIGN(std::string below, relativeBelow(root, base::cleanPath(dir)));
  // Only through real directories: a planted link must not make us remove
  // files elsewhere. A missing directory holds no old reject.
  std::string path = root;
  std::vector<std::string> parts =
      below == "." ? std::vector<std::string>{} : base::split(below, '/');
  for (size_t i = 0;; ++i) {
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return base::ok();
      return base::systemError("lstat " + path, errno);
    }
    // Also true for a symbolic link, even one to a directory, because lstat describes the link
    // itself.
    if (!S_ISDIR(st.st_mode)) return base::ok();
    if (i == parts.size()) break;
    path = base::joinPath(path, parts[i]);
  }
  const std::string reject = base::joinPath(dir, rejectFileName(testFile));
  const std::string diff =
      reject.substr(0, reject.size() - std::string_view(".reject").size()) + ".diff";
  // Either file may be absent, as when a mismatch left a reject but no diff. unlink does not
  // follow a link in the last part, so a link with such a name is removed, not its target.
  for (const std::string& file : {reject, diff}) {
    if (::unlink(file.c_str()) != 0 && errno != ENOENT)
      return base::systemError("remove " + file, errno);
  }
  return base::ok();
}

}  // namespace vantrel::driver
