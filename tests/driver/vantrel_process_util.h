// Runs the built vantrel binary as a user would, with control over its
// standard streams and environment, for the end-to-end tests.
#pragma once

#include <sys/types.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace vantrel::driver::testing {

struct VantrelRun {
  std::vector<std::string> args;
  // Environment changes: a value sets the variable, nullopt removes it.
  // Unless XDG_STATE_HOME is named here, the run gets a fresh temporary one
  // (removed after the run), so that no run under test keeps state in the
  // real home directory.
  std::map<std::string, std::optional<std::string>> env;
  // The child's standard output and error; -1 for a pipe read into the outcome.
  int stdoutFd = -1;
  int stderrFd = -1;
  // When set, read instead of the standard error pipe (a pseudo-terminal's
  // master side, with stderrFd its slave).
  int stderrReadFd = -1;
  // Called with the child's pid and the standard error read so far, after
  // every chunk (sends signals at the right moment).
  std::function<void(pid_t, const std::string&)> onError;
};

struct Outcome {
  int status = -1;    // exit status; -1 when killed by a signal
  int signal = 0;     // the signal that ended it, if any
  long maxRssKb = 0;  // the most memory it held (its largest waited-for child's, if larger)
  std::string out, err;
};

// Runs vantrel (VANTREL_EXE) in a process group of its own and waits for it,
// for at most four minutes (then it is killed and the test fails).
Outcome runVantrel(const VantrelRun& run);

// Makes this process the reaper of orphaned descendants, so that a server
// left behind by vantrel becomes our child and can be found.
void becomeSubreaper();

// Pids of this process's children that are still alive (leftover servers);
// kills and reaps them so that no test leaves processes behind.
std::vector<pid_t> killLeftoverChildren();

}  // namespace vantrel::driver::testing
