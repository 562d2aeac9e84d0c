// How often each selected case runs: a fixed number of times, or until it
// passes or until it fails (--repeat N, until-pass:N, until-fail:N).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::driver {

enum class RepeatMode {
  kTimes,      // every run happens
  kUntilPass,  // runs stop after the first that passes; the case passes if one did
  kUntilFail,  // runs stop after the first that fails
};

// The most runs --repeat may ask for.
inline constexpr int kMaxRepeatRuns = 100000;

struct RepeatPlan {
  RepeatMode mode = RepeatMode::kTimes;
  int runs = 1;  // the most runs of each case

  bool untilOutcome() const { return mode != RepeatMode::kTimes; }
  // "3", "until-pass:3" or "until-fail:3": the plan as --repeat takes it.
  std::string text() const;
};

// Reads "N", "until-pass:N" or "until-fail:N", N from 1 to kMaxRepeatRuns.
// Errors: "<setting> <value>: <what to give>", `setting` naming where the
// value came from ("--repeat", "repeat").
base::Result<RepeatPlan> parseRepeatPlan(std::string_view text,
                                         std::string_view setting = "--repeat");

}  // namespace vantrel::driver
