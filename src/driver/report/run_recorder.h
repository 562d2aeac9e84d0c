// The capture of a case-mode run's facts for its HTML page: the worker pool
// tells the recorder when each attempt begins and how it ends (the same
// events it shows on the progress display) and when each instance start
// begins and ends; at the end of the run the recorder joins that with the
// cases' records into a RunReport (run_report.h) and writes the page.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/config/case_setup.h"
#include "driver/config/options.h"
#include "driver/report/case_result.h"
#include "driver/report/run_report.h"

namespace vantrel::driver {

// Each diff on the page is cut at kHtmlDiffBytes, and once kHtmlAllDiffsBytes
// have been shown the rest are named by their files only, so that the page of
// a run with thousands of failures stays small enough to open.
inline constexpr size_t kHtmlDiffBytes = 256 * 1024;
inline constexpr size_t kHtmlAllDiffsBytes = 16 * 1024 * 1024;
// Lines of a kept instance's server log shown with its failure.
inline constexpr size_t kHtmlLogLines = 20;

// Safe for the pool's workers to call at once. The records named in events
// must stay where they are until report() has run.
class RunRecorder {
 public:
  // Offsets on the timeline count from `origin`, the start of the run.
  RunRecorder(base::TimePoint origin, int workers);

  // A progress event of `record` on `worker` (from 1): kRun begins an
  // attempt; kRetry, "PASS", kRecovered, kRecorded, "FAIL" and "SKIP" end
  // it (a FAIL or SKIP without an attempt under way ends a case that got
  // none); kLeftBehindWarning marks the worker's last attempt of the case.
  // The failure of a RETRY or FAIL is taken from record.failure.
  void event(int worker, const CaseResult& record, std::string_view status);

  // An instance start on `worker` from `began` until `ended`; `ok` when the
  // instance came up.
  void instanceStart(int worker, base::TimePoint began, base::TimePoint ended, bool ok);

  // The report of the run: `records` are the pool's cases (in selection
  // order), attempts still under way count as interrupted at `now`. Diffs
  // are read from their files and server log tails from the kept instances.
  RunReport report(const std::vector<CaseResult>& records, RunFacts facts,
                   base::TimePoint now) const;

 private:
  struct Span {
    const CaseResult* record = nullptr;
    AttemptSpan span;
    bool open = true;
  };
  struct Lane {
    std::vector<Span> attempts;
    std::vector<InstanceStartSpan> starts;
  };
  struct Failure {
    const CaseResult* record = nullptr;
    int attempt = 1;
    int worker = 0;
    bool retried = false;
    AttemptFailure failure;
  };

  base::Duration offset(base::TimePoint t) const { return t - origin_; }
  Lane& lane(int worker);
  // Ends the open attempt of `record` on `lane` with `outcome` at `end`.
  // False when none was open.
  static bool close(Lane& lane, const CaseResult& record, AttemptOutcome outcome,
                    base::Duration end);

  const base::TimePoint origin_;
  mutable std::mutex mu_;
  std::vector<Lane> lanes_;        // guarded by mu_; index worker - 1
  std::vector<Failure> failures_;  // guarded by mu_; in the order they happened
};

// The command line of a case run as shell words, to repeat it: the options
// as given (but the password, which must not be shown) and the selectors.
std::string runCommandLine(const Options& o);

// Checks before the run that the page can be written at `path`: a file
// name whose directory exists. `what` names where the path came from
// ("--html", "vantrel.yaml: html"). Errors: "<what> needs a file name";
// "<what> <path>: <reason>" (a missing directory, a directory given as the
// file).
base::Status checkPagePath(const std::string& path, std::string_view what = "--html");

// The header facts of a run that ends now: `failed` are the names of the
// failed cases (distinctNames), `starts` the instances started.
RunFacts runFacts(const CaseSetup& setup, int workers, int64_t starts,
                  const std::vector<std::string>& failed, base::Duration elapsed, bool interrupted);

// Writes the page of the run to setup.htmlFile. Errors: "html report: <why>".
base::Status writeRunPage(const CaseSetup& setup, const RunRecorder& recorder,
                          const std::vector<CaseResult>& records, RunFacts facts);

}  // namespace vantrel::driver
