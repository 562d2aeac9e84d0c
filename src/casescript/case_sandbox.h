// The case's file sandbox: where the paths a script names are read and written.
//
// Relative paths are resolved against the test root; files the script writes
// go to copies inside the case's own temporary directory, so cases running at
// the same time never write below the test root. Script files (the test file
// and every `source`) are opened at their readable path.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>

namespace vantrel::casescript {

// A logical directory mapped onto a real one.
struct CaseDir {
  std::string path;        // the directory holding the mapped content
  bool temporary = false;  // writable copy inside `dir` (else a read-only fixture)
};

struct CaseSandbox {
  std::string root;  // the test root
  std::string dir;   // the case's temporary directory
  // Resolved path of a file the script wrote -> the file holding it inside `dir`.
  std::unordered_map<std::string, std::string> paths;
  // Resolved logical directory -> the directory it maps to.
  std::unordered_map<std::string, CaseDir> dirs;

  // An absolute path cleaned; any other path joined to `root` and cleaned.
  std::string resolve(std::string_view path) const;
  // Where to read the file or directory the script names `path`: the copy the
  // script wrote, or else the resolved path itself.
  std::string readable(std::string_view path) const;
};

}  // namespace vantrel::casescript
