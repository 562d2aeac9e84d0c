// The record of one selected case in a case-mode run, and the words that the
// progress display and the summary use for its state.
#pragma once

#include <string_view>

#include "base/context.h"
#include "driver/case_selection.h"

namespace vantrel::driver {

// Status words stored in a CaseResult.
inline constexpr std::string_view kNotRun = "NOT RUN";
inline constexpr std::string_view kInterrupted = "INTERRUPTED";
inline constexpr std::string_view kPass = "PASS";
inline constexpr std::string_view kSkip = "SKIP";
inline constexpr std::string_view kFail = "FAIL";
// Progress events that are never stored: an attempt begins, a first failure
// is retried, a second attempt passed (the record then says "PASS").
inline constexpr std::string_view kRun = "RUN";
inline constexpr std::string_view kRetry = "RETRY";
inline constexpr std::string_view kRecovered = "RECOVERED";

// One case of the run. Created before the workers start; afterwards written
// only by the worker that took the case from the queue, and read by the pool
// once every worker has ended.
struct CaseResult {
  SelectedCase files;
  std::string_view status = kNotRun;  // one of the stored status words above
  int attempts = 0;                   // the attempt that ran last (1 or 2); 0 before any
  base::Duration elapsed{};           // time spent running the last attempt
};

}  // namespace vantrel::driver
