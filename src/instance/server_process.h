// A server child process and the one waiter thread that reaps it.
//
// The server runs in a process group of its own (so a terminal's Ctrl-C
// reaches only the runner, which then stops its servers itself), in a given
// working directory, with standard input from /dev/null and standard output
// and error into one file. A waiter thread blocks until the process ends,
// reaps it, records how it ended and then completes the one-shot `done`
// signal: an eventfd that turns readable and stays readable, so that waits can
// combine it with a Context through Context::poll.
//
// SIGKILL goes to the server process only, never to its group, and never to a
// process id that has already been reaped: the waiter first waits without
// reaping and reaps under the same lock that guards kill(), so the id cannot
// have been recycled while we signal it.
#pragma once

#include <sys/types.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::instance {

// Detail of an "exit error": the process ended with a non-zero status or by a
// signal. The error's text is the process state ("exit status 3",
// "signal: killed").
class ExitErrorDetail : public base::ErrorDetail {
 public:
  ExitErrorDetail(bool bySignal, int value) : signaled(bySignal), code(value) {}
  bool signaled;  // true: `code` is the signal number; false: the exit status
  int code;
};

// The text of a process state: "exit status N" or "signal: <name>" with the
// conventional lower-case signal names ("killed", "segmentation fault").
std::string processStateText(bool signaled, int code);

// The exit error for a state, or nullopt for exit status 0.
std::optional<base::Error> exitError(bool signaled, int code);

// What to start.
struct SpawnSpec {
  std::string program;            // absolute path; also passed as the first argument
  std::vector<std::string> args;  // arguments after the first
  std::string workingDirectory;   // must exist
  int outputFd = -1;              // receives standard output and standard error
};

class ServerProcess {
 public:
  // Starts the process and its waiter thread. Errors: the start failure as
  // "fork/exec <program>: <reason>" (which also covers a missing working
  // directory), or a failure to create the done signal or the thread.
  static base::Result<std::unique_ptr<ServerProcess>> start(const SpawnSpec& spec);

  // Kills the process if it still runs and joins the waiter, so that dropping
  // a handle never leaves a server or a thread behind.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Readable once the process has been reaped and its result recorded.
  int doneFd() const { return done_.get(); }
  bool finished() const;

  // Sends SIGKILL to the process unless it has already been reaped. Returns
  // true when the signal was sent, false when the process had already
  // finished, or the kill(2) error.
  base::Result<bool> kill();

  // Waits without a time limit until the process has been reaped (callers
  // make sure it ends, normally with kill()) and joins the waiter thread.
  // Returns what reaping reported: nullopt for exit status 0, an exit error
  // (ExitErrorDetail) or the error of the wait itself.
  std::optional<base::Error> wait();

  // The process state text once finished ("exit status 3", "signal: killed");
  // for a failed wait, that error's text.
  std::string stateText() const;

 private:
  struct Key {};  // keeps construction to start()

 public:
  ServerProcess(Key, pid_t pid, base::UniqueFd done) : pid_(pid), done_(std::move(done)) {}

 private:
  void waiterLoop();

  const pid_t pid_;
  base::UniqueFd done_;
  std::mutex joinMu_;  // serialises joining the waiter
  std::thread waiter_;

  mutable std::mutex mu_;
  bool reaped_ = false;                 // guarded by mu_
  std::optional<base::Error> exitErr_;  // written before `done`, read after it
  std::string stateText_;               // likewise
};

}  // namespace vantrel::instance
