// Moving a directory aside under a name that is still free.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::driver {

// Renames `dir` to the first of candidate(1), candidate(2), ... that does not
// exist and returns that path. The caller must be the only one that makes
// such names (a worker puts its number in them), so that a name found free
// stays free until the rename. Errors: "<action> <dir>: <reason>".
base::Result<std::string> renameAside(const std::string& dir,
                                      const std::function<std::string(int)>& candidate,
                                      std::string_view action);

}  // namespace vantrel::driver
