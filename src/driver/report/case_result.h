// The record of one selected case in a case-mode run, and the words that the
// progress display and the summary use for its state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "driver/config/case_options.h"
#include "driver/config/case_selection.h"

namespace vantrel::driver {

// Where a case stands.
enum class CaseStatus {
  kNotRun,       // never started
  kInterrupted,  // an attempt began and did not reach a verdict
  kPass,
  kSkip,
  kFail,
};

// The word that the display, the summary and the reports show for `status`:
// "NOT RUN", "INTERRUPTED", "PASS", "SKIP" or "FAIL".
std::string_view statusWord(CaseStatus status);

// Progress events that are never stored: an attempt begins, a first failure
// is retried, a retry passed (the record then says "PASS").
inline constexpr std::string_view kRun = "RUN";
inline constexpr std::string_view kRetry = "RETRY";
inline constexpr std::string_view kRecovered = "RECOVERED";
// Record mode's event for a case whose output became its new result.
inline constexpr std::string_view kRecorded = "RECORDED";
// The event that tells what a case left on its instance when that does not
// fail the case (check-state: warn, or a case failed already).
inline constexpr std::string_view kLeftBehindWarning = "WARN";

// What record mode did with a case's result file.
enum class Recording {
  kNone,       // not recorded: the case failed, was skipped or did not run
  kWritten,    // the output replaced (or created) the result file
  kUnchanged,  // the output equalled the result file, which stays as it was
};

// How an attempt failed, for reports that sort failures.
struct AttemptFailure {
  std::string type;            // "mismatch", "script error", "timeout", "left behind" or "error"
  std::string message;         // the error's text, shown safely
  std::string detail;          // the uncoloured diff of a mismatch; else the message
  std::string rejectPath;      // the reject file a mismatch left; else empty
  std::string diffPath;        // the whole diff of a mismatch beside the reject; else empty
  std::string keptDirectory;   // the failed instance's directory, kept for triage; else empty
  bool keptSpaceFull = false;  // not kept: the run's kept instances took all their room
  std::string crashLog;        // when the server had crashed: how it ended and its log's last lines
  std::string serverEnd;       // when the server had crashed: how it ended, in one line
  std::string reason;          // the short reason a retry names ("mismatch at line 3"); else empty

  // A failure told by its message alone.
  static AttemptFailure plain(std::string type, const std::string& message) {
    AttemptFailure f;
    f.type = std::move(type);
    f.message = message;
    f.detail = message;
    return f;
  }
};

// One case of the run. Created before the workers start; afterwards written
// only by the worker that took the case from the queue, and read by the pool
// once every worker has ended.
struct CaseResult {
  SelectedCase files;
  CaseStatus status = CaseStatus::kNotRun;
  int attempts = 0;      // the attempt that ran last (from 1); 0 before any
  int attemptLimit = 2;  // the most attempts the case may get
  int run = 1;           // which of the case's repeated runs this is (from 1)
  int runs = 1;          // how many times the case runs (--repeat)
  // With --repeat until-pass or until-fail: the case's next run, which the
  // worker that ran this one runs next when the outcome asks for it.
  CaseResult* nextRun = nullptr;
  base::Duration elapsed{};       // time spent running the last attempt
  base::Duration totalElapsed{};  // time spent running all its attempts
  // The failure of the last attempt when the case failed, and the failure of
  // the first attempt when the case was retried (a flaky case keeps it).
  std::optional<AttemptFailure> failure;
  std::optional<AttemptFailure> firstFailure;
  std::string skipReason;  // when skipped, the reason shown safely
  // The server options the case needs, and a reason to skip it without an
  // attempt (disabled, or options that cannot be passed); owned by the pool.
  const CaseServerOptions* serverOptions = nullptr;
  // When the state check found what the case left on its instance: the
  // report ("left behind: table test.t1; ...") and the file listing it all.
  std::string leftBehind;
  std::string leftBehindFile;
  Recording recording = Recording::kNone;
};

// The case as logs and the table show it: its name escaped (visibleName),
// with " run=<run>/<runs>" after it when the case runs more than once.
std::string caseLabel(const CaseResult& record);

}  // namespace vantrel::driver
