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
//  - enters the given Landlock confinement right before exec, so that it and
//    everything it starts reach only what the rules allow;
//  - ends with its whole group: when the context ends, when its output goes
//    past the limit, and once it has exited, unless the caller lets a
//    background job of the group go on (keepBackground): the group then
//    lives in a BackgroundGroup that ends it when dropped. The leader is
//    reaped only after the group kill, so the group id cannot be recycled
//    under it.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/confinement.h"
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
  // Entered in the child right before exec; null or inactive: unconfined.
  const Confinement* confinement = nullptr;
  // Whether a job the child leaves running in its group goes on after the
  // child has exited (a shell's "cmd &"). Its output is then read only as far
  // as it was written when the child exited.
  bool keepBackground = false;
};

// The process group of a child that left a background job running. The
// leader stays unreaped (a zombie) while this lives, so the group id stays
// ours; dropping it kills the whole group and reaps the leader.
class BackgroundGroup {
 public:
  explicit BackgroundGroup(int leader) : leader_(leader) {}
  ~BackgroundGroup() { end(); }
  BackgroundGroup(BackgroundGroup&& other) noexcept : leader_(other.leader_) { other.leader_ = -1; }
  BackgroundGroup& operator=(BackgroundGroup&& other) noexcept;
  BackgroundGroup(const BackgroundGroup&) = delete;
  BackgroundGroup& operator=(const BackgroundGroup&) = delete;

  // Kills the group and reaps the leader; nothing when already ended.
  void end() noexcept;

 private:
  int leader_;
};

struct ChildOutcome {
  std::string output;     // standard output
  bool signaled = false;  // ended by a signal
  int code = 0;           // the exit status, or the signal number
  // The group, when keepBackground was asked and a job of it still runs.
  std::unique_ptr<BackgroundGroup> background;
  // The status a script compares with its expected errors: the exit status,
  // or 128 plus the signal number, as a shell reports it.
  int status() const { return signaled ? 128 + code : code; }
};

// Runs `spec` to its end. Errors: "%s: program not found" when the program is
// named without a path and PATH does not hold it; the spawn failure as
// "fork/exec %s: %s"; "%s: output exceeds %d bytes" (the child is killed);
// the context's error (the child is killed); "confine %s: %s" when the child
// cannot enter its confinement; pipe and wait errors.
Result<ChildOutcome> runChild(const Context& ctx, const ChildSpec& spec);

// The path of `name` through the directories of `path` (a PATH value): the
// first executable regular file. Empty when there is none. A name with a "/"
// is returned as it is.
std::string findProgram(const std::string& name, const std::string& path);

}  // namespace vantrel::base
