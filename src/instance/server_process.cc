#include "instance/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "base/file_read.h"
#include "base/text.h"

extern char** environ;

namespace vantrel::instance {

// Everything the child needs between fork and exec, prepared beforehand: the
// child of a multi-threaded process may only make async-signal-safe calls.
struct ChildSetup {
  const char* program;
  char* const* argv;
  char* const* envp;
  const char* workingDirectory;
  int outputFd;
  const base::Confinement* confinement;  // may be null
};

namespace {

// The conventional Linux signal names, lower-case, as process states print them.
constexpr std::array<std::string_view, 32> kSignalNames = {
    "",
    "hangup",
    "interrupt",
    "quit",
    "illegal instruction",
    "trace/breakpoint trap",
    "aborted",
    "bus error",
    "floating point exception",
    "killed",
    "user defined signal 1",
    "segmentation fault",
    "user defined signal 2",
    "broken pipe",
    "alarm clock",
    "terminated",
    "stack fault",
    "child exited",
    "continued",
    "stopped (signal)",
    "stopped",
    "stopped (tty input)",
    "stopped (tty output)",
    "urgent I/O condition",
    "CPU time limit exceeded",
    "file size limit exceeded",
    "virtual timer expired",
    "profiling timer expired",
    "window changed",
    "I/O possible",
    "power failure",
    "bad system call",
};

constexpr uint64_t kSigkillBit = uint64_t{1} << (SIGKILL - 1);

// Tells the parent why the child could not become the server, and ends it.
[[noreturn]] void childFailed(int reportFd, int err) {
  [[maybe_unused]] ssize_t n = ::write(reportFd, &err, sizeof err);
  ::_exit(127);
}

// Runs in the forked child: own process group, the parent-death guard, clean
// signals, standard streams, working directory, exec. Only async-signal-safe
// calls. Every failure is reported through `reportFd` (close-on-exec, so a
// successful exec closes it and the parent reads end-of-file).
[[noreturn]] void becomeServer(const ChildSetup& setup, int reportFd, pid_t parent) {
  if (::setpgid(0, 0) < 0) childFailed(reportFd, errno);
  // Die with the thread that forked us (the waiter, which lives as long as
  // this process). If the parent is already gone, nobody will ever stop us.
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) < 0) childFailed(reportFd, errno);
  if (::getppid() != parent) ::_exit(127);

  // The runner may ignore signals or block them for a signal-watching thread;
  // the server starts with default dispositions and nothing blocked.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // Output first, so that an output descriptor numbered 0 is copied before
  // /dev/null takes its place.
  if (::dup2(setup.outputFd, STDOUT_FILENO) < 0) childFailed(reportFd, errno);
  if (::dup2(setup.outputFd, STDERR_FILENO) < 0) childFailed(reportFd, errno);
  int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (devNull < 0) childFailed(reportFd, errno);
  if (devNull != STDIN_FILENO) {
    if (::dup2(devNull, STDIN_FILENO) < 0) childFailed(reportFd, errno);
  } else if (::fcntl(devNull, F_SETFD, 0) < 0) {
    childFailed(reportFd, errno);
  }
  if (::chdir(setup.workingDirectory) < 0) childFailed(reportFd, errno);
  // Last, so that the steps above still reach what the server may not.
  if (setup.confinement != nullptr) {
    if (const int err = setup.confinement->enterInChild(); err != 0) childFailed(reportFd, err);
  }
  ::execve(setup.program, setup.argv, setup.envp);
  childFailed(reportFd, errno);
}

// Parses the hexadecimal signal mask of a /proc status line's value.
uint64_t signalMask(std::string_view value) {
  return std::strtoull(std::string(value).c_str(), nullptr, 16);
}

// Whether the process is already on its way out: a zombie, or a SIGKILL is
// pending for it (a kill from elsewhere that the process has not acted on
// yet). Read from /proc/<pid>/status; false when that cannot be read.
bool sigkillPendingOrDead(pid_t pid) {
  const std::string path = fmt::format("/proc/{}/status", pid);
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return false;
  base::Result<std::string> text = base::readAll(fd.get(), path);
  if (!text) return false;
  for (const std::string& line : base::split(*text, '\n')) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string_view key = std::string_view(line).substr(0, colon);
    std::string_view value = base::trimSpace(std::string_view(line).substr(colon + 1));
    if (key == "State" && !value.empty() && (value.front() == 'Z' || value.front() == 'X')) {
      return true;
    }
    if ((key == "SigPnd" || key == "ShdPnd") && (signalMask(value) & kSigkillBit) != 0) return true;
  }
  return false;
}

}  // namespace

std::string processStateText(bool signaled, int code) {
  if (!signaled) return fmt::format("exit status {}", code);
  if (code > 0 && code < static_cast<int>(kSignalNames.size())) {
    return fmt::format("signal: {}", kSignalNames[static_cast<size_t>(code)]);
  }
  return fmt::format("signal: signal {}", code);
}

std::optional<base::Error> exitError(bool signaled, int code) {
  if (!signaled && code == 0) return std::nullopt;
  return base::Error(base::ErrorKind::kPlain, processStateText(signaled, code),
                     std::make_shared<ExitErrorDetail>(signaled, code));
}

