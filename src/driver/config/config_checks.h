// Start-up checks of a case or query run that catch configuration mistakes
// before any server starts, each with a message that names the value at
// fault and how to fix it. A failed check is a configuration error: the
// program ends with exit status 2.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "base/version.h"
#include "driver/config/options.h"

namespace vantrel::driver {

// The version that --version prints.
inline constexpr std::string_view kVersion = base::kVersion;

// The numbers and durations of `o`: -j, --case-timeout, --retries and
// --repeat in range, and nothing given that query mode does not use.
base::Status checkNumbers(const Options& o, bool queryMode);

// `dir` (the --run-dir value, or the setting `what` names) names an
// existing directory.
base::Status checkRunDirectory(const std::string& dir, std::string_view what = "--run-dir");

// Every init file (absolute paths) is a readable regular file.
base::Status checkInitFiles(const std::vector<std::string>& files);

// The program and the options of `o` as shell words, for the "rerun with:"
// line: the selection (--case-list, --rerun-failed, --shard, --shards) is left
// out, as are --password (not to be printed), --junit and --record.
std::string rerunCommand(const Options& o);

}  // namespace vantrel::driver
