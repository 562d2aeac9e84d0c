// Taking cases from the queue, and ending those that get no attempt.
#include "driver/pool/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "driver/config/case_options.h"
#include "driver/config/server_address.h"
#include "driver/config/server_options.h"
#include "driver/config/suite_config.h"
#include "driver/files/atomic_file.h"
#include "driver/files/background_remover.h"
#include "driver/files/worker_area.h"
#include "driver/pool/kept_instance.h"
#include "driver/report/case_result.h"
#include "driver/report/junit_report.h"
#include "driver/report/left_behind.h"
#include "driver/report/mismatch_diff.h"
#include "driver/report/reject_files.h"
#include "driver/report/rerun_state.h"
#include "driver/report/result_diff.h"
#include "driver/report/run_summary.h"
#include "driver/text/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {

// Takes a worker from its first instance to its teardown. `run` wraps `loop`, which waits for a
// start turn whenever no server is up, starts one for the case at the head of the queue, then
// takes a case and passes it to `runCase`. That calls back into `serveCase`, which settles whether
// the running instance fits, must be replaced or cannot be had. The steps share `server_`,
// `serverOptions_` and `failedStarts_`, and a start that failed is remembered there by options
// key. Outcomes without an attempt go out through `report`, as attempts do.
std::string keptNote(const std::string& keptDirectory, bool external) {
  if (keptDirectory.empty()) return "";
  return fmt::format(" ({} kept: {})", external ? "case files" : "instance", keptDirectory);
}

base::Status Worker::run() {
  base::Status result = loop();
  std::optional<base::Error> closed;
  if (server_) {
    closed = server_->close().optionalError();
    server_.reset();
  }
  // Runs even when the first server failed to close; only the first close error is kept.
  if (auto others = closeOthers(false).optionalError(); others && !closed) closed = others;
  s_.gate.instanceGone(number_);
  // A loop or close error keeps the directory.
  if (result && !closed && dirMade_) s_.remover.remove(dir_);
  return base::joinErrors({result.optionalError(), closed});
}

base::Status Worker::loop() {
  for (;;) {
    if (!server_) {
      VT_ASSIGN(bool wanted, s_.gate.awaitTurn(s_.ctx, s_.drained, number_));
      if (!wanted) return base::ok();
      const CaseServerOptions* next = s_.queue.frontOptions();
      // Null options alone don't mean an empty queue, since the head may be a case to skip; the
      // size tells them apart.
      if (next == nullptr && s_.queue.size() == 0) return base::ok();
      if (next != nullptr && !failedStarts_.contains(next->key)) {
        VT_TRY(startInstance(s_.drained, next));
        // No server and no noted failure means the start was abandoned. With a noted failure the
        // worker goes on, and `serveCase` fails the case it takes.
        if (!server_ && !failedStarts_.contains(next->key)) return base::ok();
      } else {
        // The head of the queue needs no start (a skip, or options whose
        // start failed before): the turn is handed back.
        s_.gate.instanceGone(number_);
      }
    }
    CaseResult* record = s_.queue.take(server_ ? &optionsKey(serverOptions_) : nullptr);
    if (record == nullptr) return base::ok();
    VT_TRY(runCase(*record));
    // Runs until an outcome follow each other on this worker.
    while (record->nextRun != nullptr && anotherRunWanted(*record)) {
      // The next run has its own record and is run directly, without going back to the queue.
      record = record->nextRun;
      VT_TRY(runCase(*record));
    }
  }
}

// A skipped run ends the chain in both modes, being neither a pass nor a failure. Under
// until-fail, pass, pass, fail makes three runs and no fourth.
bool Worker::anotherRunWanted(const CaseResult& record) const {
  if (s_.ctx.done() || s_.queue.stopped()) return false;
  switch (s_.setup.repeat.mode) {
    case RepeatMode::kUntilPass:
      return record.status == CaseStatus::kFail;
    case RepeatMode::kUntilFail:
      return record.status == CaseStatus::kPass;
    case RepeatMode::kTimes:
      break;
  }
  return false;
}

// With until-pass and `runs` = 3, a failure in run 1 or 2 is not final, but one in run 3 is.
bool Worker::failedForGood(const CaseResult& record) const {
  if (record.status != CaseStatus::kFail) return false;
  // Under until-pass a failed run is followed by another while runs remain.
  return !(s_.setup.repeat.mode == RepeatMode::kUntilPass && record.run < record.runs);
}

base::Result<bool> Worker::serveCase(CaseResult& record) {
  const std::string& key = optionsKey(record.serverOptions);
  if (server_ && optionsKey(serverOptions_) == key) return true;
  // Options already known to fail skip this block, so the running instance stays up for other
  // cases.
  if (auto failed = failedStarts_.find(key); failed == failedStarts_.end()) {
    if (server_) VT_TRY(retireInstance());
    s_.gate.rebuildBegan(number_);
    // Uses the run's context, not the drained one: this case is already held, so an empty queue
    // must not abandon its start.
    VT_TRY(startInstance(s_.ctx, record.serverOptions));
    if (server_) return true;
  }
  // Looked up afresh, because the start just above may have added the entry.
  failWithoutAttempt(record, failedStarts_[key]);
  return false;
}

void Worker::skipWithoutAttempt(CaseResult& record, const std::string& reason) {
  record.status = CaseStatus::kSkip;
  // Counts as one attempt though none ran, matching the `attempt=1` in the label.
  record.attempts = 1;
  record.skipReason = visibleText(reason);
  report(record, statusWord(CaseStatus::kSkip), record.skipReason, true,
         fmt::format("[SKIP] {} {}\n", attemptLabel(record, 1), record.skipReason));
}

void Worker::failWithoutAttempt(CaseResult& record, const std::string& message) {
  record.status = CaseStatus::kFail;
  record.attempts = 1;
  record.failure = AttemptFailure::plain("error", message);
  report(record, statusWord(CaseStatus::kFail), message, true,
         fmt::format("[FAIL] {} {}\n", attemptLabel(record, 1), message));
}

std::string Worker::attemptLabel(const CaseResult& record, int attempt) const {
  return fmt::format("[worker={} {} attempt={}]", number_, caseLabel(record), attempt);
}

// The recorder gets every event; the display gets either the event or the finished `line`, so
// `detail` and `final` matter only when it is interactive.
void Worker::report(const CaseResult& record, std::string_view status, std::string_view detail,
                    bool final, const std::string& line) {
  s_.recorder.event(number_, record, status);
  if (s_.display.interactive()) {
    s_.display.event(number_, record, status, detail, final);
  } else {
    s_.display.write(line);
  }
}

}  // namespace vantrel::driver
