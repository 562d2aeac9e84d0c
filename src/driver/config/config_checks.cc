/*
 * Validates option values and paths, and rebuilds a command line from the recorded options. The
 * checks stop at the first problem and return it as an error, without changing the options. The
 * path checks follow symbolic links and describe the file system only at the moment of the call.
 */
#include "driver/config/config_checks.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>

#include <fmt/format.h>

#include "base/error.h"
#include "base/text.h"
#include "driver/config/repeat_plan.h"
#include "driver/text/shell_word.h"

namespace vantrel::driver {

// Range checks apply in both modes; the checks after the queryMode test reject case-only options.
// Those mostly ask wasGiven instead of comparing values, so an option spelled out with its default
// value is refused too. The worker count is compared by value, so -j 1 passes with a query.
base::Status checkNumbers(const Options& o, bool queryMode) {
  if (o.workers <= 0) {
    return base::errorf("-j {}: the number of workers must be at least 1, such as -j 4", o.workers);
  }
  if (o.caseTimeout.count() <= 0) {
    return base::errorf(
        "--case-timeout {}: the time limit of an attempt must be positive, such as "
        "--case-timeout 10m",
        base::formatDuration(o.caseTimeout));
  }
  if (o.retries < 0 || o.retries > 100) {
    return base::errorf("--retries {}: give 0 (no retry) up to 100 further attempts", o.retries);
  }
  // Parsed only for its error; the resulting plan is dropped here.
  VT_TRY(parseRepeatPlan(o.repeat));
  if (o.durations < 0) {
    return base::errorf(
        "--durations {}: give how many of the slowest case runs to list, such as --durations 10 "
        "(0 for all)",
        o.durations);
  }
  if (!queryMode) return base::ok();
  if (o.workers != 1) return base::Error("--query runs on one instance: leave out -j");
  if (!o.selectors.empty() || o.wasGiven("case-list") || o.rerunFailed) {
    return base::Error(
        "--query runs no cases: leave out the case names, --case-list and --rerun-failed");
  }
  for (const char* name :
       {"retries", "strict-retries", "fail-fast", "repeat", "run-disabled", "durations"}) {
    if (o.wasGiven(name)) return base::errorf("--{} applies to cases, not to --query", name);
  }
  return base::ok();
}

base::Status checkRunDirectory(const std::string& dir, std::string_view what) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) {
    // Saved at once, because building the message may call functions that overwrite errno.
    const int err = errno;
    if (err == ENOENT) {
      return base::errorf(
          "{} {}: no such directory; create it first (mkdir -p {}) or name an existing one", what,
          base::quote(dir), shellWord(dir));
    }
    return base::wrapf(base::systemError("stat " + dir, err), "{} {}: {}", what, base::quote(dir),
                       base::systemReason(err));
  }
  if (!S_ISDIR(st.st_mode))
    return base::errorf("{} {}: not a directory; name a directory", what, base::quote(dir));
  return base::ok();
}

base::Status checkInitFiles(const std::vector<std::string>& files) {
  for (const std::string& f : files) {
    struct stat st;
    std::string problem;
    if (::stat(f.c_str(), &st) != 0) {
      problem = base::systemReason(errno);
    } else if (!S_ISREG(st.st_mode)) {
      // The type is tested before access, since a readable directory would pass the permission
      // test.
      problem = "not a regular file";
    } else if (::access(f.c_str(), R_OK) != 0) {
      problem = base::systemReason(errno);
    }
    if (!problem.empty()) {
      return base::errorf(
          "init file {}: {}; fix init-files in vantrel.yaml or --init-files (paths are relative "
          "to the test root)",
          base::quote(f), problem);
    }
  }
  return base::ok();
}

// Walks the occurrences in recorded order, so an option given twice appears twice. Positional
// selectors are not added from o.selectors.
std::string rerunCommand(const Options& o) {
  static const std::set<std::string> kLeftOut = {"case-list", "rerun-failed", "shard",  "shards",
                                                 "password",  "junit",        "record", "html"};
  std::string command = "vantrel";
  for (const auto& [name, value] : o.occurrences) {
    if (kLeftOut.count(name) != 0) continue;
    // Name and value are quoted together as one word, so a value with spaces or a leading dash
    // stays attached to its option.
    command += " " + shellWord("--" + name + "=" + value);
  }
  return command;
}

}  // namespace vantrel::driver
