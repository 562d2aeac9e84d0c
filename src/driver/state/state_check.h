// The state check: what a case left behind on its instance.
//
// A worker takes a snapshot of its instance once it has started and run its
// init files (the baseline), and another after every case that keeps the
// instance; the differences (state_diff.h) are what the case left behind.
// A snapshot is one query text of several statements over the instance's
// Unix socket, so it costs one round trip (after a case, usually a digest
// of the items instead of the items: see snapshotAfterCase): databases; tables, views,
// sequences, routines, triggers and events outside the system databases;
// users, roles and grants; server definitions; plugins and loadable
// functions; global variables; the sessions other than the check's own
// (the event scheduler's daemon thread aside); then each of the suite's own
// queries, every row of which is an item (its first column the name, the
// others the value). The statements are written for MariaDB 10.11 (the
// privilege tables mysql.global_priv, mysql.proc, mysql.event).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/state/directory_marks.h"
#include "driver/state/state_diff.h"
#include "mysql/settings.h"

namespace vantrel::mysql {
class Connection;
}

namespace vantrel::driver {

// What a found difference does to the case: fail it, only report it, or no
// check at all. With fail and warn the worker replaces its instance.
enum class StateCheckMode { kOff, kWarn, kFail };

// A suite's own snapshot query: `name` is the kind of its items.
struct StateQuery {
  std::string name;
  std::string sql;

  bool operator==(const StateQuery&) const = default;
};

// The check as a suite configures it.
struct StateCheckSettings {
  StateCheckMode mode = StateCheckMode::kOff;
  std::vector<StateQuery> queries;
  std::vector<StateExclusion> exclusions;
  // On a server vantrel did not start: put back what a case left
  // (state_restore.h) instead of leaving it for the next case.
  bool restore = false;
};

// A snapshot holding more items is refused, so that a case that creates
// tables by the million cannot make the check hold them all.
inline constexpr size_t kMaxSnapshotItems = 200000;

// How long the check waits for sessions that appeared to end: a case's
// connections close as it ends, and the server lets a closed session go a
// moment later.
inline constexpr base::Duration kSessionGrace = std::chrono::seconds(2);

// The query text of a snapshot with the suite's `queries` after the
// built-in statements.
std::string snapshotSql(const std::vector<StateQuery>& queries);

// Takes one snapshot: connects with `settings` (the instance's, over its
// Unix socket), runs snapshotSql and closes the connection. Errors: the
// connection's and the server's errors, "state query <name>: <error>" for a
// suite's query, "state snapshot larger than 200000 items".
base::Result<StateSnapshot> takeSnapshot(const base::Context& ctx,
                                         const mysql::ConnectionSettings& settings,
                                         const std::vector<StateQuery>& queries);

// A snapshot after a case and whether it was found unchanged from the
// baseline but for sessions and the suite's own items.
struct LaterSnapshot {
  StateSnapshot snapshot;
  bool unchanged = false;
};

// The snapshot after a case on `conn` (a connection with multi-statement
// queries), in the items takeSnapshot reads. The server first sends only
// the sessions, the suite's items and a digest of all other items (their
// count and the sums of the CRC32 and CRC32C of each); when the digest is
// the baseline's, those items are the baseline's, else a whole snapshot is
// read. So an unchanged instance costs one round trip and one row besides
// its sessions.
base::Result<LaterSnapshot> snapshotAfterCase(const base::Context& ctx, mysql::Connection& conn,
                                              const StateSnapshot& baseline,
                                              const std::vector<StateQuery>& queries);

// Takes one more snapshot on the check's connection.
using SnapshotTaker = std::function<base::Result<StateSnapshot>(const base::Context&)>;

// The differences from `baseline` after a case. While the only reason to
// doubt is a session that appeared, takes the snapshot again after growing
// pauses for at most `grace`: a session still there then was left behind.
base::Result<std::vector<StateChange>> changesAfterCase(
    const base::Context& ctx, const StateSnapshot& baseline,
    const std::vector<StateExclusion>& exclusions, const SnapshotTaker& take,
    base::Duration grace = kSessionGrace);

// What lets the check after a case do without a snapshot: the server's
// counters and the data directory's marks as they stood after the last
// check that found nothing. The counters are the sum of the server's
// statement counters but those of statements that change nothing a snapshot
// holds (SELECT, SHOW, transaction control and the like), and the number of
// connections. While both and the directories are as marked, the instance
// holds what that check found (which was the baseline up to the suite's
// exclusions): one small query instead of the snapshot's. A worker keeps
// one per instance.
struct StateMarks {
  std::string counters;  // "statements:connections"; empty while not armed
  std::vector<DirectoryMark> directories;
  int64_t quickChecks = 0;  // checks the marks settled

  bool armed() const { return !counters.empty(); }
};

// changesAfterCase on one connection to the instance, closed at the end.
// With `marks` armed, the counters and directories come first and settle an
// unchanged instance (the suite's queries still run); after a snapshot that
// found nothing the marks are taken again, when the server is local (its
// data directory readable here, reached over its Unix socket) and the
// baseline holds no other session.
base::Result<std::vector<StateChange>> checkInstanceState(const base::Context& ctx,
                                                          const mysql::ConnectionSettings& settings,
                                                          const StateSnapshot& baseline,
                                                          const StateCheckSettings& check,
                                                          StateMarks& marks);
// The same without marks: always a snapshot.
base::Result<std::vector<StateChange>> checkInstanceState(const base::Context& ctx,
                                                          const mysql::ConnectionSettings& settings,
                                                          const StateSnapshot& baseline,
                                                          const StateCheckSettings& check);

}  // namespace vantrel::driver
