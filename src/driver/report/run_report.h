// The facts of one case-mode run that its HTML page shows, as plain data:
// what ran on which worker and when, and what each failed or leaking case
// left for triage. Filled by the run recorder (run_recorder.h) and rendered
// by html_report.h; neither the page nor the data refer back to the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "driver/report/case_result.h"

namespace vantrel::driver {

// How one attempt ended, as the timeline colours and labels it.
enum class AttemptOutcome {
  kPass,         // passed (on any attempt), or record mode wrote its result
  kFail,         // failed for good
  kRetried,      // failed, and the case got another attempt
  kSkip,         // the script skipped itself
  kInterrupted,  // the run ended before the attempt did
};

// The one-letter mark and the word of an outcome, shown beside or instead of
// its colour: "P"/"pass", "F"/"fail", "R"/"retried", "S"/"skip",
// "I"/"interrupted".
char outcomeLetter(AttemptOutcome outcome);
std::string_view outcomeWord(AttemptOutcome outcome);

// One attempt of a case on a worker's timeline. Offsets count from the
// start of the run.
struct AttemptSpan {
  size_t caseIndex = 0;  // into RunReport::cases
  int attempt = 1;
  base::Duration start{};
  base::Duration end{};
  AttemptOutcome outcome = AttemptOutcome::kPass;
  bool leftBehind = false;  // the state check found what the attempt left
};

// The start of a server instance on a worker, from its launch until it
// answered (or failed to).
struct InstanceStartSpan {
  base::Duration start{};
  base::Duration end{};
  bool ok = true;
};

struct WorkerLane {
  int number = 1;
  std::vector<AttemptSpan> attempts;  // in the order they began
  std::vector<InstanceStartSpan> starts;
};

// A failed attempt of a case as triage needs it.
struct FailedAttempt {
  int attempt = 1;
  int worker = 0;  // 0 when the case failed before an attempt began
  bool retried = false;
  AttemptFailure failure;
  std::string diff;      // the unified diff of a mismatch (possibly cut); else empty
  bool diffCut = false;  // the diff shown is the start of a longer one
  std::string logTail;   // the last lines of the kept instance's server log
};

struct ReportCase {
  std::string name;   // the case name (raw bytes: the page escapes it)
  std::string suite;  // its suite path, as the JUnit report names it
  int run = 1;        // with runs > 1: which repeated run this is
  int runs = 1;
  CaseStatus status = CaseStatus::kNotRun;
  int attempts = 0;
  base::Duration total{};  // over all its attempts
  std::string skipReason;
  std::string leftBehind;               // the state check's report; else empty
  std::string leftBehindFile;           // the file listing it all; else empty
  std::vector<FailedAttempt> failures;  // in attempt order

  bool flaky() const { return status == CaseStatus::kPass && attempts > 1; }
};

// What the page's header says about the run.
struct RunFacts {
  std::string command;      // the command line that repeats the run (shell words)
  std::string rerunFailed;  // the command that reruns the failed cases; empty without
  std::string shard;        // "2/4: 25 of 100 selected cases"; empty without sharding
  std::chrono::system_clock::time_point startedAt;
  base::Duration wallTime{};
  int workers = 1;
  int64_t instanceStarts = 0;
  bool interrupted = false;
  std::string version;
};

struct RunReport {
  RunFacts facts;
  std::vector<ReportCase> cases;  // in selection order (repeated runs round by round)
  std::vector<WorkerLane> workers;
};

}  // namespace vantrel::driver
