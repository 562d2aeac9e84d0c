// A private temporary directory for a test, removed with everything in it at
// the end, and small helpers to lay out files below it.
#pragma once

#include <string>

namespace vantrel::driver::testing {

class TempTree {
 public:
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Absolute path of the directory.
  const std::string& path() const { return path_; }
  // path() joined with `rel`.
  std::string at(const std::string& rel) const;

  // Writes `content` to `rel`, creating parent directories; returns the path.
  std::string write(const std::string& rel, const std::string& content = "") const;
  // Creates the directory `rel` and its parents; returns the path.
  std::string mkdir(const std::string& rel) const;
  // Creates a symbolic link at `rel` pointing to `target` (taken as written).
  std::string symlink(const std::string& target, const std::string& rel) const;
  // Writes cases/<suite>/t/<name>.test and cases/<suite>/r/<name>.result
  // (suite "" for a case without a suite).
  void addCase(const std::string& suite, const std::string& name) const;

 private:
  std::string path_;
};

// The whole content of the file at `path`; empty when it cannot be read.
std::string readFile(const std::string& path);

}  // namespace vantrel::driver::testing
