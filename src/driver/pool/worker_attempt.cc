// Running a case's attempts and judging each outcome.
#include "driver/pool/worker.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/ascii.h"
#include "base/file_read.h"
#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "casescript/script/memory_budget.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "driver/config/case_options.h"
#include "driver/config/server_address.h"
#include "driver/config/server_options.h"
#include "driver/config/suite_config.h"
#include "driver/files/atomic_file.h"
#include "driver/files/background_remover.h"
#include "driver/files/client_tools.h"
#include "driver/files/worker_area.h"
#include "driver/pool/case_restarts.h"
#include "driver/pool/kept_instance.h"
#include "driver/report/case_result.h"
#include "driver/report/junit_report.h"
#include "driver/report/left_behind.h"
#include "driver/report/mismatch_diff.h"
#include "driver/report/reject_files.h"
#include "driver/report/rerun_state.h"
#include "driver/report/result_diff.h"
#include "driver/report/run_summary.h"
#include "driver/text/unified_patch.h"
#include "driver/text/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {

namespace {

// Largest result or .rdiff file read to build a combination's result.
constexpr size_t kMaxPatchedResult = 256 << 20;

// The kind of a failure for reports: a difference, the script's fault, an
// attempt that ran out of time, or any other error.
std::string failureType(const base::Error& err) {
  if (err.has(base::ErrorKind::kResultMismatch)) return "mismatch";
  if (soleCauseOfKind(err, base::ErrorKind::kScript)) return "script error";
  if (err.has(base::ErrorKind::kDeadlineExceeded)) return "timeout";
  return "error";
}

// The reason a failed attempt is retried, for the [RETRY] line.
std::string retryReason(const base::Error& err, const std::string& message) {
  if (const auto* mismatch = err.find<casescript::ResultMismatch>())
    return fmt::format("mismatch at line {}", mismatch->lineNumber);
  return message;
}

// A timed-out attempt's message: the limit that ran out and what to change,
// in place of the context's own words.
std::string timeoutMessage(const std::string& message, base::Duration limit) {
  constexpr std::string_view kSaid = "context deadline exceeded";
  const std::string why =
      fmt::format("timed out after {} (--case-timeout; raise it if the case needs longer)",
                  base::formatDuration(limit));
  const size_t at = message.find(kSaid);
  if (at == std::string::npos) return why + ": " + message;
  return message.substr(0, at) + why + message.substr(at + kSaid.size());
}

// Where a mismatch's output and its diff went.
struct WrittenReject {
  std::string rejectPath;
  MismatchDiff diff;
};

// Saves the output of a mismatched case as its reject, with the diff beside.
base::Result<WrittenReject> writeReject(const std::string& testRoot, const std::string& testFile,
                                        const std::string& outputPath,
                                        const casescript::ResultMismatch& mismatch) {
  WrittenReject written;
  VT_ASSIGN(std::string rejectDir, rejectDirectory(testRoot, testFile));
  VT_TRY(makeRejectDirectory(testRoot, rejectDir));
  written.rejectPath = base::joinPath(rejectDir, rejectFileName(testFile));
  VT_TRY(saveReject(outputPath, written.rejectPath));
  VT_ASSIGN(written.diff, writeMismatchDiff(mismatch, written.rejectPath));
  return written;
}

}  // namespace

