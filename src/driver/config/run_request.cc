/*
 * Supplies the one static error object that callers compare by identity.
 */
#include "driver/config/run_request.h"

namespace vantrel::driver {

const base::Error& errCasesFailed() {
  static const base::Error failed("cases failed");
  return failed;
}

}  // namespace vantrel::driver
