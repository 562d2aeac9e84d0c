// Query mode: start one instance in the run directory, run one statement over
// its Unix socket, print the rows to standard output, stop the instance.
#pragma once

#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::driver {

// Starts the instance, prints "vantrel: endpoint=... directory=..." to standard
// error, runs `statement` and prints each row as tab-separated text ("NULL" for
// NULL). The instance is closed on every way out; its close error is joined.
base::Status runQueryMode(const base::Context& ctx, const std::string& executable,
                          const std::string& runDir, const std::string& statement,
                          const std::vector<std::string>& parameters);

}  // namespace vantrel::driver