casescript::CaseRequest Worker::request(const CaseResult& record, bool resultMissing) const {
  casescript::CaseRequest req;
  req.settings = server_->settings();
  req.settings.database = "test";
  req.settings.multiStatements = true;
  req.settings.user = s_.setup.user;
  req.settings.password = s_.setup.password;
  req.port = port_;
  req.testRoot = s_.setup.testRoot;
  req.testFile = record.files.test;
  req.resultFile = resultMissing    ? std::string("/dev/null")
                   : patchedResult_ ? patchedResultPath()
                                    : record.files.result;
  req.outputFile = outputPath_;
  const std::string suite = suiteKey(record.files.name);
  if (auto it = s_.setup.sessionInit.find(suite); it != s_.setup.sessionInit.end())
    req.sessionSql = it->second;
  req.options.ignoreTrailingSpace = s_.setup.compare.ignoreTrailingSpace;
  req.connectLog = s_.setup.connectLog;
  req.setBySetResults = s_.setup.setBySetResults;
  req.variablesOnOneLine = s_.setup.variablesOnOneLine;
  req.displaySwitchesOnce = s_.setup.displaySwitchesOnce;
  req.memoryBudget = s_.setup.memoryBudget;
  req.requirements = s_.setup.requirements;
  req.serverArea = sandboxArea(area_, s_.setup.serverFiles);
  if (s_.setup.harnessVariables) {
    req.harnessVariables =
        harnessVariables(area_, s_.setup.testRoot, port_, server_->settings().address);
    req.harnessVariables.emplace_back("MTR_SUITE_DIR", suiteDirectory(record.files.test));
    // Without its option file the tools have no variables, and a step
    // that uses one is skipped rather than pointed elsewhere.
    ClientEndpoint endpoint{server_->settings().address, port_, s_.setup.user, s_.setup.password,
                            s_.setup.testRoot,           {}};
    if (!others_.empty()) {
      endpoint.groupPorts.push_back(port_);
      for (const GroupMember& member : others_) endpoint.groupPorts.push_back(member.port);
    }
    if (auto tools = instanceToolVariables(area_.instanceDir, endpoint))
      req.harnessVariables.insert(req.harnessVariables.end(), tools->begin(), tools->end());
  }
  // A combination's names are variables its script can test.
  for (const std::string& name : combinationNames(record.files)) {
    std::string variable = "MTR_COMBINATION_" + base::asciiUppered(name);
    std::replace_if(
        variable.begin(), variable.end(), [](unsigned char ch) { return std::isalnum(ch) == 0; },
        '_');
    req.harnessVariables.emplace_back(std::move(variable), "1");
  }
  // A group case's own variables (its ports above all) win over the
  // harness's single-server ones.
  for (auto& variable : groupVariables()) req.harnessVariables.push_back(std::move(variable));
  req.stepLog = base::joinPath(area_.instanceDir, "steps.log");
  req.options.scoreDecimals = s_.setup.compare.scoreDecimals;
  if (auto it = s_.setup.suiteScoreDecimals.find(suite); it != s_.setup.suiteScoreDecimals.end())
    req.options.scoreDecimals = it->second;
  return req;
}

base::Status Worker::runCase(CaseResult& record) {
  record.attemptLimit = lastAttempt();
  if (record.serverOptions && !record.serverOptions->skipReason.empty()) {
    skipWithoutAttempt(record, record.serverOptions->skipReason);
    return base::ok();
  }
  VT_ASSIGN(bool served, serveCase(record));
  if (!served) {
    if (s_.setup.failFast && failedForGood(record)) s_.queue.stopTaking();
    return base::ok();
  }
  patchedResult_.reset();
  if (!s_.setup.record && resultMissing(record)) {
    missingResult(record);
  } else if (base::Status patched = patchResult(record); !patched) {
    unusableResult(record, patched.error().text());
  } else {
    for (int attempt = 1; attempt <= lastAttempt(); ++attempt) {
      VT_ASSIGN(Verdict verdict, runAttempt(record, attempt));
      if (verdict == Verdict::kDone) break;
    }
  }
  if (s_.setup.failFast && failedForGood(record)) s_.queue.stopTaking();
  return base::ok();
}

bool Worker::resultMissing(const CaseResult& record) {
  struct stat st;
  return ::stat(record.files.result.c_str(), &st) != 0 && errno == ENOENT;
}

