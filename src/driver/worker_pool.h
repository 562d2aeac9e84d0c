// The worker pool that runs the selected cases of a case-mode run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/case_selection.h"
#include "driver/case_setup.h"

namespace vantrel::driver {

// Runs `cases` (not empty) on min(workers, cases) workers, each with a private
// server instance under `runDir`, and reports the attempts and a summary on
// standard error. Returns errCasesFailed() when only cases failed, an error
// whose first line is "interrupted" when `ctx` was cancelled, and the workers'
// errors otherwise.
base::Status runPool(const base::Context& ctx, const std::string& executable,
                     const std::string& runDir, int64_t workers,
                     const std::vector<SelectedCase>& cases, const CaseSetup& setup);

}  // namespace vantrel::driver
