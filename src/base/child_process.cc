#include "base/child_process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/unique_fd.h"

namespace vantrel::base {
namespace {

// How much of standard output one read takes.
constexpr std::size_t kReadChunk = 64 * 1024;

UniqueFd openPidFd(pid_t pid) {
  return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// The argument and environment vectors as execve wants them, built before
// the fork: the child may only make async-signal-safe calls.
struct ExecVectors {
  std::vector<char*> argv;
  std::vector<char*> envp;
  explicit ExecVectors(const ChildSpec& spec) {
    for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : spec.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
};

// What the child reports through its report pipe: the errno of the step that
// failed, negated when it was entering the confinement.
[[noreturn]] void reportAndExit(int report, int value) {
  [[maybe_unused]] ssize_t n = ::write(report, &value, sizeof value);
  ::_exit(127);
}

// Runs in the forked child. Reports errno through `report` (close-on-exec,
// so a successful exec closes it without a word) and exits.
[[noreturn]] void childMain(const std::string& program, const ExecVectors& vectors,
                            const std::string& dir, const Confinement* confinement, int nullFd,
                            int outFd, int errFd, int report) {
  auto fail = [report]() { reportAndExit(report, errno); };
  ::setpgid(0, 0);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  sigset_t none;
  ::sigemptyset(&none);
  ::pthread_sigmask(SIG_SETMASK, &none, nullptr);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGHUP, SIGCHLD}) ::signal(sig, SIG_DFL);
  if (::dup2(nullFd, STDIN_FILENO) < 0 || ::dup2(outFd, STDOUT_FILENO) < 0 ||
      ::dup2(errFd, STDERR_FILENO) < 0)
    fail();
  if (::chdir(dir.c_str()) != 0) fail();
  if (confinement != nullptr) {
    if (const int err = confinement->enterInChild(); err != 0) reportAndExit(report, -err);
  }
  ::execve(program.c_str(), vectors.argv.data(), vectors.envp.data());
  fail();
  ::_exit(127);
}

// A started child: its id, a pidfd to wait on, the read end of its output.
class RunningChild {
 public:
  RunningChild(pid_t pid, UniqueFd pidFd) : pid_(pid), pidFd_(std::move(pidFd)) {}
  ~RunningChild() { endGroupAndReap(); }
  RunningChild(const RunningChild&) = delete;
  RunningChild& operator=(const RunningChild&) = delete;

  int pidFd() const { return pidFd_.get(); }

  // Whether the leader has exited (it stays unreaped).
  bool exited() const {
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
           info.si_pid == pid_;
  }

  // Kills what is left of the group, then reaps the leader, whose unreaped
  // id kept the group id ours until now. Returns the leader's end.
  void endGroupAndReap() {
    if (reaped_) return;
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    signaled_ = WIFSIGNALED(status);
    code_ = signaled_ ? WTERMSIG(status) : WEXITSTATUS(status);
  }

  // Hands the group over, the leader still unreaped, with the leader's end
  // as it exited. Only once the leader has exited.
  std::unique_ptr<BackgroundGroup> release() {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
      signaled_ = info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED;
      code_ = info.si_status;
    }
    reaped_ = true;
    return std::make_unique<BackgroundGroup>(pid_);
  }

  bool signaled() const { return signaled_; }
  int code() const { return code_; }

 private:
  pid_t pid_;
  UniqueFd pidFd_;
  bool reaped_ = false;
  bool signaled_ = false;
  int code_ = 0;
};

// Waits for the output pipe or the leader's end, under `ctx`. Returns the
// poll results of both, or the context's error.
struct Ready {
  short output = 0;
  short exited = 0;
};
Result<Ready> waitReady(const Context& ctx, int outFd, int pidFd) {
  for (;;) {
    if (auto err = ctx.err()) return *err;
    int timeoutMs = -1;
    if (auto deadline = ctx.deadline()) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
      timeoutMs = static_cast<int>(std::clamp<int64_t>(left.count(), 0, 86'400'000));
    }
    struct pollfd fds[3] = {{ctx.cancelFd(), POLLIN, 0}, {outFd, POLLIN, 0}, {pidFd, POLLIN, 0}};
    const int n = ::poll(fds, 3, timeoutMs);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError("poll", errno);
    }
    if (n == 0 || (fds[0].revents & POLLIN)) continue;  // the context says why at the top
    return Ready{fds[1].revents, fds[2].revents};
  }
}

// The start of a small file such as /proc/N/stat; empty when unreadable.
std::string readSmallFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return "";
  char buffer[1024];
  ssize_t n = 0;
  while ((n = ::read(fd.get(), buffer, sizeof buffer)) < 0 && errno == EINTR) {
  }
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Whether a live process other than the (exited) leader is in the group
// `group`: the job a shell left running with "&".
bool groupHasOthers(pid_t group) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return true;  // unknown: keeping the group is the safe side
  while (const dirent* entry = ::readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == group) continue;
    const std::string stat = readSmallFile("/proc/" + std::string(entry->d_name) + "/stat");
    // "pid (comm) state ppid pgrp ...": the command may hold spaces and ")".
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    long pgrp = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %ld %ld", &state, &ppid, &pgrp) != 3) continue;
    if (pgrp == group && state != 'Z' && state != 'X') return true;
  }
  return false;
}

