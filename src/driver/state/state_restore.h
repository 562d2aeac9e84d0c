// Putting back what a case left on a server vantrel did not start.
//
// A private instance that a case left state on is simply replaced; a server
// given with --server is the user's own and stays, so with
// check-state-restore the check's findings are undone instead: what the
// case created is dropped (databases, tables, views, sequences, routines,
// triggers, events, users, roles), changed global variables get their
// baseline values back and sessions the run's user left open are ended.
// Only items the state check found added or changed are touched, so nothing
// that existed before the case is dropped or changed; anything else (a
// removed item, a grant, a plugin, another user's session, a name that
// cannot be split safely) is left as it is and named.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/state/state_diff.h"
#include "mysql/settings.h"

namespace vantrel::driver {

// The statement that puts one change back, or nothing when it is left.
// `runUser` is the user the run's cases connect as: only its sessions are
// ended.
std::optional<std::string> restoreStatement(const StateChange& change, const std::string& runUser);

// What a restore did: the changes put back and those left, as changeText
// names them.
struct RestoreOutcome {
  std::vector<std::string> putBack;
  std::vector<std::string> left;
};

// Runs the statements for `changes` on a new connection with `settings`:
// sessions first (they may hold locks), then objects (none inside a
// database that is dropped whole), databases, accounts and globals. A
// statement the server refuses leaves its change in `left` with the reason.
// Errors: the connection's.
base::Result<RestoreOutcome> restoreChanges(const base::Context& ctx,
                                            const mysql::ConnectionSettings& settings,
                                            const std::vector<StateChange>& changes);

// " (put back: a; b)" and " (not put back: c)" for the case's line; empty
// when there was nothing to put back.
std::string restoreNote(const RestoreOutcome& outcome);

}  // namespace vantrel::driver
