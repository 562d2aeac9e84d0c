// The names of the cases that failed in the last run of a test root, kept
// for --rerun-failed.
//
// The file lives in the user's state directory ($XDG_STATE_HOME/vantrel, or
// ~/.local/state/vantrel), private to the user (0700), never in the test tree:
// a test root may be read-only or shared, and a checkout should not change by
// being tested. Its name holds a hash of the absolute test root
// ("failed-<16 hex digits>"), and it starts with the root itself, so that two
// roots never read each other's list. It is replaced atomically at the end of
// every case run. Fields are separated by NUL bytes, the one byte no file
// name holds: "vantrel failed cases 1", the test root, then the case names.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "driver/config/sharding.h"

namespace vantrel::driver {

// The state file of `testRoot` (absolute) by the environment. Errors when
// neither XDG_STATE_HOME nor HOME is set (an absolute path).
base::Result<std::string> rerunStatePath(const std::string& testRoot, const EnvLookup& env);

// Replaces the state file with `failed` (creating its directory, 0700).
base::Status writeRerunState(const std::string& path, const std::string& testRoot,
                             const std::vector<std::string>& failed);

// The names kept for `testRoot`. Errors: "no earlier run of <root> is
// recorded in <path>; run the cases once without --rerun-failed" when the
// file is missing or belongs to another root, and read errors.
base::Result<std::vector<std::string>> readRerunState(const std::string& path,
                                                      const std::string& testRoot);

}  // namespace vantrel::driver
