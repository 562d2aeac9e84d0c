#include "instance/server_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <string_view>
#include <system_error>

extern char** environ;

namespace vantrel::instance {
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

// Signals whose disposition the runner may have changed (ignored, or blocked
// for a signal-watching thread) and which the server must see with the
// default action.
constexpr std::array<int, 10> kDefaultSignals = {SIGHUP,  SIGINT,  SIGQUIT, SIGPIPE, SIGTERM,
                                                 SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP};

// posix_spawn attributes and file actions with guaranteed destruction.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawnattr_init(&attr);
    posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
};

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

base::Result<std::unique_ptr<ServerProcess>> ServerProcess::start(const SpawnSpec& spec) {
  base::UniqueFd done(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!done) return base::systemError("eventfd", errno);

  SpawnSetup setup;
  sigset_t empty;
  sigemptyset(&empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : kDefaultSignals) sigaddset(&defaults, sig);
  int rc = posix_spawnattr_setflags(
      &setup.attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc == 0) rc = posix_spawnattr_setpgroup(&setup.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&setup.attr, &empty);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&setup.attr, &defaults);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, spec.outputFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(&setup.actions, spec.outputFd, 2);
  if (rc == 0) {
    rc = posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory.c_str());
  }
  if (rc != 0) return base::systemError("posix_spawn setup", rc);

  // Everything the child needs is prepared here: posix_spawn allocates nothing
  // between creating the child and exec.
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 2);
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = ::posix_spawn(&pid, spec.program.c_str(), &setup.actions, &setup.attr, argv.data(), environ);
  if (rc != 0) return base::systemError("fork/exec " + spec.program, rc);

  auto proc = std::make_unique<ServerProcess>(Key{}, pid, std::move(done));
  try {
    proc->waiter_ = std::thread([p = proc.get()] { p->waiterLoop(); });
  } catch (const std::system_error& e) {
    // No waiter: stop and reap the child here so that nothing is left behind.
    ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    proc->reaped_ = true;
    return base::errorf("start waiter thread: {}", e.what());
  }
  return proc;
}

void ServerProcess::waiterLoop() {
  // Wait for the end without reaping, so that kill() under mu_ can never hit a
  // recycled process id; then reap under the lock.
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  int waitErrno = r < 0 ? errno : 0;
  {
    std::lock_guard lock(mu_);
    int status = 0;
    pid_t w = -1;
    if (waitErrno == 0) {
      do {
        w = ::waitpid(pid_, &status, 0);
      } while (w < 0 && errno == EINTR);
      if (w < 0) waitErrno = errno;
    }
    if (waitErrno != 0) {
      exitErr_ = base::systemError("wait", waitErrno);
      stateText_ = exitErr_->text();
    } else if (WIFSIGNALED(status)) {
      exitErr_ = exitError(true, WTERMSIG(status));
      stateText_ = processStateText(true, WTERMSIG(status));
    } else {
      exitErr_ = exitError(false, WEXITSTATUS(status));
      stateText_ = processStateText(false, WEXITSTATUS(status));
    }
    reaped_ = true;
  }
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(done_.get(), &one, sizeof one);
}

bool ServerProcess::finished() const {
  std::lock_guard lock(mu_);
  return reaped_;
}

base::Result<bool> ServerProcess::kill() {
  std::lock_guard lock(mu_);
  if (reaped_) return false;
  if (::kill(pid_, SIGKILL) < 0) {
    if (errno == ESRCH) return false;
    return base::systemError(fmt::format("kill {}", pid_), errno);
  }
  return true;
}

std::optional<base::Error> ServerProcess::wait() {
  {
    std::lock_guard lock(joinMu_);
    if (waiter_.joinable()) waiter_.join();
  }
  std::lock_guard lock(mu_);
  return exitErr_;
}

std::string ServerProcess::stateText() const {
  std::lock_guard lock(mu_);
  return stateText_;
}

ServerProcess::~ServerProcess() {
  bool running = false;
  {
    std::lock_guard lock(joinMu_);
    running = waiter_.joinable();
  }
  if (running) {
    (void)kill();
    (void)wait();
  }
}

}  // namespace vantrel::instance
