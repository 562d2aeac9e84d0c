// Kernel confinement of child processes with Landlock.
//
// A Confinement is a Landlock ruleset built in the parent: trees that a
// child may read (and execute), trees it may also write, create in and
// remove from, and single files it may write (device files such as
// /dev/null). Everything else on the file system is out of reach for the
// child and for every process it starts, whatever user it runs as; the
// kernel answers EACCES. Making device nodes is never allowed, so that a
// child running as root cannot reach a disk through a node of its own.
//
// Use: build the Confinement before fork (it opens the paths and makes the
// ruleset), then call enterInChild() in the child right before exec. That
// call is async-signal-safe: it is two system calls on the prepared ruleset.
// One Confinement may serve any number of children, also at once.
//
// Where the kernel offers no Landlock, build() returns an inactive
// Confinement whose enterInChild() does nothing: the caller keeps its other
// protections and says once that the kernel does not confine. Setting the
// environment variable VANTREL_LANDLOCK=off makes vantrel behave as on such a
// kernel (for tests of that path).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/unique_fd.h"

namespace vantrel::base {

// The Landlock ABI version the running kernel offers, 0 when it offers none
// or when VANTREL_LANDLOCK=off is set.
int landlockAbi();

// What a confined process may reach. Paths are absolute; a path that does
// not exist is left out (a system directory missing on this machine).
struct ConfinementRules {
  std::vector<std::string> readable;       // trees to read, list and execute
  std::vector<std::string> writable;       // trees to read and change in any way
  std::vector<std::string> writableFiles;  // single files to read and write
};

// The rules every confined program starts from: the system's program,
// library and configuration trees, /proc, /sys and /dev to read, and the
// harmless device files (/dev/null, /dev/zero, /dev/full, /dev/urandom,
// /dev/random) to write.
ConfinementRules systemRules();

class Confinement {
 public:
  // An inactive confinement: enterInChild() does nothing.
  Confinement() = default;

  // Builds the ruleset for `rules` at the kernel's ABI. Inactive when the
  // kernel offers no Landlock. Errors: a path that cannot be opened for a
  // reason other than its absence ("landlock rule <path>: <reason>"), or
  // the kernel's refusal of the ruleset or of a rule.
  static Result<Confinement> build(const ConfinementRules& rules);

  bool active() const { return ruleset_.valid(); }
  int abi() const { return abi_; }

  // Confines the calling process (which must be single-threaded: the forked
  // child) and everything it starts later. Async-signal-safe. Returns 0, or
  // the errno of the failing call; nothing is done when inactive.
  int enterInChild() const noexcept;

 private:
  UniqueFd ruleset_;
  int abi_ = 0;
};

}  // namespace vantrel::base
