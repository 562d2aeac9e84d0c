// The server control a worker hands to each case on an instance it owns:
// shutdown_server and send_shutdown stop the instance, and the expect file
// ($MYSQLTEST_VARDIR/tmp/mysqld.1.expect) says when it starts again and with
// which extra options:
//   wait                   stay stopped (the script writes this first)
//   restart                start again on the same data
//   restart: --opt=v ...   the same, with these server options added
// The restarted instance listens on the same port, so the case's sessions
// reconnect where they were. The worker replaces an instance that a case
// stopped once the case is over, so the next case finds the suite's options.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/interpreter/server_control.h"
#include "driver/pool/worker_pool.h"

namespace vantrel::driver {

// What an expect file asks for.
struct RestartRequest {
  bool restart = false;  // false: wait
  // The server options of "restart: ..." as instance parameters (name=value
  // or a switch name, without the leading "--").
  std::vector<std::string> parameters;
};

// Reads an expect file's text: its last line that is not blank is the
// request. Errors: "unsupported request %q" for any other
// first word (restart_abort, restart_bindir, ...), "invalid server option %q
// in restart request" for a word that is not a --option.
base::Result<RestartRequest> parseExpectFile(std::string_view text);

class CaseRestarts : public casescript::ServerControl {
 public:
  // `parameters`: what the instance started with, its last entry being the
  // file area's limit, which stays last after a restart's own options.
  // `port`: the instance's SQL port, kept across restarts.
  CaseRestarts(CaseServer& server, std::string expectFile, std::vector<std::string> parameters,
               std::string port)
      : server_(server),
        expectFile_(std::move(expectFile)),
        parameters_(std::move(parameters)),
        port_(std::move(port)) {}

  base::Status shutDown(const base::Context& ctx, base::Duration grace) override;
  base::Status requestShutdown() override;
  base::Status beforeStep(const base::Context& ctx) override;

  // The case stopped its server at least once: the instance must not serve
  // the next case as it is.
  bool used() const { return used_; }
  // The expect file exists while the server runs: the script is about to
  // stop it (and says whether to wait or to start it again).
  bool stopAnnounced() const;

 private:
  base::Status restart(const base::Context& ctx, const RestartRequest& request);
  // A stop the script did not announce in the expect file is a crash to it.
  // Error: "the server stopped during the case with no request in %s: ...".
  base::Status expectFileWritten() const;

  CaseServer& server_;
  const std::string expectFile_;
  const std::vector<std::string> parameters_;
  const std::string port_;
  bool used_ = false;
  bool stopped_ = false;        // stopped and not yet started again
  bool shutdownAsked_ = false;  // send_shutdown, not seen through yet
};

// The server control of a case on a group of servers: each restarts through
// its own expect file (mysqld.N.expect). shutdown_server and send_shutdown
// stop the server whose expect file the script has just written (the
// restart includes write "wait" or "restart" there before they stop a
// server), or the first when that names none or several.
class GroupRestarts : public casescript::ServerControl {
 public:
  // `servers`: one control per server, the first server's first; not owned.
  explicit GroupRestarts(std::vector<CaseRestarts*> servers) : servers_(std::move(servers)) {}

  base::Status shutDown(const base::Context& ctx, base::Duration grace) override {
    return announced().shutDown(ctx, grace);
  }
  base::Status requestShutdown() override { return announced().requestShutdown(); }
  base::Status beforeStep(const base::Context& ctx) override {
    for (CaseRestarts* server : servers_) VT_TRY(server->beforeStep(ctx));
    return base::ok();
  }
  // A server of the group was stopped: the group must not serve the next
  // case as it is.
  bool used() const {
    for (const CaseRestarts* server : servers_) {
      if (server->used()) return true;
    }
    return false;
  }

 private:
  CaseRestarts& announced() const;

  std::vector<CaseRestarts*> servers_;
};

// The expect file of the instance in `instanceDir`, in the area's tmp
// directory: named after the instance directory, as the server's own tmpdir
// is.
std::string expectFilePath(const std::string& areaTmp, const std::string& instanceDir);

}  // namespace vantrel::driver
