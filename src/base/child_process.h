// One short-lived child process whose standard output is collected: the
// shell and perl steps of a script, and the query of a client tool's place.
//
// This is the one place where such a child is spawned, so that a confinement
// of case steps can wrap it here. The child:
//  - runs in a process group of its own, in a given working directory, with
//    exactly the given environment, standard input from /dev/null, standard
//    error into a given descriptor (or /dev/null) and a clean signal mask;
//  - gets SIGKILL when the thread that started it ends (the caller waits for
//    it on that thread, so this only matters when the runner dies);
//  - ends with its whole group: when the context ends, when its output goes
//    past the limit, and once it has exited (a background job it started
//    ends with it). The leader is reaped only after the group kill, so the
//    group id cannot be recycled under it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace vantrel::base {

struct ChildSpec {
  std::string program;            // absolute path, or a name looked up in PATH below
  std::vector<std::string> args;  // the whole argument vector, args[0] included
  std::vector<std::string> env;   // "NAME=value" entries, the child's whole environment
  std::string workingDirectory;   // must exist
  int errorFd = -1;               // receives standard error; -1 for /dev/null
  std::size_t outputLimit = 0;    // most bytes of standard output kept; 0 for no limit
};

struct ChildOutcome {
  std::string output;     // standard output
  bool signaled = false;  // ended by a signal
  int code = 0;           // the exit status, or the signal number
  // The status a script compares with its expected errors: the exit status,
  // or 128 plus the signal number, as a shell reports it.
  int status() const { return signaled ? 128 + code : code; }
};

// Runs `spec` to its end. Errors: "%s: program not found" when the program is
// named without a path and PATH does not hold it; the spawn failure as
// "fork/exec %s: %s"; "%s: output exceeds %d bytes" (the child is killed);
// the context's error (the child is killed); pipe and wait errors.
Result<ChildOutcome> runChild(const Context& ctx, const ChildSpec& spec);

// The path of `name` through the directories of `path` (a PATH value): the
// first executable regular file. Empty when there is none. A name with a "/"
// is returned as it is.
std::string findProgram(const std::string& name, const std::string& path);

}  // namespace vantrel::base
