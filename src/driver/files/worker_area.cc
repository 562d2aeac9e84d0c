/*
 * Lays out one server's private directory tree and describes it to the sandbox and the scripts.
 * Working out the paths touches no disk; preparing the area then creates the directories and
 * copies the fixture folders recursively, stopping at the first error and leaving in place what
 * was already made. The list of server-files entries ties checking, copying, sandboxing and
 * dropping together: it has to pass the check first, because the other functions join its entries
 * to paths as they stand.
 */
#include "driver/files/worker_area.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "base/file_write.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"

namespace vantrel::driver {
namespace {

// Folders nest no deeper than this in a server-files copy; deeper usually
// means a symbolic link that leads back up the tree.
constexpr int kMaxCopyDepth = 32;

// An existing directory is an error, so an area cannot be prepared twice; only an interrupted call
// is repeated.
base::Status makeDir(const std::string& path, mode_t mode) {
  while (::mkdir(path.c_str(), mode) != 0) {
    if (errno != EINTR) return base::systemError("mkdir " + path, errno);
  }
  return base::ok();
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// Copies the directory `from` to the new directory `to`, following links:
// directories and regular files keep their permission bits plus the owner's
// read and write (so the scripts can change and remove what the server may
// read); other kinds of file are left out.
base::Status copyFolder(const std::string& from, const std::string& to, int depth) {
  // The named folder itself is depth 0, so folders down to depth 32 are copied and one at depth 33
  // fails the whole copy.
  if (depth > kMaxCopyDepth)
    return base::errorf("copy {}: folders nested more than {} deep", base::quote(from),
                        kMaxCopyDepth);
  // Each level keeps its directory open while its subfolders are copied, so up to 33 handles are
  // open at once; the deleter closes them on every return.
  std::unique_ptr<DIR, DirCloser> dir(::opendir(from.c_str()));
  if (!dir) return base::systemError("open " + from, errno);
  struct stat self {};
  if (::fstat(::dirfd(dir.get()), &self) != 0) return base::systemError("stat " + from, errno);
  // The owner's bits are needed at once, to create entries in the copy: a source folder of mode
  // 0555 asks for 0755.
  VT_TRY(makeDir(to, (self.st_mode & 07777) | S_IRWXU));
  for (;;) {
    // readdir returns null both at the end and on failure, and only errno tells them apart, so a
    // value left by the previous entry must be cleared.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) return base::systemError("read directory " + from, errno);
      return base::ok();
    }
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    const std::string source = base::joinPath(from, name);
    const std::string target = base::joinPath(to, name);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0) {
      if (errno == ENOENT) continue;  // a dangling link names nothing to copy
      return base::systemError("stat " + source, errno);
    }
    if (S_ISDIR(st.st_mode)) {
      VT_TRY(copyFolder(source, target, depth + 1));
    } else if (S_ISREG(st.st_mode)) {
      // Unlike folders, files lose their set-id and sticky bits; a 0444 file is copied with mode
      // 0644.
      VT_TRY(base::copyRegularFile(source, target, (st.st_mode & 0777) | S_IRUSR | S_IWUSR));
    }
  }
}

}  // namespace

WorkerArea workerArea(const std::string& workerDir) {
  WorkerArea area;
  area.root = base::cleanPath(workerDir);
  area.instanceDir = base::joinPath(area.root, "mysqld.1");
  area.dataDir = base::joinPath(area.instanceDir, "data");
  area.tmp = base::joinPath(area.root, "tmp");
  return area;
}

