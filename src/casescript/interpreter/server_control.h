// What a case may do to the server it runs on: stop it, and have it started
// again on its own data. The run driver implements this for servers it owns
// and hands it to the case; the interpreter knows nothing of instances.
//
// The conversation follows the test scripts' own convention: before a stop
// the script writes "wait" into the server's expect file
// ($MYSQLTEST_VARDIR/tmp/<server>.expect); once it writes "restart" or
// "restart: <server options>" there, the server starts again (the options
// joined to the case's own), and the script reconnects.
#pragma once

#include "base/context.h"
#include "base/result.h"

namespace vantrel::casescript {

class ServerControl {
 public:
  virtual ~ServerControl() = default;
  // Stops the server: a clean shutdown for at most `grace`, then a kill (a
  // zero grace kills at once). Returns once the server has ended.
  virtual base::Status shutDown(const base::Context& ctx, base::Duration grace) = 0;
  // Asks for a clean shutdown and returns at once; the server's end is
  // noticed before a later step.
  virtual base::Status requestShutdown() = 0;
  // Runs before every step: notices a server that has ended, and starts a
  // stopped server again once its expect file asks for it.
  virtual base::Status beforeStep(const base::Context& ctx) = 0;
};

}  // namespace vantrel::casescript
