// A server child process and the one waiter thread that starts and reaps it.
//
// The server runs in a process group of its own (so a terminal's Ctrl-C
// reaches only the runner, which then stops its servers itself), in a given
// working directory, with standard input from /dev/null and standard output
// and error into one file.
//
// No server may outlive the runner:
//  - The server is forked by its waiter thread, which lives until the server
//    has ended, and gets a parent-death signal (SIGKILL) before exec. Linux
//    sends that signal when the forking *thread* ends, so forking from a
//    short-lived caller thread would kill the server early; the waiter is
//    exactly as long-lived as the server. If the runner is killed outright,
//    the server dies with it.
//  - Killing goes to the whole process group, so a server executable that is
//    a wrapper script takes its children down with it.
//
// The waiter learns of the end without reaping (waitid with WNOWAIT), records
// how the process ended and completes the one-shot `done` signal: an eventfd
// that turns readable and stays readable, so that waits can combine it with a
// Context through Context::poll. The process itself is reaped only by wait(),
// after the close steps have killed the group: while the leader is an
// unreaped zombie its id, which is also the group id, cannot be recycled, so
// a group kill can never reach a stranger.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/confinement.h"
#include "base/context.h"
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
  // Entered by the child right before exec when set and active; must live
  // until start() returns.
  const base::Confinement* confinement = nullptr;
};

struct ChildSetup;  // what the forked child needs before exec (private)

class ServerProcess {
 public:
  // Starts the process under its waiter thread and waits, under `ctx`, until
  // the exec has happened. Errors: the start failure as
  // "fork/exec <program>: <reason>" (which also covers a missing working
  // directory and a confinement the kernel refused), the context's error wrapped the same way when
  // it ends first (the child is killed and reaped then), or a failure to create the done signal,
  // the pipe or the thread.
  static base::Result<std::unique_ptr<ServerProcess>> start(const base::Context& ctx,
                                                            const SpawnSpec& spec);

  // Kills the process group if the process is still unreaped and reaps it, so
  // that dropping a handle never leaves a server or a thread behind.
  ~ServerProcess();
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  pid_t pid() const { return pid_; }

  // Readable once the process has ended and its result is recorded.
  int doneFd() const { return done_.get(); }
  bool finished() const;

  // Sends SIGKILL to the server's whole process group, unless the server has
  // already been reaped. Returns true when this call is what ended the server:
  // it was still running and no SIGKILL from anyone else was already on its
  // way. Returns false when the server had ended by itself or was being
  // killed by somebody else (its group is swept all the same), or the
  // kill(2) error.
  base::Result<bool> kill();

  // Waits without a time limit until the process has ended (callers make
  // sure it does, normally with kill()), joins the waiter thread and reaps the
  // process. Returns how it ended: nullopt for exit status 0, an exit error
  // (ExitErrorDetail) or the error of the wait itself.
  std::optional<base::Error> wait();

  // The process state text once finished ("exit status 3", "signal: killed");
  // for a failed wait, that error's text.
  std::string stateText() const;

 private:
  struct Key {};  // keeps construction to start()

 public:
  ServerProcess(Key, base::UniqueFd done) : done_(std::move(done)) {}

 private:
  void waiterMain(base::UniqueFd execReport, const ChildSetup& plan);
  void awaitEnd();
  bool endedOrDying() const;

  pid_t pid_ = -1;  // written by the waiter before start() reads it; constant after
  base::UniqueFd done_;
  std::mutex joinMu_;  // serialises joining the waiter
  std::thread waiter_;

  mutable std::mutex mu_;
  std::condition_variable forkCv_;
  bool forkReported_ = false;  // guarded by mu_: fork() has returned in the waiter
  int forkErrno_ = 0;          // guarded by mu_: its error, 0 when it succeeded
  bool ended_ = false;         // guarded by mu_: the end is recorded (done is or will be completed)
  bool reaped_ = false;        // guarded by mu_: the id is no longer ours to signal
  std::optional<base::Error> exitErr_;  // guarded by mu_
  std::string stateText_;               // guarded by mu_
};

}  // namespace vantrel::instance
