// The state check around a case.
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
#include "driver/state/state_restore.h"
#include "driver/text/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {

// Compares what a case left on its server with a baseline taken earlier, and settles what follows.
// takeBaseline stores the snapshot and resets the marks that stateChanges later passes to the
// backend with it, so it has to run first for each instance. leftState takes the changes found,
// writes them to a file, and either fails the case or lets its own outcome stand with a warning.
// An external server may have its state put back, and both ways go through replaceInstance.
base::Status Worker::takeBaseline(const base::Context& ctx) {
  if (s_.setup.stateCheck.mode == StateCheckMode::kOff) return base::ok();
  auto snapshot = s_.backend.stateBaseline(ctx, server_->settings(), s_.setup.stateCheck.queries);
  if (!snapshot) {
    const base::Error& err = snapshot.error();
    return base::wrapf(
        err, "state check baseline: {} (check-state: off in vantrel.yaml runs without it)", err);
  }
  baseline_ = std::move(*snapshot);
  stateMarks_ = {};
  return base::ok();
}

// True after a pass, and after a skip, a script error or, when recording, a mismatch, provided
// that is the sole cause. A clean-up error joined to a skip therefore gives false, as do a
// cancelled run and a missing server.
bool Worker::keepsInstance(const base::Status& outcome) const {
  if (s_.setup.stateCheck.mode == StateCheckMode::kOff || s_.ctx.done() || !server_) return false;
  if (outcome) return true;
  const base::Error& err = outcome.error();
  return soleCauseOfKind(err, base::ErrorKind::kSkip) ||
         soleCauseOfKind(err, base::ErrorKind::kScript) ||
         (s_.setup.record && soleCauseOfKind(err, base::ErrorKind::kResultMismatch));
}

base::Result<std::vector<StateChange>> Worker::stateChanges() {
  // One timeout covers the check of the worker's own server and that of the others together.
  base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
  auto changes = s_.backend.stateChanges(bounded, server_->settings(), baseline_,
                                         s_.setup.stateCheck, stateMarks_);
  if (changes && !others_.empty()) {
    auto others = othersStateChanges(bounded);
    if (!others) {
      // A failed check of the other servers replaces the changes already found, so the caller gets
      // a complete list or an error.
      changes = others.error();
    } else {
      changes->insert(changes->end(), others->begin(), others->end());
      // A source's binlog dump session ends on its own, a moment after its
      // replica disconnected; a replica still connected shows on the
      // replica itself (its Slave_IO and Slave_SQL sessions).
      std::erase_if(*changes, [](const StateChange& c) {
        return c.kind == "session" && c.after.find(" Binlog Dump") != std::string::npos;
      });
    }
  }
  bounded.cancel();
  return changes;
}

// Acts only on an external server with restore switched on, and returns "" otherwise. A failed
// restore does not become an error: its text goes into the returned note, which leftState appends
// to its report.
std::string Worker::putBackState(const std::vector<StateChange>& changes) {
  if (!s_.setup.stateCheck.restore || !server_->external()) return "";
  base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
  auto outcome = restoreChanges(bounded, server_->settings(), changes);
  bounded.cancel();
  if (!outcome) return " (not put back: " + visibleText(outcome.error().text()) + ")";
  return visibleText(restoreNote(*outcome));
}

base::Result<Worker::Verdict> Worker::leftState(CaseResult& record, int attempt,
                                                const std::string& label,
                                                const base::Status& outcome, bool missing,
                                                const std::vector<StateChange>& changes) {
  record.leftBehind = leftBehindText(changes);
  VT_ASSIGN(record.leftBehindFile,
            writeLeftBehindFile(s_.setup.testRoot, rejectNamingPath(record.files), changes));
  // Read while server_ is still the server the case ran on, since replaceInstance comes later.
  const bool external = server_->external();
  const std::string putBack = putBackState(changes);
  const bool scriptError = !outcome && soleCauseOfKind(outcome.error(), base::ErrorKind::kScript);
  // In fail mode the leftovers fail even a case that passed, and verdict() is not called. A script
  // error is the exception: it keeps its own verdict and the leftovers are only a warning.
  if (s_.setup.stateCheck.mode == StateCheckMode::kFail && !scriptError) {
    record.status = CaseStatus::kFail;
    AttemptFailure failure = AttemptFailure::plain("left behind", record.leftBehind);
    VT_ASSIGN(failure.keptDirectory, replaceInstance(record, attempt, true));
    record.failure = failure;
    const std::string kept = putBack + keptNote(failure.keptDirectory, external);
    report(record, statusWord(CaseStatus::kFail), record.leftBehind + kept, true,
           fmt::format("[FAIL] {} {}{}\n", label, record.leftBehind, kept));
    return Verdict::kDone;
  }
  // The verdict has to come before the replacement, because the record's status then tells
  // replaceInstance whether the case failed.
  VT_ASSIGN(Verdict v, verdict(record, attempt, label, outcome, missing));
  const std::string note =
      record.leftBehind + (external ? putBack : putBack + " (instance replaced)");
  report(record, kLeftBehindWarning, note, false,
         fmt::format("[{}] {} {}\n", kLeftBehindWarning, label, note));
  VT_ASSIGN(std::string kept, replaceInstance(record, attempt, record.status == CaseStatus::kFail));
  // The directory is known only now, after verdict() has filled in the failure, so it is added
  // afterwards. A case without a failure has nowhere to note it.
  if (!kept.empty() && record.failure) record.failure->keptDirectory = kept;
  return v;
}

}  // namespace vantrel::driver
