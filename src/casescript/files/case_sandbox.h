// The case's file sandbox: where the paths a script names are read and written.
//
// Relative paths are resolved against the test root; files the script writes
// go to copies inside the case's own temporary directory, so cases running at
// the same time never write below the test root. A script can map a logical
// directory onto a read-only fixture directory (`fixture_dir`) or onto a
// fresh writable directory inside the case directory (`temp_dir`). Script
// files (the test file and every `source`) are opened at their readable path.
//
// Every path this record hands out for writing lies inside `dir`: a
// registered copy is a direct child of `dir` whatever the script named, and a
// temporary directory's content is reached only through lexically cleaned
// paths below it.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"

namespace vantrel::casescript {

// A logical directory mapped onto a real one.
struct CaseDir {
  std::string path;        // the directory holding the mapped content
  bool temporary = false;  // writable copy inside `dir` (else a read-only fixture)
};

// Where `mappedDir` sends a path: the path inside the mapped directory and
// the mapping that applied (null when none did).
struct MappedPath {
  std::string path;
  const CaseDir* dir = nullptr;
};

// The server's file area: a directory tree private to the worker that the
// server may read and write (its secure_file_priv), holding its data
// directory, a tmp directory and copies of the suite's server files. An empty
// `root` means no area is known: file paths in SQL then reach the server as
// the sandbox maps them and nothing more.
struct ServerArea {
  std::string root;
  // Where the server resolves a relative file name that holds a "/" (a bare
  // name lies in the current database's directory below it).
  std::string dataDir;
  // Directories the script's file commands read, write and remove in place,
  // as the server sees them: the data directory, tmp, the server files.
  std::vector<std::string> openDirs;
};

struct CaseSandbox {
  std::string root;  // the test root
  std::string dir;   // the case's temporary directory
  ServerArea area;   // the server's file area; see ServerArea
  // Resolved path of a file the script wrote -> the file holding it inside `dir`.
  std::unordered_map<std::string, std::string> paths;
  // Resolved logical directory -> the directory it maps to.
  std::unordered_map<std::string, CaseDir> dirs;
  // The readable path named by `require`, waiting for the next SQL statement
  // (the required query); empty when none is waiting.
  std::string require;

  // An absolute path cleaned; any other path joined to `root` and cleaned.
  std::string resolve(std::string_view path) const;

  // The mapping of the resolved path `resolved` through `dirs`: the deepest
  // logical directory that holds it (itself included) wins, and the result
  // is that entry's directory joined with the rest of the path.
  MappedPath mappedDir(const std::string& resolved) const;

  // Where to read the file or directory the script names `path`: the copy the
  // script wrote, else the path inside a mapped directory, else the resolved
  // path itself (fixtures are read in place).
  std::string readable(std::string_view path) const;

  // Where to write the file the script names `path`: inside a temporary
  // directory mapping, the mapped path; where inPlace says so (the server's
  // file area), the path itself; otherwise the registered copy
  // "<n>-<last element>" directly inside `dir`, registered on first use (n
  // counts the paths registered before). The same path always gets the same
  // copy. Errors: "read-only fixture %q" (the path as given) below a fixture
  // mapping; "no case directory" while `dir` is not an absolute path.
  base::Result<std::string> writable(std::string_view path);

  // Where to create, empty or remove the directory the script names `path`:
  // inside a temporary directory mapping, the mapped path; the registered
  // copy when the script wrote a file of that name; where inPlace (with open
  // directories themselves) says so, the path itself; otherwise a directory
  // of its own inside `dir` ("made/<n>-<last element>"), mapped as a
  // temporary directory on first use so that the paths below it lead into
  // it. Only the folder "made" that holds such directories is created.
  // Errors as for writable, and the creation error of that folder.
  base::Result<std::string> writableDir(std::string_view path);

  // Checks that the directory holding `target` (a result of writable or
  // writableDir), with symbolic links followed, still lies within the case
  // directory or the server's file area, so that no link leads a write
  // elsewhere. A holding directory that does not exist passes: the write
  // itself fails there. Error: "%q leads outside the case's files" (the path
  // as the script gave it).
  base::Status confined(const std::string& target, std::string_view path) const;

  // Whether a write to `path` (clean and absolute) happens in place: below
  // one of the area's open directories (or one of them itself, when
  // `orOpenDir`), or anywhere else strictly below the area's root but
  // outside the instance's directory (the parent of its data directory).
  bool inPlace(std::string_view path, bool orOpenDir) const;

  // Whether `path` (already resolved) lies strictly below `dir`.
  bool insideCaseDir(std::string_view path) const;

  // Whether `path` (clean and absolute) lies within the server's file area
  // (the area's root itself included); false when there is no area.
  bool insideArea(std::string_view path) const;

  // A copy of the regular file `source` inside `dir`, readable by the
  // server, made on first use for each source (later calls give the same
  // copy). The server reads fixtures through such copies: its own limit
  // keeps it inside the area, which the test root is not. Errors: the
  // operating system's, naming the file.
  base::Result<std::string> staged(const std::string& source);

  // Source file -> its copy inside `dir` (see staged).
  std::unordered_map<std::string, std::string> stagedCopies;
};

}  // namespace vantrel::casescript
