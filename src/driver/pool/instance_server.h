// The real server instance behind a worker, which a case may stop and have
// started again on its own data.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/pool/worker_pool.h"

namespace vantrel::driver {

// Starts an instance (instance::openWithParameters) as a CaseServer that can
// stop and restart: a restart starts the same executable in the same
// directory again, with the parameters the caller gives.
base::Result<std::unique_ptr<CaseServer>> startInstanceServer(
    const base::Context& ctx, const std::string& executable, const std::string& directory,
    const std::vector<std::string>& parameters);

}  // namespace vantrel::driver