void Worker::missingResult(CaseResult& record) {
  record.status = CaseStatus::kFail;
  record.attempts = 1;
  const std::string message =
      fmt::format("no expected result {}: write it with vantrel --record {}",
                  visibleName(record.files.result), caseSelector(record.files.name));
  record.failure = AttemptFailure::plain("error", message);
  const std::string label = attemptLabel(record, 1);
  report(record, statusWord(CaseStatus::kFail), message, true,
         fmt::format("[FAIL] {} {}\n", label, message));
}

base::Status Worker::patchResult(CaseResult& record) {
  SelectedCase& c = record.files;
  if (c.resultPatch.empty()) return base::ok();
  if (s_.setup.record) {
    // The case's result stays as it is: the combination's output is its own.
    std::string stem = c.result;
    if (stem.ends_with(".result")) stem.resize(stem.size() - std::string_view(".result").size());
    c.result = stem + "," + c.combination + ".result";
    c.resultPatch.clear();
    return base::ok();
  }
  VT_ASSIGN(std::string original, base::readRegularFile(c.result, kMaxPatchedResult));
  VT_ASSIGN(std::string patch, base::readRegularFile(c.resultPatch, kMaxPatchedResult));
  auto patched = applyUnifiedPatch(original, patch);
  if (!patched) return base::wrapf(patched.error(), "{}: {}", c.resultPatch, patched.error());
  patchedResult_ = std::move(*patched);
  return base::ok();
}

std::string Worker::patchedResultPath() const { return base::joinPath(dir_, "expected.result"); }

void Worker::unusableResult(CaseResult& record, const std::string& why) {
  record.status = CaseStatus::kFail;
  record.attempts = 1;
  const std::string message = fmt::format("no expected result for this combination: {}", why);
  record.failure = AttemptFailure::plain("error", message);
  const std::string label = attemptLabel(record, 1);
  report(record, statusWord(CaseStatus::kFail), message, true,
         fmt::format("[FAIL] {} {}\n", label, message));
}

base::Result<Worker::Verdict> Worker::runAttempt(CaseResult& record, int attempt) {
  if (auto err = s_.ctx.err()) return *err;
  record.status = CaseStatus::kInterrupted;
  record.attempts = attempt;
  const std::string label = attemptLabel(record, attempt);
  const size_t servers = 1 + others_.size();
  const std::string where =
      server_->external() ? "server=" + server_->settings().address : "instance=" + dir_;
  report(record, kRun, "", false,
         fmt::format("[RUN] {} {}{}\n", label, where,
                     servers > 1 ? fmt::format(" servers={}", servers) : ""));

  const bool missing = s_.setup.record && resultMissing(record);
  if (patchedResult_)
    VT_TRY(writeFileAtomically(patchedResultPath(), *patchedResult_, ".expected-", 0600));
  casescript::CaseRequest req = request(record, missing);
  std::optional<CaseRestarts> restarts;
  std::vector<std::unique_ptr<CaseRestarts>> otherRestarts;
  std::optional<GroupRestarts> groupRestarts;
  if (server_->restartable()) {
    restarts.emplace(*server_, expectFilePath(area_.tmp, area_.instanceDir), parameters_, port_);
    req.serverControl = &*restarts;
    if (!others_.empty()) {
      // Each server of the group restarts through its own expect file.
      std::vector<CaseRestarts*> all{&*restarts};
      for (GroupMember& member : others_) {
        otherRestarts.push_back(std::make_unique<CaseRestarts>(
            *member.server, expectFilePath(area_.tmp, member.dir), member.parameters, member.port));
        all.push_back(otherRestarts.back().get());
      }
      groupRestarts.emplace(std::move(all));
      req.serverControl = &*groupRestarts;
    }
  }
  base::Context attemptCtx = s_.ctx.withTimeout(s_.setup.timeout);
  s_.gate.attemptBegan(number_);
  const auto began = base::Clock::now();
  base::Status outcome = s_.backend.runCase(attemptCtx, req);
  record.elapsed = base::Clock::now() - began;
  s_.gate.attemptEnded(number_, record.elapsed);
  record.totalElapsed += record.elapsed;
  attemptCtx.cancel();

  // An instance the case stopped goes once the verdict is in: it may run
  // with the case's restart options, or not at all.
  if ((restarts && restarts->used()) || (groupRestarts && groupRestarts->used()))
    return verdictAndReplace(record, attempt, label, outcome, missing);

  // What the case left on an instance that would stay for the next case.
  std::vector<StateChange> left;
  if (keepsInstance(outcome)) {
    auto changes = stateChanges();
    if (!changes) {
      if (auto err = s_.ctx.err()) return *err;
      const base::Error& why = changes.error();
      outcome = base::Status(base::joinErrors(
          {outcome.optionalError(), base::wrapf(why, "state check after the case: {}", why)}));
    } else {
      left = std::move(*changes);
    }
  }
  if (!left.empty()) return leftState(record, attempt, label, outcome, missing, left);
  return verdict(record, attempt, label, outcome, missing);
}

