// Private temporary directories and whole-tree removal.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrel::base {

// Creates "<dir>/<prefix><random suffix>" with permissions 0700 and returns
// its path. `shownDir` names the directory in the error ("mkdirtemp
// <shownDir>/<prefix>*: <reason>"); it defaults to `dir`.
Result<std::string> makeTempDir(const std::string& dir, const std::string& prefix,
                                const std::string& shownDir = "");

// Removes `path` and everything below it; symbolic links are removed, never
// followed. A missing path is no error. Errors: "remove <path>: <reason>".
Status removeTree(const std::string& path);

}  // namespace vantrel::base
