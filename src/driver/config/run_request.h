// What the start-up hands to a run mode, and the error by which the worker
// pool tells the start-up that only cases failed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/config/case_selection.h"
#include "driver/config/case_setup.h"
#include "driver/config/server_address.h"

namespace vantrel::driver {

// One case-mode or query-mode run, as the start-up has prepared it.
struct RunRequest {
  base::Context ctx = base::Context::background();  // cancelled by SIGINT, SIGTERM, SIGHUP
  std::string executable;                           // absolute; empty with servers
  std::string runDir;                               // absolute, created for this run
  int64_t workers = 1;
  std::string query;                // query mode's statement
  std::vector<SelectedCase> cases;  // empty exactly in query mode
  CaseSetup setup;
  // Running servers to use instead of instances of the executable (--server).
  std::vector<ServerAddress> servers;
};

// The error ("cases failed") by which the worker pool reports that only cases
// failed. Recognised by identity: err.is(errCasesFailed()).
const base::Error& errCasesFailed();

}  // namespace vantrel::driver