base::Result<Worker::Verdict> Worker::verdictAndReplace(CaseResult& record, int attempt,
                                                        const std::string& label,
                                                        const base::Status& outcome, bool missing) {
  VT_ASSIGN(Verdict v, verdict(record, attempt, label, outcome, missing));
  // A failure has torn the instance down already, and a retry runs on a new
  // one.
  if (v == Verdict::kDone && server_) VT_TRY(replaceInstance(record, attempt, false));
  return v;
}

base::Result<Worker::Verdict> Worker::verdict(CaseResult& record, int attempt,
                                              const std::string& label, const base::Status& outcome,
                                              bool missing) {
  if (s_.setup.record && !s_.ctx.done()) {
    // The script ran to the end: with the same output as the result, or
    // with a different one, which is what recording is for.
    if (outcome) return recordResult(record, label, false, missing);
    if (soleCauseOfKind(outcome.error(), base::ErrorKind::kResultMismatch))
      return recordResult(record, label, true, missing);
  }
  if (outcome) {
    record.status = CaseStatus::kPass;
    // The reject of an earlier failure (or of this case's failed first
    // attempt) no longer tells anything true.
    std::string note;
    if (auto st = removeOldReject(s_.setup.testRoot, rejectNamingPath(record.files)); !st)
      note = " (old reject kept: " + visibleText(st.error().text()) + ")";
    report(record, attempt == 1 ? statusWord(CaseStatus::kPass) : kRecovered, "", true,
           fmt::format("{} {}{}\n", attempt == 1 ? "[PASS]" : "[PASS AFTER RETRY]", label, note));
    return Verdict::kDone;
  }
  if (auto err = s_.ctx.err()) return *err;
  const base::Error& err = outcome.error();
  if (auto skip = soleCauseOfKind(err, base::ErrorKind::kSkip)) {
    record.status = CaseStatus::kSkip;
    const std::string reason = visibleText(skip->text());
    record.skipReason = reason;
    report(record, statusWord(CaseStatus::kSkip), reason, true,
           fmt::format("[SKIP] {} {}\n", label, reason));
    return Verdict::kDone;
  }
  record.status = CaseStatus::kFail;
  return failed(record, attempt, label, err);
}

