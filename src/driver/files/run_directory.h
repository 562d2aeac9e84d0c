// The run directory: a fresh private directory per run under --run-dir that
// holds the instances' data, removed again after a successful run.
//
// A run that is killed cannot clean up, and its directory, with every
// instance's data, would stay for good. So each run directory holds an owner
// file that its run keeps locked while it lives; a later run under the same
// parent removes the directories whose lock nobody holds any more. A run
// that ends by itself and keeps its directory for triage removes the owner
// file first, so that its directory stays until somebody deletes it.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::driver {

// The name of the owner file inside a run directory.
inline constexpr std::string_view kRunOwnerFile = ".owner";

// A run directory and the lock that marks its run as alive.
struct RunDirectory {
  std::string path;     // absolute
  base::UniqueFd lock;  // the owner file, locked while the run lives
};

// Removes the directories "<parent>/vantrel-*" whose owner file is not
// locked, and then creates "<parent>/vantrel-<random suffix>" with
// permissions 0700 and its locked owner file. A directory that cannot be
// removed stays; that is no error. Errors: "mkdirtemp <parent>/vantrel-*:
// <reason>", the error of making the path absolute and that of the owner
// file.
base::Result<RunDirectory> createRunDir(const std::string& parent);

// Keeps `dir` for triage: without its owner file no later run removes it.
void keepRunDirForTriage(const RunDirectory& dir);

}  // namespace vantrel::driver