base::Status prepareWorkerArea(const WorkerArea& area, const std::string& testRoot,
                               const std::vector<std::string>& serverFiles) {
  VT_TRY(makeDir(area.instanceDir, 0700));
  VT_TRY(makeDir(area.tmp, 0700));
  // The suites search the server's error log where their harness keeps it,
  // W/log/mysqld.1.err: the instance's console log, under that name.
  const std::string logDir = base::joinPath(area.root, "log");
  VT_TRY(makeDir(logDir, 0700));
  // The target is relative to the log folder, so the link still works after the worker directory
  // is renamed; it may dangle until the console log exists.
  if (::symlink("../mysqld.1/console.log", base::joinPath(logDir, "mysqld.1.err").c_str()) != 0)
    return base::systemError("symlink " + base::joinPath(logDir, "mysqld.1.err"), errno);
  for (const std::string& entry : serverFiles) {
    const std::string source = base::joinPath(testRoot, entry);
    struct stat st {};
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return base::errorf("server files {}: not a directory", source);
    // An entry such as suite/x/std_data needs its parents in the area.
    std::string parent = area.root;
    // For suite/x/std_data this makes suite and suite/x but not the last element, which copyFolder
    // must create itself. Entries may share parents, hence EEXIST is accepted here, but they must
    // not repeat or contain one another.
    const std::vector<std::string> elements = base::split(entry, '/');
    for (size_t i = 0; i + 1 < elements.size(); ++i) {
      parent = base::joinPath(parent, elements[i]);
      if (::mkdir(parent.c_str(), 0700) != 0 && errno != EEXIST)
        return base::systemError("mkdir " + parent, errno);
    }
    VT_TRY(copyFolder(source, base::joinPath(area.root, entry), 0));
  }
  return base::ok();
}

base::Status dropServerFiles(const std::string& dir, const std::vector<std::string>& serverFiles) {
  // Only the entry's own folder goes: parents made for it, such as suite/x, stay behind.
  for (const std::string& entry : serverFiles) VT_TRY(base::removeTree(base::joinPath(dir, entry)));
  return base::ok();
}

std::string serverFilesEntryError(const std::string& entry) {
  const std::string why = fmt::format(
      "server-files entry {} must name a folder below the test root", base::quote(entry));
  if (entry.empty() || entry.front() == '/' || base::cleanPath(entry) != entry) return why;
  // Whole elements are compared, so ../data is refused while this test lets ..data pass.
  for (const std::string& element : base::split(entry, '/'))
    if (element == ".." || element == ".") return why;
  // Only the first element can collide: tmp/x is refused, suite/tmp is not. Without a slash, find
  // gives npos and the whole entry is compared.
  const std::string first = entry.substr(0, entry.find('/'));
  if (first == "mysqld.1" || first == "tmp" || first == "log")
    return fmt::format("server-files entry {} collides with the server's own {} folder",
                       base::quote(entry), first);
  return "";
}

std::string areaParameter(const WorkerArea& area) { return "secure_file_priv=" + area.root; }

casescript::ServerArea sandboxArea(const WorkerArea& area,
                                   const std::vector<std::string>& serverFiles) {
  casescript::ServerArea sandbox;
  sandbox.root = area.root;
  sandbox.dataDir = area.dataDir;
  // The area's root, the instance directory and the log folder are not listed as open.
  sandbox.openDirs = {area.dataDir, area.tmp};
  for (const std::string& entry : serverFiles)
    sandbox.openDirs.push_back(base::joinPath(area.root, entry));
  return sandbox;
}

std::vector<std::pair<std::string, std::string>> harnessVariables(const WorkerArea& area,
                                                                  const std::string& testRoot,
                                                                  const std::string& port,
                                                                  const std::string& socket) {
  return {{"MYSQLTEST_VARDIR", area.root},
          {"MYSQL_TMP_DIR", area.tmp},
          {"MYSQL_TEST_DIR", testRoot},
          {"MASTER_MYPORT", port},
          {"MASTER_MYSOCK", socket}};
}

std::string suiteDirectory(const std::string& testFile) {
  std::string file = base::cleanPath(testFile);
  // realpath allocates its result with malloc, hence the free deleter; on null the cleaned path
  // stays in use.
  if (std::unique_ptr<char, decltype(&std::free)> real(::realpath(testFile.c_str(), nullptr),
                                                       &std::free);
      real)
    file = real.get();
  const std::string dir = base::dirName(file);
  // Only one folder named t is stripped: /s/x/t/a.test gives /s/x, and /s/x/a.test gives /s/x too.
  return base::baseName(dir) == "t" ? base::dirName(dir) : dir;
}

}  // namespace vantrel::driver
