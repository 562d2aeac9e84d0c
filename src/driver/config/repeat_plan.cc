/*
 * Converts a repeat setting between its text form and a RepeatPlan, so that text() of a parsed
 * plan parses back to the same plan.
 */
#include "driver/config/repeat_plan.h"

#include <fmt/format.h>

#include "base/text.h"
#include "driver/config/options.h"

namespace vantrel::driver {

std::string RepeatPlan::text() const {
  switch (mode) {
    case RepeatMode::kUntilPass:
      return fmt::format("until-pass:{}", runs);
    case RepeatMode::kUntilFail:
      return fmt::format("until-fail:{}", runs);
    case RepeatMode::kTimes:
      break;
  }
  return std::to_string(runs);
}

base::Result<RepeatPlan> parseRepeatPlan(std::string_view text, std::string_view setting) {
  RepeatPlan plan;
  std::string_view count = text;
  // Without a known prefix the mode stays kTimes and the whole text is the count, so
  // "until-done:3" is refused as a number below.
  for (const auto& [prefix, mode] :
       {std::pair{std::string_view("until-pass:"), RepeatMode::kUntilPass},
        std::pair{std::string_view("until-fail:"), RepeatMode::kUntilFail}}) {
    if (text.substr(0, prefix.size()) == prefix) {
      plan.mode = mode;
      count = text.substr(prefix.size());
    }
  }
  auto runs = parseFlagInt(count);
  // The first test guards the two that read *runs, and the upper bound makes the later narrowing
  // to int lossless.
  if (!runs || *runs < 1 || *runs > kMaxRepeatRuns) {
    return base::errorf(
        "{} {}: give how many times each case runs (N), or at most N runs until it passes "
        "(until-pass:N) or until it fails (until-fail:N), N from 1 up to {}",
        setting, base::quote(text), kMaxRepeatRuns);
  }
  plan.runs = int(*runs);
  return plan;
}

}  // namespace vantrel::driver
