// Private server instances: start one in its own directory, wait until it
// answers SQL, and stop it.
//
// An instance directory is laid out as
//   <dir>/run                 the server's runtime directory (made here, 0700)
//   <dir>/run/dovrix.clients  the client lock file (shared flock while in use)
//   <dir>/run/sql.sock        the server's Unix socket (made by the server)
//   <dir>/console.log         the server's standard output and error
// The server runs as a child process in a process group of its own and is
// stopped with SIGKILL to that whole group (a server executable may be a
// wrapper script with children): there is no graceful shutdown of a
// throw-away instance. The server also dies when the runner is killed (a
// parent-death signal). Closing never removes the directory; callers decide
// about it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/unique_fd.h"
#include "instance/server_process.h"
#include "mysql/settings.h"

namespace vantrel::instance {

class Instance;

// Starts the server `executable` in `directory` (which must exist and must not
// hold a `run` directory yet) with the default parameters merged with
// `parameters`, and waits until it answers a ping over its Unix socket.
// Where the kernel offers Landlock, the server and everything it starts are
// confined to the paths server_confinement.h describes: it writes only in
// `directory` and in the file area of its last secure_file_priv parameter.
//
// Errors, with nothing of the server left running:
//  - "invalid dovrix parameter %q, expected name=value" (nothing created);
//  - the file system's error naming the path ("mkdir <dir>/run: file exists");
//  - the context's error when it is already done before the lock is taken;
//  - failures of the lock file, the lock, console.log, the socket alias,
//    the confinement's ruleset or the process start;
//  - "dovrix exited before SQL readiness (<state>), see <dir>/console.log"
//    when the server ends during the wait;
//  - "SQL readiness: <context error> (last error: <last probe error>)" when no
//    probe succeeds within 30 seconds or `ctx` ends first; the probe error
//    names its step unless it is the dial's own ("handshake: EOF",
//    "ping: context deadline exceeded").
// Every blocking step (lock, exec, each probe's dial, handshake and ping)
// honours `ctx` and its deadline, so a caller can bound the whole start.
// Any error after the lock file was opened is joined, one per line, with the
// error of closing the half-started instance.
base::Result<std::unique_ptr<Instance>> openWithParameters(
    const base::Context& ctx, const std::string& executable, const std::string& directory,
    const std::vector<std::string>& parameters);

// One running server instance. Not copyable or movable (its waiter thread
// refers to it); owned through unique_ptr.
class Instance {
  struct Key {};

 public:
  explicit Instance(Key) {}
  // Closes the instance if its owner has not (errors are dropped): a
  // forgotten instance never leaves a server process behind.
  ~Instance();
  Instance(const Instance&) = delete;
  Instance& operator=(const Instance&) = delete;

  // How to reach the server: network "unix", the socket (or alias) path, user
  // "root", empty password, no database, 1 s dial timeout. Never changes after
  // the start; take a copy before changing anything.
  const mysql::ConnectionSettings& options() const { return options_; }

  // The short /tmp socket-alias directory, or empty when none is used.
  const std::string& alias() const { return alias_; }

  // The server's process id, or -1 when no process was started.
  pid_t pid() const { return cmd_ ? cmd_->pid() : -1; }

  // True once the server process has ended, whoever ended it.
  bool exited() const { return cmd_ && cmd_->finished(); }

  // Asks the server to shut down cleanly (SIGTERM to the server process) and
  // waits until it has ended, for at most `grace` (not at all when it is
  // zero); a server still running then is left to the close steps, which
  // kill it. Errors: the signal's,
  // or the context's when it ends first. The instance still needs a close.
  base::Status shutDown(const base::Context& ctx, base::Duration grace);

  // Stops the server at once (SIGKILL to its process group), releases
  // the client lock, reaps the process and removes the socket alias. Runs its
  // steps once; every later or concurrent call returns the same result.
  // Reports failures to signal, to close the lock, to reap and to remove the
  // alias (one per line), but not how the server itself ended: used after a
  // failed case, where a crashed server is part of the failure already.
  base::Status closeAfterFailure();

  // closeAfterFailure, joined with the server's own exit error when it ended
  // by itself with a non-zero status or by a signal that closing did not send
  // ("exit status 1", "signal: segmentation fault").
  base::Status close();

  // After a close: how the server had ended by itself ("exit status 1",
  // "signal: killed"), when it had; nothing when our close ended it.
  const std::optional<base::Error>& unexpectedExit() const { return unexpectedExit_; }

 private:
  friend base::Result<std::unique_ptr<Instance>> openWithParameters(
      const base::Context&, const std::string&, const std::string&,
      const std::vector<std::string>&);

  void closeSteps();

  mysql::ConnectionSettings options_;
  base::UniqueFd lock_;
  std::string lockPath_;
  std::unique_ptr<ServerProcess> cmd_;  // absent when the process never started
  std::once_flag closeOnce_;
  std::optional<base::Error> closeErr_;
  std::optional<base::Error> unexpectedExit_;
  std::string alias_;
};

}  // namespace vantrel::instance
