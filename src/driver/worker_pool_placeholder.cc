// Placeholder for the worker pool, which is not built yet: until it is, a case
// run ends with this error (exit status 1, run directory kept). Delete this
// file when the real runPool lands.
#include "driver/worker_pool.h"

namespace vantrel::driver {

base::Status runPool(const base::Context&, const std::string&, const std::string&, int64_t,
                     const std::vector<SelectedCase>&, const CaseSetup&) {
  return base::Error("case mode is not built yet");
}

}  // namespace vantrel::driver