// Reads what the pipe holds now, without waiting; stops at its end.
Status drainAvailable(int fd, std::string& output, std::size_t limit, const std::string& program) {
  if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK) != 0)
    return systemError("read output", errno);
  std::string chunk(kReadChunk, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ok();
    if (n < 0) return systemError("read output", errno);
    if (n == 0) return ok();
    output.append(chunk.data(), static_cast<size_t>(n));
    if (limit != 0 && output.size() > limit)
      return errorf("{}: output exceeds {} bytes", program, limit);
  }
}

}  // namespace

BackgroundGroup& BackgroundGroup::operator=(BackgroundGroup&& other) noexcept {
  if (this != &other) {
    end();
    leader_ = other.leader_;
    other.leader_ = -1;
  }
  return *this;
}

void BackgroundGroup::end() noexcept {
  if (leader_ <= 0) return;
  ::kill(-leader_, SIGKILL);
  while (::waitpid(leader_, nullptr, 0) < 0 && errno == EINTR) {
  }
  leader_ = -1;
}

std::string findProgram(const std::string& name, const std::string& path) {
  if (name.find('/') != std::string::npos) return name;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    // An empty entry names the current directory.
    const std::string candidate =
        (end > start ? path.substr(start, end - start) : std::string(".")) + "/" + name;
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0)
      return candidate;
    start = end + 1;
  }
  return "";
}

Result<ChildOutcome> runChild(const Context& ctx, const ChildSpec& spec) {
  if (auto err = ctx.err()) return *err;
  const ExecVectors vectors(spec);

  UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (!nullFd) return systemError("open /dev/null", errno);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  UniqueFd readEnd(pipeFds[0]);
  UniqueFd writeEnd(pipeFds[1]);
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return systemError("pipe", errno);
  UniqueFd reportRead(pipeFds[0]);
  UniqueFd reportWrite(pipeFds[1]);
  const int errFd = spec.errorFd >= 0 ? spec.errorFd : nullFd.get();

  const pid_t pid = ::fork();
  if (pid < 0) return systemError("fork/exec " + spec.program, errno);
  if (pid == 0)
    childMain(spec.program, vectors, spec.workingDirectory, spec.confinement, nullFd.get(),
              writeEnd.get(), errFd, reportWrite.get());
  // The child's group may not exist yet when a kill is sent; set it from
  // here too, so the group kill reaches the child whichever runs first.
  ::setpgid(pid, pid);
  UniqueFd pidFd = openPidFd(pid);
  if (!pidFd) {
    const int err = errno;
    ::kill(pid, SIGKILL);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return systemError("pidfd_open", err);
  }
  RunningChild child(pid, std::move(pidFd));
  writeEnd.reset();
  reportWrite.reset();

  int execErr = 0;
  ssize_t got = 0;
  while ((got = ::read(reportRead.get(), &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  if (got == static_cast<ssize_t>(sizeof execErr) && execErr < 0)
    return errorf("confine {}: {}", spec.program, systemReason(-execErr));
  if (got == static_cast<ssize_t>(sizeof execErr))
    return errorf("fork/exec {}: {}", spec.program, systemReason(execErr));

  ChildOutcome outcome;
  bool outputOpen = true;
  // Once the leader has ended its pidfd stays readable: it is left out of
  // the wait from then on, or a job outside the group that holds the output
  // open would make this loop spin.
  bool leaderGone = false;
  std::string chunk(kReadChunk, '\0');
  while (outputOpen || !child.exited()) {
    VT_ASSIGN(Ready ready,
              waitReady(ctx, outputOpen ? readEnd.get() : -1, leaderGone ? -1 : child.pidFd()));
    if (outputOpen && ready.output != 0) {
      const ssize_t n = ::read(readEnd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno != EINTR && errno != EAGAIN) return systemError("read output", errno);
      if (n == 0) outputOpen = false;
      if (n > 0) {
        outcome.output.append(chunk.data(), static_cast<size_t>(n));
        if (spec.outputLimit != 0 && outcome.output.size() > spec.outputLimit)
          return errorf("{}: output exceeds {} bytes", spec.program, spec.outputLimit);
      }
    } else if (!outputOpen && ready.exited == 0) {
      continue;
    }
    if (ready.exited != 0) leaderGone = true;
    if (ready.exited != 0 && outputOpen) {
      // The leader has ended. A job it left running may go on when the
      // caller keeps the group: what the step wrote so far is its output,
      // and the job cannot hold the step open. Otherwise the job ends too.
      if (spec.keepBackground) {
        VT_TRY(drainAvailable(readEnd.get(), outcome.output, spec.outputLimit, spec.program));
        readEnd.reset();
        outputOpen = false;
      } else {
        ::kill(-pid, SIGKILL);
      }
    }
  }
  if (spec.keepBackground && groupHasOthers(pid)) {
    outcome.background = child.release();
  } else {
    child.endGroupAndReap();
  }
  outcome.signaled = child.signaled();
  outcome.code = child.code();
  return outcome;
}

}  // namespace vantrel::base
