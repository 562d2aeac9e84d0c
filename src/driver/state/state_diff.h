// What a case can leave behind on a server instance: snapshots of the
// instance's state as items, the items a suite leaves out of the comparison,
// and the differences between two snapshots as the report names them.
//
// An item is a kind ("database", "table", "global", "session", ... or the
// name of a suite's own query), a name ("test.t1", "max_connections") and a
// value ("151"). Two snapshots differ in items added, removed or changed;
// sessions count only when added (one that ended is nothing left behind) and
// their value only describes them. This file holds no server access: the
// snapshot query is in state_check.h.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::driver {

// The item kinds of the built-in snapshot.
inline constexpr std::string_view kDatabaseItem = "database";
inline constexpr std::string_view kGlobalItem = "global";
inline constexpr std::string_view kSessionItem = "session";

// Every kind the built-in snapshot produces, in the order reports list them.
const std::vector<std::string>& builtInItemKinds();

// Kinds whose names are "<database>.<object>": excluding a database excludes
// them too.
bool inDatabaseKind(std::string_view kind);

// Items by (kind, name), each with its value.
using StateSnapshot = std::map<std::pair<std::string, std::string>, std::string>;

// Items of one kind whose names match a pattern (`*` any run of characters,
// `?` one character; letter case ignored) are left out of the comparison. A
// database pattern also leaves out the objects in matching databases.
struct StateExclusion {
  std::string kind;
  std::string pattern;

  bool operator==(const StateExclusion&) const = default;
};

// Global variables that change by themselves on MariaDB 10.11 (the binary
// log's and replication's GTID positions move with every logged statement):
// never compared.
const std::vector<StateExclusion>& builtInExclusions();

// Whether `text` matches the glob `pattern` (see StateExclusion).
bool globMatches(std::string_view pattern, std::string_view text);

// Whether an item is left out by `exclusions`.
bool excluded(const std::vector<StateExclusion>& exclusions, std::string_view kind,
              std::string_view name);

// One difference between the baseline and a later snapshot.
struct StateChange {
  enum class What { kAdded, kRemoved, kChanged };
  What what;
  std::string kind;
  std::string name;
  std::string before;  // the baseline's value; empty when added
  std::string after;   // the later value; empty when removed

  bool operator==(const StateChange&) const = default;
};

// The differences of `after` from `baseline` that `exclusions` (and the
// built-in exclusions) leave in, in report order: by kind (built-in kinds in
// builtInItemKinds order, then the suite's own by name), then by name.
std::vector<StateChange> diffSnapshots(const StateSnapshot& baseline, const StateSnapshot& after,
                                       const std::vector<StateExclusion>& exclusions);

// Whether any change is a session that appeared (it may still be ending).
bool hasNewSession(const std::vector<StateChange>& changes);

// One change as the report names it: "table test.t1", "database mtr removed",
// "global max_connections 151 → 77" (an empty value shows as ''; a value
// longer than kShownValueBytes or on several lines gives "user root@localhost
// changed"), "session 12 (root Query SELECT SLEEP(30))".
std::string changeText(const StateChange& change);

// Values longer than this are not shown in a change.
inline constexpr size_t kShownValueBytes = 60;

// Changes named in one message; the rest are counted.
inline constexpr size_t kChangesShown = 20;

// "left behind: <change>; <change>; ..." with at most kChangesShown changes,
// then "; and N more". Empty for no changes. Each change is shown as
// visibleName shows a name (control characters and line feeds escaped), so
// that what a server holds cannot forge lines; so are the lines below.
std::string leftBehindText(const std::vector<StateChange>& changes);

// Every change, one per line (the content of the .left-behind file).
std::string leftBehindLines(const std::vector<StateChange>& changes);

}  // namespace vantrel::driver