base::Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const base::Context& ctx,
                                                                  const SpawnSpec& spec) {
  const std::string failure = "fork/exec " + spec.program;
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return base::systemError("eventfd", errno);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) < 0) return base::systemError("pipe", errno);
  base::UniqueFd reportRead(fds[0]);
  base::UniqueFd reportWrite(fds[1]);

  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const ChildSetup plan{spec.program.c_str(),          argv.data(),   environ,
                        spec.workingDirectory.c_str(), spec.outputFd, spec.confinement};

  auto proc = std::make_unique<ServerProcess>(Key{}, std::move(done));
  {
    // The plan and argv live on this stack: the waiter uses them only until
    // it reports the fork, and this function waits for that report.
    int writeFd = reportWrite.release();
    try {
      proc->waiter_ = std::thread(
          [p = proc.get(), writeFd, &plan] { p->waiterMain(base::UniqueFd(writeFd), plan); });
    } catch (const std::system_error& e) {
      ::close(writeFd);
      return base::errorf("start waiter thread: {}", e.what());
    }
  }
  int forkErrno;
  {
    std::unique_lock lock(proc->mu_);
    proc->forkCv_.wait(lock, [&] { return proc->forkReported_; });
    forkErrno = proc->forkErrno_;
  }
  if (forkErrno != 0) {
    (void)proc->wait();  // joins the waiter, which has nothing to wait for
    return base::systemError(failure, forkErrno);
  }

  // The report pipe closes with a successful exec; before that, the child
  // writes the errno of the step that failed.
  for (;;) {
    int childErrno = 0;
    ssize_t n = ::read(reportRead.get(), &childErrno, sizeof childErrno);
    if (n == 0) return proc;
    if (n == static_cast<ssize_t>(sizeof childErrno)) {
      (void)proc->wait();  // the child has exited with status 127: reap it
      return base::systemError(failure, childErrno);
    }
    if (n < 0 && errno == EINTR) continue;
    std::optional<base::Error> err;
    if (n < 0 && errno == EAGAIN) {
      auto ready = ctx.poll(reportRead.get(), POLLIN);
      if (ready) continue;
      err = base::wrapf(ready.error(), "{}: {}", failure, ready.error());
    } else if (n < 0) {
      err = base::systemError("read exec report of " + spec.program, errno);
    } else {
      err = base::errorf("{}: short exec report", failure);
    }
    (void)proc->kill();
    (void)proc->wait();
    return *err;
  }
}

void ServerProcess::waiterMain(base::UniqueFd execReport, const ChildSetup& plan) {
  // This thread never handles signals (the runner's own threads do); the
  // child inherits the full mask and clears it after resetting dispositions,
  // so no handler of the runner can run in the child before exec.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, nullptr);

  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) becomeServer(plan, execReport.get(), parent);
  const int forkErrno = pid < 0 ? errno : 0;
  execReport.reset();
  {
    std::lock_guard lock(mu_);
    pid_ = pid;
    forkErrno_ = forkErrno;
    forkReported_ = true;
    if (pid < 0) {
      ended_ = true;
      reaped_ = true;
    }
  }
  forkCv_.notify_all();
  if (pid > 0) awaitEnd();
}

void ServerProcess::awaitEnd() {
  // Learn of the end without reaping: the zombie keeps the process id, and
  // with it the group id, reserved until wait() reaps it after the close
  // steps have swept the group.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  const int waitErrno = r < 0 ? errno : 0;
  {
    std::lock_guard lock(mu_);
    if (waitErrno != 0) {
      // Somebody else reaped it (SIGCHLD ignored, for one): the id is no
      // longer ours to signal.
      exitErr_ = base::systemError("wait", waitErrno);
      stateText_ = exitErr_->text();
      reaped_ = true;
    } else {
      const bool signaled = info.si_code != CLD_EXITED;
      exitErr_ = exitError(signaled, info.si_status);
      stateText_ = processStateText(signaled, info.si_status);
    }
    ended_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(done_.get(), &one, sizeof one);
}

bool ServerProcess::finished() const {
  std::lock_guard lock(mu_);
  return ended_;
}

bool ServerProcess::endedOrDying() const {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid != 0) {
    return true;
  }
  return sigkillPendingOrDead(pid_);
}

base::Result<bool> ServerProcess::kill() {
  std::lock_guard lock(mu_);
  if (reaped_ || pid_ <= 0) return false;
  // Decided before our own signal: a server that has ended, or that somebody
  // else's SIGKILL is already ending, was not stopped by us, even though its
  // wait status will read "signal: killed" either way.
  const bool ours = !ended_ && !endedOrDying();
  // The unreaped leader keeps the group id ours, so the sweep also reaches
  // what a wrapper script left running after it ended.
  int rc = ::kill(-pid_, SIGKILL);
  if (rc < 0 && errno == ESRCH) {
    // No group yet: a child stopped before its exec may not have made its
    // group. The unreaped leader itself is still ours to signal.
    rc = ::kill(pid_, SIGKILL);
    if (rc < 0 && errno == ESRCH) return false;
  }
  if (rc < 0) return base::systemError(fmt::format("kill -{}", pid_), errno);
  return ours;
}

std::optional<base::Error> ServerProcess::wait() {
  {
    std::lock_guard lock(joinMu_);
    if (waiter_.joinable()) waiter_.join();
  }
  std::lock_guard lock(mu_);
  if (!reaped_ && pid_ > 0) {
    // The waiter has seen the end, so this returns at once. How the process
    // ended is already recorded; a failure here could only mean that someone
    // else reaped it, which changes nothing for the caller.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
  }
  return exitErr_;
}

std::string ServerProcess::stateText() const {
  std::lock_guard lock(mu_);
  return stateText_;
}

ServerProcess::~ServerProcess() {
  (void)kill();
  (void)wait();
}

}  // namespace vantrel::instance
