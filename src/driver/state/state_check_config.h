// The state check's keys of vantrel.yaml:
//
//   check-state: fail            # fail, warn or off
//   check-state-queries:         # the suite's own snapshot queries, by name
//     servers: SELECT Server_name, Host FROM mysql.servers
//   check-state-exclude:         # items left out of the comparison
//     - database: mtr            # a kind and a pattern (* and ?)
//     - variable: innodb_*       # "variable" names the global items
//   check-state-restore: true    # on a --server: put back what a case left
//
// A query's name is the kind of its items: lower-case letters, digits, "_"
// and "-", and no built-in kind. An exclusion names a built-in kind,
// "variable", or one of the suite's queries.
#pragma once

#include <string_view>

#include "base/result.h"
#include "driver/state/state_check.h"

namespace YAML {
class Node;
}

namespace vantrel::driver {

// The default mode: a case that leaves something behind fails.
inline constexpr StateCheckMode kDefaultStateCheckMode = StateCheckMode::kFail;

// Whether `key` is one of the keys above.
bool isStateCheckKey(std::string_view key);

// Decodes one of the keys above into `dest`. Errors, each naming the line:
// "check-state must be fail, warn or off, not <value>";
// "check-state-queries name <name> must be lower-case letters, digits, _ and -";
// "check-state-queries name <name> is a built-in kind";
// "each check-state-exclude entry is one kind and a pattern, such as database: mtr";
// and the wrong-type errors of the other keys.
base::Status decodeStateCheckKey(std::string_view key, const YAML::Node& value,
                                 StateCheckSettings& dest);

// Checks, once the whole file is read, that every exclusion names a known
// kind. Error: "check-state-exclude: unknown kind <kind> (database, table,
// ..., variable, or a check-state-queries name)".
base::Status checkExclusionKinds(const StateCheckSettings& settings);

}  // namespace vantrel::driver
