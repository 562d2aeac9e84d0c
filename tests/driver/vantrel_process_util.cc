#include "vantrel_process_util.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

extern char** environ;

namespace vantrel::driver::testing {
namespace {

// A fresh directory for the run's state ($XDG_STATE_HOME), so that a run
// under test never writes into the real home directory; removed when the
// run has ended. Empty when the test sets (or removes) the variable itself.
class StateHome {
 public:
  explicit StateHome(const VantrelRun& run) {
    if (run.env.count("XDG_STATE_HOME") != 0) return;
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern =
        std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/vantrel-state-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << ": " << std::strerror(errno);
      return;
    }
    path_ = pattern;
  }
  ~StateHome() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  StateHome(const StateHome&) = delete;
  StateHome& operator=(const StateHome&) = delete;

  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::vector<std::string> environment(const VantrelRun& run, const std::string& stateHome) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    auto eq = entry.find('=');
    if (eq != std::string::npos) vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  // A test runner that shards the tests themselves (Bazel, an indexed job, a
  // CI engine's parallel jobs) must not shard the runs under test or redirect
  // their reports: only what a test sets for its run counts.
  for (const char* var :
       {"TEST_TOTAL_SHARDS", "TEST_SHARD_INDEX", "TEST_SHARD_STATUS_FILE", "XML_OUTPUT_FILE",
        "JOB_COMPLETION_INDEX", "CI_NODE_TOTAL", "CI_NODE_INDEX", "BUILDKITE_PARALLEL_JOB_COUNT",
        "BUILDKITE_PARALLEL_JOB", "CIRCLE_NODE_TOTAL", "CIRCLE_NODE_INDEX"})
    vars.erase(var);
  if (!stateHome.empty()) vars["XDG_STATE_HOME"] = stateHome;
  for (const auto& [name, value] : run.env) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Outcome runVantrel(const VantrelRun& run) {
  Outcome o;
  const StateHome stateHome(run);
  int outPipe[2] = {-1, -1}, errPipe[2] = {-1, -1};
  if (run.stdoutFd < 0) {
    EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  }
  if (run.stderrFd < 0) {
    EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, run.stdoutFd >= 0 ? run.stdoutFd : outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, run.stderrFd >= 0 ? run.stderrFd : errPipe[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<std::string> all = {VANTREL_EXE};
  all.insert(all.end(), run.args.begin(), run.args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = environment(run, stateHome.path());
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, VANTREL_EXE, &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (outPipe[1] >= 0) ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << std::strerror(rc);
    if (outPipe[0] >= 0) ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    return o;
  }
  // The pseudo-terminal's slave must be closed here, so that reading the
  // master ends when the child is gone.
  if (run.stderrReadFd >= 0 && run.stderrFd >= 0) ::close(run.stderrFd);

  const int errRead = run.stderrReadFd >= 0 ? run.stderrReadFd : errPipe[0];
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errRead, POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = (fds[0].fd >= 0) + (fds[1].fd >= 0);
  const auto giveUp = std::chrono::steady_clock::now() + std::chrono::minutes(4);
  while (open > 0) {
    if (std::chrono::steady_clock::now() > giveUp) {
      ADD_FAILURE() << "vantrel did not end; stderr so far:\n" << o.err;
      ::kill(pid, SIGKILL);
      break;
    }
    if (::poll(fds, 2, 1000) < 0) continue;
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
        if (i == 1 && run.onError) run.onError(pid, o.err);
      } else if (n == 0 || errno != EINTR) {
        // End of file, or EIO from a pseudo-terminal whose slave is closed.
        if (fds[i].fd != run.stderrReadFd) ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  for (pollfd& p : fds)
    if (p.fd >= 0 && p.fd != run.stderrReadFd) ::close(p.fd);
  int status = 0;
  struct rusage usage {};
  EXPECT_EQ(::wait4(pid, &status, 0, &usage), pid);
  o.maxRssKb = usage.ru_maxrss;
  if (WIFEXITED(status)) o.status = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) o.signal = WTERMSIG(status);
  return o;
}

void becomeSubreaper() { ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0); }

std::vector<pid_t> killLeftoverChildren() {
  std::vector<pid_t> found;
  const pid_t self = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (const dirent* e = ::readdir(d)) {
      const pid_t pid = ::atoi(e->d_name);
      if (pid <= 0) continue;
      std::ifstream stat("/proc/" + std::string(e->d_name) + "/stat");
      std::string line;
      std::getline(stat, line);
      // pid (comm) state ppid ...: the command may hold spaces and parentheses.
      auto close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == self && state != 'Z') found.push_back(pid);
    }
    ::closedir(d);
  }
  for (pid_t pid : found) ::kill(pid, SIGKILL);
  // Reap everything that has ended, leftovers and zombies alike.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  for (pid_t pid : found) ::waitpid(pid, nullptr, 0);
  return found;
}

}  // namespace vantrel::driver::testing