base::Result<Worker::Verdict> Worker::failed(CaseResult& record, int attempt,
                                             const std::string& label, const base::Error& err) {
  const bool retry = attempt < lastAttempt();
  // A case that fails for good stops the queue under --fail-fast before
  // its instance goes, so that no waiting worker starts one for nothing.
  if (!retry && s_.setup.failFast && failedForGood(record)) s_.queue.stopTaking();
  std::string message = visibleText(err.text());
  AttemptFailure failure = AttemptFailure::plain(failureType(err), message);
  if (failure.type == "timeout") {
    message = timeoutMessage(message, s_.setup.timeout);
    failure.message = failure.detail = message;
  }
  const auto* mismatch = err.find<casescript::ResultMismatch>();
  std::string notWritten;
  if (mismatch != nullptr) {
    auto written =
        writeReject(s_.setup.testRoot, rejectNamingPath(record.files), outputPath_, *mismatch);
    if (written) {
      if (!retry) message = s_.display.color() ? written->diff.colored : written->diff.shown;
      failure.detail = written->diff.shown;
      failure.rejectPath = written->rejectPath;
      failure.diffPath = written->diff.path;
    } else {
      // The case fails all the same; the write error goes with its failure
      // and the worker goes on to the next case.
      notWritten = "; reject not written: " + visibleName(written.error().text());
      message += notWritten;
      failure.message = failure.detail = message;
    }
  }
  const std::string reason = retryReason(err, failure.message) + notWritten;
  failure.reason = reason;
  if (soleCauseOfKind(err, base::ErrorKind::kScript)) {
    record.failure = failure;
    report(record, statusWord(CaseStatus::kFail), message, true,
           fmt::format("[FAIL] {} {}\n", label, message));
    return Verdict::kDone;
  }

  // The instance goes, its directory stays for triage.
  const bool external = server_->external();
  base::Status torn = tearDown(record, attempt, failure);
  record.failure = failure;
  if (attempt == 1 && retry) record.firstFailure = failure;
  std::string kept;
  if (!failure.keptDirectory.empty()) {
    kept = keptNote(failure.keptDirectory, external);
  } else if (failure.keptSpaceFull) {
    kept = fmt::format(
        " (instance not kept: the run's kept instances reached {}, kept-failed-size in "
        "vantrel.yaml)",
        casescript::budgetText(s_.setup.keptFailedSize));
  }
  if (!failure.crashLog.empty()) message += "\n" + failure.crashLog;
  if (retry) {
    const auto elapsed = std::chrono::round<std::chrono::microseconds>(record.elapsed);
    const std::string why = failure.serverEnd.empty() ? reason : reason + "; " + failure.serverEnd;
    report(record, kRetry, why + kept, false,
           fmt::format("[RETRY] {} elapsed={} reason: {}{}\n", label, base::formatDuration(elapsed),
                       why, kept));
  } else {
    report(record, statusWord(CaseStatus::kFail), message + kept, true,
           mismatch != nullptr ? fmt::format("[FAIL] {}{}\n{}\n", label, kept, message)
                               : fmt::format("[FAIL] {} {}{}\n", label, message, kept));
  }

  // A retry starts its new instance at once, without asking the start gate.
  base::Status rebuilt = torn;
  if (torn && retry) {
    s_.gate.rebuildBegan(number_);
    rebuilt = startInstance(s_.ctx, serverOptions_);
  }
  const auto rebuildFailed = [&](const std::string& shown) {
    record.failure = AttemptFailure::plain("error", "instance rebuild failed: " + shown);
    record.failure->keptDirectory = failure.keptDirectory;
    report(record, statusWord(CaseStatus::kFail), "instance rebuild failed: " + shown, true,
           fmt::format("[FAIL] {} instance rebuild failed: {}\n", label, shown));
  };
  if (rebuilt && retry && !server_) {
    // The case's own server options did not bring a new instance up (the
    // start is remembered as failed): the retry cannot run, but the worker
    // goes on with the next case.
    const auto known =
        serverOptions_ ? failedStarts_.find(serverOptions_->key) : failedStarts_.end();
    rebuildFailed(known != failedStarts_.end() ? known->second : "the instance did not start");
    return Verdict::kDone;
  }
  if (rebuilt) return retry ? Verdict::kRetry : Verdict::kDone;
  const base::Error& why = rebuilt.error();
  if (!retry) return why;
  // A run cancelled right after the first failure is an interruption, not
  // a failed rebuild.
  if (s_.ctx.done() && cancellationOnly(why)) return *s_.ctx.err();
  rebuildFailed(visibleText(why.text()));
  return base::wrapf(why, "{} retry: {}", record.files.name, why);
}

}  // namespace vantrel::driver
