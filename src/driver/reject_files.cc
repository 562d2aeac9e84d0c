/*
 * Works out where the reject file of a test goes and copies the output there. The directory
 * mirrors the suite's place under "cases" in a parallel "rejects" tree.
 */
#include "driver/reject_files.h"

#include "base/paths.h"
#include "base/text.h"
#include "driver/atomic_file.h"

namespace vantrel::driver {
namespace {

// `path` relative to `base`, both absolute and clean, when `path` lies at or
// below `base`.
base::Result<std::string> relativeBelow(const std::string& base, const std::string& path) {
  if (path == base) return std::string(".");
  // The trailing slash keeps "/t/cases2" from passing as below "/t/cases"; the root already ends
  // in one.
  const std::string prefix = base == "/" ? base : base + "/";
  if (path.compare(0, prefix.size(), prefix) != 0)
    return base::errorf("cannot make {} relative to {}", base::quote(path), base::quote(base));
  return path.substr(prefix.size());
}

}  // namespace

base::Result<std::string> rejectDirectory(const std::string& testRoot,
                                          const std::string& testFile) {
  // Dropping two path parts gives the suite: "/t/cases/a/x/one.test" yields "/t/cases/a", hence
  // "/t/rejects/a".
  const std::string suiteDir = base::dirName(base::dirName(base::cleanPath(testFile)));
  VT_ASSIGN(std::string suite, relativeBelow(base::joinPath(testRoot, "cases"), suiteDir));
  return base::joinPath(testRoot, "rejects", suite);
}

std::string rejectFileName(const std::string& testFile) {
  std::string name = base::baseName(testFile);
  // Only the last extension goes: "a.b.test" becomes "a.b.reject".
  if (auto dot = name.rfind('.'); dot != std::string::npos) name.resize(dot);
  return name + ".reject";
}

base::Status saveReject(const std::string& outputPath, const std::string& rejectPath) {
  // The reject keeps the temporary file's private mode 0600.
  return copyFileAtomically(outputPath, rejectPath, ".reject-", 0600);
}

}  // namespace vantrel::driver
