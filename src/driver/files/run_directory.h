// The run directory: a fresh private directory per run under --run-dir that
// holds the instances' data, removed again after a successful run.
#pragma once

#include <string>

#include "base/result.h"

namespace vantrel::driver {

// Creates "<parent>/vantrel-<random suffix>" with permissions 0700 and returns
// its absolute path. Errors: "mkdirtemp <parent>/vantrel-*: <reason>" and the
// error of making the path absolute.
base::Result<std::string> createRunDir(const std::string& parent);

}  // namespace vantrel::driver
