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

struct CaseSandbox {
  std::string root;  // the test root
  std::string dir;   // the case's temporary directory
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
  // directory mapping, the mapped path; otherwise the registered copy
  // "<n>-<last element>" directly inside `dir`, registered on first use (n
  // counts the paths registered before). The same path always gets the same
  // copy. Errors: "read-only fixture %q" (the path as given) below a fixture
  // mapping; "no case directory" while `dir` is not an absolute path.
  base::Result<std::string> writable(std::string_view path);

  // Whether `path` (already resolved) lies strictly below `dir`.
  bool insideCaseDir(std::string_view path) const;
};

}  // namespace vantrel::casescript
