#include "driver/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "driver/atomic_file.h"
#include "driver/background_remover.h"
#include "driver/case_options.h"
#include "driver/case_result.h"
#include "driver/junit_report.h"
#include "driver/kept_instance.h"
#include "driver/left_behind.h"
#include "driver/mismatch_diff.h"
#include "driver/reject_files.h"
#include "driver/report/run_recorder.h"
#include "driver/rerun_state.h"
#include "driver/result_diff.h"
#include "driver/run_summary.h"
#include "driver/server_address.h"
#include "driver/server_options.h"
#include "driver/suite_config.h"
#include "driver/visible_text.h"
#include "driver/worker_area.h"
#include "instance/instance.h"

namespace vantrel::driver {
namespace {

// The key of `options` (of a case, or of a running instance); empty for none.
const std::string& optionsKey(const CaseServerOptions* options) {
  static const std::string kNone;
  return options ? options->key : kNone;
}

// A case skipped before any attempt (disabled, or options that cannot be
// passed) runs on no instance.
bool needsNoInstance(const CaseResult& record) {
  return record.serverOptions && !record.serverOptions->skipReason.empty();
}

// The cases not yet taken, in the order given; safe for concurrent takers.
// Taking the last case cancels `drained`, which ends the instance starts
// that no case is left for; so does stopTaking (--fail-fast), which leaves
// the cases still queued not run.
class CaseQueue {
 public:
  CaseQueue(std::vector<CaseResult>& records, const std::vector<size_t>& order,
            base::Context drained)
      : drained_(std::move(drained)) {
    for (size_t i : order) pending_.push_back(&records[i]);
    if (pending_.empty()) drained_.cancel();
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return pending_.size();
  }
  // The next case, or null when other workers have emptied the queue. With
  // `serving` (the options key of the taker's instance), the first queued
  // case that can run on that instance comes before the others, so that
  // instances are replaced only when no such case is left.
  CaseResult* take(const std::string* serving = nullptr) {
    CaseResult* next = nullptr;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return nullptr;
      auto at = pending_.begin();
      if (serving != nullptr) {
        auto same = std::find_if(pending_.begin(), pending_.end(), [&](const CaseResult* r) {
          return needsNoInstance(*r) || optionsKey(r->serverOptions) == *serving;
        });
        if (same != pending_.end()) at = same;
      }
      next = *at;
      pending_.erase(at);
      last = pending_.empty();
    }
    if (last) drained_.cancel();
    return next;
  }
  // The server options of the case `take` would hand out first without a
  // preference; null when the queue is empty.
  // Cases skipped without an attempt are passed over: they need no instance.
  const CaseServerOptions* frontOptions() const {
    std::lock_guard lock(mu_);
    auto first = std::find_if(pending_.begin(), pending_.end(),
                              [](const CaseResult* r) { return !needsNoInstance(*r); });
    return first == pending_.end() ? nullptr : (*first)->serverOptions;
  }
  // Hands out no more cases: the queue drains at once.
  void stopTaking() {
    {
      std::lock_guard lock(mu_);
      pending_.clear();
      stopped_ = true;
    }
    drained_.cancel();
  }
  // Whether stopTaking was called.
  bool stopped() const {
    std::lock_guard lock(mu_);
    return stopped_;
  }

 private:
  const base::Context drained_;
  mutable std::mutex mu_;
  std::deque<CaseResult*> pending_;
  bool stopped_ = false;  // guarded by mu_
};

// Delivers each worker's final error to the pool, in the order they end.
class ResultChannel {
 public:
  void send(base::Status st) {
    {
      std::lock_guard lock(mu_);
      results_.push_back(std::move(st));
    }
    ready_.notify_one();
  }
  base::Status receive() {
    std::unique_lock lock(mu_);
    ready_.wait(lock, [&] { return !results_.empty(); });
    base::Status st = std::move(results_.front());
    results_.pop_front();
    return st;
  }

 private:
  std::mutex mu_;
  std::condition_variable ready_;
  std::deque<base::Status> results_;
};

// Creates a directory that must not exist yet; an interrupted call is repeated.
base::Status makeFreshDir(const std::string& dir) {
  while (::mkdir(dir.c_str(), 0700) != 0) {
    if (errno != EINTR) return base::systemError("mkdir " + dir, errno);
  }
  return base::ok();
}

// The kind of a failure for reports: a difference, the script's fault, an
// attempt that ran out of time, or any other error.
std::string failureType(const base::Error& err) {
  if (err.has(base::ErrorKind::kResultMismatch)) return "mismatch";
  if (soleCauseOfKind(err, base::ErrorKind::kScript)) return "script error";
  if (err.has(base::ErrorKind::kDeadlineExceeded)) return "timeout";
  return "error";
}

// What the worker shares with the pool and its fellow workers.
struct WorkerShared {
  const base::Context& ctx;
  const base::Context& drained;  // done when the queue is empty (or ctx is done)
  const std::string& executable;
  const std::string& runDir;
  const CaseSetup& setup;
  const WorkerBackend& backend;
  CaseQueue& queue;
  ProgressDisplay& display;
  StartGate& gate;
  BackgroundRemover& remover;
  RunRecorder& recorder;  // what the run's HTML page shows
};

// Lines of a crashed server's log shown with the failure.
constexpr size_t kCrashLogLines = 20;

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

class Worker {
 public:
  Worker(const WorkerShared& shared, int number, int64_t& startupErrors, int64_t& starts)
      : s_(shared),
        number_(number),
        startupErrors_(startupErrors),
        starts_(starts),
        dir_(base::joinPath(shared.runDir, fmt::format("worker-{}", number))),
        area_(workerArea(dir_)),
        outputPath_(base::joinPath(dir_, "case-output.tmp")) {}

  // Runs cases until the queue is empty, the run is cancelled or an error
  // ends the worker; then closes the instance, and has the worker directory
  // removed when nothing went wrong (it stays for inspection otherwise). The
  // directory of a failed attempt's instance has been moved aside for triage
  // by then, so only a directory whose instance passed (or never ran a case)
  // goes to the background remover.
  base::Status run() {
    base::Status result = loop();
    std::optional<base::Error> closed;
    if (server_) {
      closed = server_->close().optionalError();
      server_.reset();
    }
    s_.gate.instanceGone(number_);
    if (result && !closed && dirMade_) s_.remover.remove(dir_);
    return base::joinErrors({result.optionalError(), closed});
  }

 private:
  enum class Verdict { kDone, kRetry };

  // A worker without an instance starts one when the start gate lets it; the
  // queue may be empty by then, or drain while the instance starts, and the
  // worker ends without one.
  // The instance is started with the server options of the case at the head
  // of the queue; a worker with an instance takes a case that can run on it
  // first. A start with a case's options that failed leaves the worker
  // without an instance to take that case, which then fails (runCase).
  base::Status loop() {
    for (;;) {
      if (!server_) {
        VT_ASSIGN(bool wanted, s_.gate.awaitTurn(s_.ctx, s_.drained, number_));
        if (!wanted) return base::ok();
        const CaseServerOptions* next = s_.queue.frontOptions();
        if (next == nullptr && s_.queue.size() == 0) return base::ok();
        if (next != nullptr && !failedStarts_.contains(next->key)) {
          VT_TRY(startInstance(s_.drained, next));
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
    }
  }

  // Makes the instance fit `record`'s server options: keeps it when it has
  // them, else replaces it (close, new directory, start, init files). False
  // when the case cannot get such an instance; it has then failed.
  base::Result<bool> serveCase(CaseResult& record) {
    const std::string& key = optionsKey(record.serverOptions);
    if (server_ && optionsKey(serverOptions_) == key) return true;
    if (auto failed = failedStarts_.find(key); failed == failedStarts_.end()) {
      if (server_) VT_TRY(retireInstance());
      s_.gate.rebuildBegan(number_);
      VT_TRY(startInstance(s_.ctx, record.serverOptions));
      if (server_) return true;
    }
    failWithoutAttempt(record, failedStarts_[key]);
    return false;
  }

  // Closes a healthy instance that the next case cannot use and removes its
  // directory, so that a new one can start there.
  base::Status retireInstance() {
    base::Status closed = server_->close();
    server_.reset();
    s_.gate.instanceGone(number_);
    VT_TRY(closed);
    VT_TRY(base::removeTree(dir_));
    dirMade_ = false;
    return base::ok();
  }

  // A start with a case's own options that failed is that case's failure,
  // not the worker's: it is noted for the options' key (cases with the same
  // options fail without another start), the directory removed, and the
  // worker goes on with other cases.
  base::Status caseStartFailed(const CaseServerOptions& options, const base::Error& err) {
    const std::string log = base::joinPath(area_.instanceDir, "console.log");
    std::string message = fmt::format("instance start with the case's server options failed: {}",
                                      visibleText(err.text()));
    const std::string tail = logTail(log, kCrashLogLines);
    if (!tail.empty()) message += "\nlast lines of the server's log:\n" + visibleText(tail);
    failedStarts_[options.key] = message;
    VT_TRY(closeAbandoned());
    VT_TRY(base::removeTree(dir_));
    dirMade_ = false;
    return base::ok();
  }

  // Ends a case without an attempt: skipped (disabled, or options that cannot
  // be passed) or failed (its instance could not start).
  void skipWithoutAttempt(CaseResult& record, const std::string& reason) {
    record.status = CaseStatus::kSkip;
    record.attempts = 1;
    record.skipReason = visibleText(reason);
    report(record, statusWord(CaseStatus::kSkip), record.skipReason, true,
           fmt::format("[SKIP] {} {}\n", attemptLabel(record, 1), record.skipReason));
  }

  void failWithoutAttempt(CaseResult& record, const std::string& message) {
    record.status = CaseStatus::kFail;
    record.attempts = 1;
    record.failure = AttemptFailure::plain("error", message);
    report(record, statusWord(CaseStatus::kFail), message, true,
           fmt::format("[FAIL] {} {}\n", attemptLabel(record, 1), message));
  }

  // Starts an instance under `ctx`: the run's context for the retry of a
  // case this worker holds, the drained one for the next case of the queue.
  // A start abandoned because the queue drained is no error, and leaves the
  // worker without an instance. The start gate learns how the start went.
  base::Status startInstance(const base::Context& ctx, const CaseServerOptions* options) {
    const auto began = base::Clock::now();
    base::Status st = startOrAbandon(ctx, options);
    std::optional<base::Duration> took;
    if (st && server_) took = base::Clock::now() - began;
    s_.gate.startEnded(number_, took, !st && !s_.ctx.done());
    if (server_ || !st)
      s_.recorder.instanceStart(number_, began, base::Clock::now(), bool(server_));
    return st;
  }

  base::Status startOrAbandon(const base::Context& ctx, const CaseServerOptions* options) {
    if (auto err = s_.ctx.err()) return *err;
    if (ctx.done()) return base::ok();  // the queue drained before the start
    if (auto st = makeFreshDir(dir_); !st) {
      ++startupErrors_;
      return st;
    }
    dirMade_ = true;
    base::Status started = prepareWorkerArea(area_, s_.setup.testRoot, s_.setup.serverFiles);
    if (started) started = startServer(ctx, options);
    if (started) {
      ++starts_;
      serverOptions_ = options;
      return started;
    }
    const base::Error& err = started.error();
    if (!s_.ctx.done() && ctx.done() && cancellationOnly(err)) return closeAbandoned();
    if (!s_.ctx.done() && options && !options->parameters.empty())
      return caseStartFailed(*options, err);
    if (!s_.ctx.done()) ++startupErrors_;
    return base::wrapf(err, "worker {} start {}: {}", number_, dir_, err);
  }

  // Closes what a start abandoned for a drained queue left running.
  base::Status closeAbandoned() {
    if (!server_) return base::ok();
    base::Status closed = server_->close();
    server_.reset();
    return closed;
  }

  // Starts the server (kept even when a later step fails, so that the end of
  // the worker closes it), asks it for its SQL port and runs the init files.
  // The port query and the init files are bounded by the case time limit, so
  // a server that accepts connections but never answers cannot hang the run.
  base::Status startServer(const base::Context& ctx, const CaseServerOptions* options) {
    std::vector<std::string> parameters = s_.setup.parameters;
    if (options && !options->parameters.empty()) {
      VT_ASSIGN(std::vector<std::string> own,
                expandedParameters(*options, optionFileVariables(area_, s_.setup.testRoot)));
      parameters = mergeOptions(std::move(parameters), own);
    }
    // The area's limit comes last, so that no parameter can widen it.
    parameters.push_back(areaParameter(area_));
    VT_ASSIGN(server_, s_.backend.start(ctx, s_.executable, area_.instanceDir, parameters));
    base::Context bounded = ctx.withTimeout(s_.setup.timeout);
    base::Status st = [&]() -> base::Status {
      VT_ASSIGN(port_, s_.backend.sqlPort(bounded, server_->settings()));
      if (!s_.setup.files.empty()) {
        mysql::ConnectionSettings settings = server_->settings();
        settings.database = s_.setup.initDatabase;
        VT_TRY(s_.backend.initialize(bounded, settings, s_.setup.files));
      }
      return takeBaseline(bounded);
    }();
    bounded.cancel();
    return st;
  }

  // `resultMissing`: record mode runs a case without a result file against an
  // empty expected result, so that any output counts as a difference.
  casescript::CaseRequest request(const CaseResult& record, bool resultMissing) const {
    casescript::CaseRequest req;
    req.settings = server_->settings();
    req.settings.database = "test";
    req.settings.multiStatements = true;
    req.settings.user = s_.setup.user;
    req.settings.password = s_.setup.password;
    req.port = port_;
    req.testRoot = s_.setup.testRoot;
    req.testFile = record.files.test;
    req.resultFile = resultMissing ? "/dev/null" : record.files.result;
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
    if (s_.setup.harnessVariables)
      req.harnessVariables =
          harnessVariables(area_, s_.setup.testRoot, port_, server_->settings().address);
    req.options.scoreDecimals = s_.setup.compare.scoreDecimals;
    if (auto it = s_.setup.suiteScoreDecimals.find(suite); it != s_.setup.suiteScoreDecimals.end())
      req.options.scoreDecimals = it->second;
    return req;
  }

  // Runs attempts until one ends the case.
  // Record mode makes one attempt: the output recorded must be that of a
  // first run, not of a retry that hides a flaky failure.
  // Under --fail-fast a case that failed for good stops the queue; the cases
  // that other workers hold run to their end.
  base::Status runCase(CaseResult& record) {
    record.attemptLimit = lastAttempt();
    if (record.serverOptions && !record.serverOptions->skipReason.empty()) {
      skipWithoutAttempt(record, record.serverOptions->skipReason);
      return base::ok();
    }
    VT_ASSIGN(bool served, serveCase(record));
    if (!served) {
      if (s_.setup.failFast) s_.queue.stopTaking();
      return base::ok();
    }
    if (!s_.setup.record && resultMissing(record)) {
      missingResult(record);
    } else {
      for (int attempt = 1; attempt <= lastAttempt(); ++attempt) {
        VT_ASSIGN(Verdict verdict, runAttempt(record, attempt));
        if (verdict == Verdict::kDone) break;
      }
    }
    if (record.status == CaseStatus::kFail && s_.setup.failFast) s_.queue.stopTaking();
    return base::ok();
  }

  int lastAttempt() const { return s_.setup.record ? 1 : 1 + s_.setup.retries; }

  static bool resultMissing(const CaseResult& record) {
    struct stat st;
    return ::stat(record.files.result.c_str(), &st) != 0 && errno == ENOENT;
  }

  // A case without a .result fails without an attempt; the other cases run.
  void missingResult(CaseResult& record) {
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

  std::string attemptLabel(const CaseResult& record, int attempt) const {
    return fmt::format("[worker={} {} attempt={}]", number_, caseLabel(record), attempt);
  }

  void report(const CaseResult& record, std::string_view status, std::string_view detail,
              bool final, const std::string& line) {
    s_.recorder.event(number_, record, status);
    if (s_.display.interactive()) {
      s_.display.event(number_, record, status, detail, final);
    } else {
      s_.display.write(line);
    }
  }

  base::Result<Verdict> runAttempt(CaseResult& record, int attempt) {
    if (auto err = s_.ctx.err()) return *err;
    record.status = CaseStatus::kInterrupted;
    record.attempts = attempt;
    const std::string label = attemptLabel(record, attempt);
    report(record, kRun, "", false, fmt::format("[RUN] {} instance={}\n", label, dir_));

    const bool missing = s_.setup.record && resultMissing(record);
    const casescript::CaseRequest req = request(record, missing);
    base::Context attemptCtx = s_.ctx.withTimeout(s_.setup.timeout);
    s_.gate.attemptBegan(number_);
    const auto began = base::Clock::now();
    base::Status outcome = s_.backend.runCase(attemptCtx, req);
    record.elapsed = base::Clock::now() - began;
    s_.gate.attemptEnded(number_, record.elapsed);
    record.totalElapsed += record.elapsed;
    attemptCtx.cancel();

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

  // The status and report of an attempt from its outcome.
  base::Result<Verdict> verdict(CaseResult& record, int attempt, const std::string& label,
                                const base::Status& outcome, bool missing) {
    if (s_.setup.record && !s_.ctx.done()) {
      // The script ran to the end: with the same output as the result, or
      // with a different one, which is what recording is for.
      if (outcome) return recordResult(record, label, false, missing);
      if (soleCauseOfKind(outcome.error(), base::ErrorKind::kResultMismatch))
        return recordResult(record, label, true, missing);
    }
    if (outcome) {
      record.status = CaseStatus::kPass;
      report(record, attempt == 1 ? statusWord(CaseStatus::kPass) : kRecovered, "", true,
             fmt::format("{} {}\n", attempt == 1 ? "[PASS]" : "[PASS AFTER RETRY]", label));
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

  // The state check's baseline of a new instance, once its init files ran.
  base::Status takeBaseline(const base::Context& ctx) {
    if (s_.setup.stateCheck.mode == StateCheckMode::kOff) return base::ok();
    auto snapshot = s_.backend.stateBaseline(ctx, server_->settings(), s_.setup.stateCheck.queries);
    if (!snapshot) {
      const base::Error& err = snapshot.error();
      return base::wrapf(
          err, "state check baseline: {} (check-state: off in vantrel.yaml runs without it)", err);
    }
    baseline_ = std::move(*snapshot);
    return base::ok();
  }

  // Whether the outcome leaves the instance to the next case, so that the
  // state check must look at it: a pass, a skip, a script error, and in
  // record mode a difference (which becomes the result).
  bool keepsInstance(const base::Status& outcome) const {
    if (s_.setup.stateCheck.mode == StateCheckMode::kOff || s_.ctx.done() || !server_) return false;
    if (outcome) return true;
    const base::Error& err = outcome.error();
    return soleCauseOfKind(err, base::ErrorKind::kSkip) ||
           soleCauseOfKind(err, base::ErrorKind::kScript) ||
           (s_.setup.record && soleCauseOfKind(err, base::ErrorKind::kResultMismatch));
  }

  // What the case left behind, within the case time limit.
  base::Result<std::vector<StateChange>> stateChanges() {
    base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
    auto changes =
        s_.backend.stateChanges(bounded, server_->settings(), baseline_, s_.setup.stateCheck);
    bounded.cancel();
    return changes;
  }

  // A case that left state behind. With check-state fail, a case that passed
  // (or was skipped, or recorded) fails, without a retry: the script left the
  // state, so a retry would leave it again, and a retry that happened not to
  // would hide the leak as a flaky pass. Otherwise its verdict stands and the
  // log says what it left. Either way the instance goes (the next case starts
  // a new one), so that no later case inherits the state; a failed case's
  // directory stays for triage.
  base::Result<Verdict> leftState(CaseResult& record, int attempt, const std::string& label,
                                  const base::Status& outcome, bool missing,
                                  const std::vector<StateChange>& changes) {
    record.leftBehind = leftBehindText(changes);
    VT_ASSIGN(record.leftBehindFile,
              writeLeftBehindFile(s_.setup.testRoot, record.files.test, changes));
    const bool scriptError = !outcome && soleCauseOfKind(outcome.error(), base::ErrorKind::kScript);
    if (s_.setup.stateCheck.mode == StateCheckMode::kFail && !scriptError) {
      record.status = CaseStatus::kFail;
      AttemptFailure failure = AttemptFailure::plain("left behind", record.leftBehind);
      VT_ASSIGN(failure.keptDirectory, replaceInstance(record, attempt, true));
      record.failure = failure;
      const std::string kept =
          failure.keptDirectory.empty() ? "" : " (instance kept: " + failure.keptDirectory + ")";
      report(record, statusWord(CaseStatus::kFail), record.leftBehind + kept, true,
             fmt::format("[FAIL] {} {}{}\n", label, record.leftBehind, kept));
      return Verdict::kDone;
    }
    VT_ASSIGN(Verdict v, verdict(record, attempt, label, outcome, missing));
    const std::string note = record.leftBehind + " (instance replaced)";
    report(record, kLeftBehindWarning, note, false,
           fmt::format("[{}] {} {}\n", kLeftBehindWarning, label, note));
    VT_ASSIGN(std::string kept,
              replaceInstance(record, attempt, record.status == CaseStatus::kFail));
    if (!kept.empty() && record.failure) record.failure->keptDirectory = kept;
    return v;
  }

  // Closes the instance after a case that left state on it. Its directory is
  // kept for triage when `keep`, and removed in the background otherwise.
  // Returns the kept directory (empty when none).
  base::Result<std::string> replaceInstance(const CaseResult& record, int attempt, bool keep) {
    if (!server_) return std::string();  // a failure took it down already
    base::Status closed = server_->close();
    server_.reset();
    s_.gate.instanceGone(number_);
    VT_TRY(closed);
    if (keep) {
      VT_ASSIGN(std::string kept,
                keepInstanceDirectory(dir_, s_.runDir, number_, record.files.name, attempt));
      dirMade_ = false;
      return kept;
    }
    VT_ASSIGN(std::string aside, moveAsideForRemoval(dir_, s_.runDir, number_));
    dirMade_ = false;
    s_.remover.remove(aside);
    return std::string();
  }

  base::Result<Verdict> failed(CaseResult& record, int attempt, const std::string& label,
                               const base::Error& err) {
    const bool retry = attempt < lastAttempt();
    // A case that fails for good stops the queue under --fail-fast before
    // its instance goes, so that no waiting worker starts one for nothing.
    if (!retry && s_.setup.failFast) s_.queue.stopTaking();
    std::string message = visibleText(err.text());
    AttemptFailure failure = AttemptFailure::plain(failureType(err), message);
    if (failure.type == "timeout") {
      message = timeoutMessage(message, s_.setup.timeout);
      failure.message = failure.detail = message;
    }
    const auto* mismatch = err.find<casescript::ResultMismatch>();
    if (mismatch != nullptr) {
      VT_ASSIGN(std::string rejectDir, rejectDirectory(s_.setup.testRoot, record.files.test));
      if (auto st = makeRejectDirectory(s_.setup.testRoot, rejectDir); !st)
        return *base::joinErrors({err, st.error()});
      const std::string rejectPath = base::joinPath(rejectDir, rejectFileName(record.files.test));
      if (auto st = saveReject(outputPath_, rejectPath); !st)
        return *base::joinErrors({err, st.error()});
      auto diff = writeMismatchDiff(*mismatch, rejectPath);
      if (!diff) return *base::joinErrors({err, diff.error()});
      if (!retry) message = s_.display.color() ? diff->colored : diff->shown;
      failure.detail = diff->shown;
      failure.rejectPath = rejectPath;
      failure.diffPath = diff->path;
    }
    const std::string reason = retryReason(err, failure.message);
    failure.reason = reason;
    if (soleCauseOfKind(err, base::ErrorKind::kScript)) {
      record.failure = failure;
      report(record, statusWord(CaseStatus::kFail), message, true,
             fmt::format("[FAIL] {} {}\n", label, message));
      return Verdict::kDone;
    }

    // The instance goes, its directory stays for triage.
    base::Status torn = tearDown(record, attempt, failure);
    record.failure = failure;
    if (attempt == 1 && retry) record.firstFailure = failure;
    const std::string kept =
        failure.keptDirectory.empty() ? "" : " (instance kept: " + failure.keptDirectory + ")";
    if (!failure.crashLog.empty()) message += "\n" + failure.crashLog;
    if (retry) {
      const auto elapsed = std::chrono::round<std::chrono::microseconds>(record.elapsed);
      report(record, kRetry, reason + kept, false,
             fmt::format("[RETRY] {} elapsed={} reason: {}{}\n", label,
                         base::formatDuration(elapsed), reason, kept));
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
    if (rebuilt) return retry ? Verdict::kRetry : Verdict::kDone;
    const base::Error& why = rebuilt.error();
    if (!retry) return why;
    // A run cancelled right after the first failure is an interruption, not
    // a failed rebuild.
    if (s_.ctx.done() && cancellationOnly(why)) return *s_.ctx.err();
    const std::string shown = visibleText(why.text());
    record.failure = AttemptFailure::plain("error", "instance rebuild failed: " + shown);
    record.failure->keptDirectory = failure.keptDirectory;
    report(record, statusWord(CaseStatus::kFail), "instance rebuild failed: " + shown, true,
           fmt::format("[FAIL] {} instance rebuild failed: {}\n", label, shown));
    return base::wrapf(why, "{} retry: {}", record.files.name, why);
  }

  // Record mode, after a script that ran to the end: when the output differed
  // from the result (or there was no result), it becomes the new result,
  // replacing the old one atomically. The instance is kept, as for a pass.
  // A result that cannot be written fails the case; the worker goes on.
  base::Result<Verdict> recordResult(CaseResult& record, const std::string& label, bool differed,
                                     bool resultMissing) {
    // A server that went down during the case (a crash on its last statement
    // shows in no reply) makes the output suspect: it is not recorded, and
    // the case fails like any other lost server.
    if (base::Status alive = serverAnswers(); !alive) {
      if (differed) VT_TRY(removeOutput());
      if (s_.ctx.done()) return *s_.ctx.err();
      record.status = CaseStatus::kFail;
      const base::Error& err = alive.error();
      return failed(record, 1, label, base::wrapf(err, "server check after the case: {}", err));
    }
    const std::string& result = record.files.result;
    base::Status written = base::ok();
    if (differed || resultMissing) written = writeResult(result, differed);
    if (differed) {
      // The output file stays after a difference; the next case needs its name.
      if (base::Status removed = removeOutput(); !removed)
        return written ? removed.error() : *base::joinErrors({written.error(), removed.error()});
    }
    if (!written) {
      record.status = CaseStatus::kFail;
      const std::string message = "record result: " + visibleText(written.error().text());
      record.failure = AttemptFailure::plain("error", message);
      report(record, statusWord(CaseStatus::kFail), message, true,
             fmt::format("[FAIL] {} {}\n", label, message));
      return Verdict::kDone;
    }
    record.status = CaseStatus::kPass;
    if (differed || resultMissing) {
      record.recording = Recording::kWritten;
      report(record, kRecorded, result, true, fmt::format("[RECORDED] {} {}\n", label, result));
    } else {
      record.recording = Recording::kUnchanged;
      report(record, statusWord(CaseStatus::kPass), "", true, fmt::format("[PASS] {}\n", label));
    }
    return Verdict::kDone;
  }

  // Asks the instance for its port again, within the case time limit.
  base::Status serverAnswers() {
    base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
    auto port = s_.backend.sqlPort(bounded, server_->settings());
    bounded.cancel();
    if (!port) return port.error();
    return base::ok();
  }

  base::Status removeOutput() {
    if (::unlink(outputPath_.c_str()) != 0 && errno != ENOENT)
      return base::systemError("remove " + outputPath_, errno);
    return base::ok();
  }

  // Replaces `result` with the output file (or creates it empty when the
  // output was empty), keeping the old file's permissions.
  base::Status writeResult(const std::string& result, bool fromOutput) {
    VT_TRY(makeDirs(base::dirName(result), 0755));
    mode_t mode = 0644;
    struct stat st;
    if (::stat(result.c_str(), &st) == 0) mode = st.st_mode & 07777;
    if (fromOutput) return copyFileAtomically(outputPath_, result, ".result-", mode);
    return writeFileAtomically(result, "", ".result-", mode);
  }

  // Tears the failed instance down and moves its directory aside under the
  // run directory for triage, noting where in `failure`; a server that had
  // crashed adds the tail of its log. The kept directory is never handed to
  // the background remover: it outlives the run when the run fails.
  base::Status tearDown(const CaseResult& record, int attempt, AttemptFailure& failure) {
    base::Status closed = server_->closeAfterFailure();
    const std::optional<base::Error> crash = server_->unexpectedExit();
    server_.reset();
    s_.gate.instanceGone(number_);
    VT_TRY(closed);
    VT_ASSIGN(failure.keptDirectory,
              keepInstanceDirectory(dir_, s_.runDir, number_, record.files.name, attempt));
    dirMade_ = false;
    VT_TRY(dropServerFiles(failure.keptDirectory, s_.setup.serverFiles));
    if (crash) {
      const std::string log =
          base::joinPath(failure.keptDirectory, base::baseName(area_.instanceDir), "console.log");
      failure.crashLog =
          fmt::format("server ended by itself ({}); last lines of {}:\n{}",
                      visibleText(crash->text()), log, visibleText(logTail(log, kCrashLogLines)));
      failure.detail += "\n" + failure.crashLog;
    }
    return base::ok();
  }

  const WorkerShared& s_;
  const int number_;
  int64_t& startupErrors_;
  int64_t& starts_;  // instances this worker started
  const std::string dir_;
  const WorkerArea area_;  // the server's file area: the worker directory
  const std::string outputPath_;
  std::unique_ptr<CaseServer> server_;
  std::string port_;
  StateSnapshot baseline_;  // the instance's state before its first case
  bool dirMade_ = false;    // the worker directory exists
  // The server options of the running instance.
  const CaseServerOptions* serverOptions_ = nullptr;
  // Options key → why an instance with those options could not start.
  std::map<std::string, std::string> failedStarts_;
};

// The real server instance behind a worker.
class InstanceServer : public CaseServer {
 public:
  explicit InstanceServer(std::unique_ptr<instance::Instance> inst) : inst_(std::move(inst)) {}
  const mysql::ConnectionSettings& settings() const override { return inst_->options(); }
  base::Status close() override { return inst_->close(); }
  base::Status closeAfterFailure() override { return inst_->closeAfterFailure(); }
  std::optional<base::Error> unexpectedExit() const override { return inst_->unexpectedExit(); }

 private:
  std::unique_ptr<instance::Instance> inst_;
};

}  // namespace

bool cancellationOnly(const std::optional<base::Error>& err) {
  if (!err) return false;
  const std::vector<base::Error>& causes = err->causes();
  // A leaf must be the cancellation value itself; wrappers and joins must
  // lead only to it.
  if (causes.empty()) return err->is(base::canceledError());
  for (const base::Error& cause : causes)
    if (!cancellationOnly(cause)) return false;
  return true;
}

std::optional<base::Error> soleCauseOfKind(const base::Error& err, base::ErrorKind kind) {
  // Only a chain of single-cause wrappers leads to the sole cause: a join
  // means other errors (a failed clean-up, say) came with it.
  if (err.kind() == kind) return err;
  if (err.causes().size() != 1) return std::nullopt;
  return soleCauseOfKind(err.causes().front(), kind);
}

std::string summaryLine(const std::vector<CaseResult>& records, int64_t startupErrors,
                        base::Duration elapsed, int64_t starts) {
  auto count = [&](CaseStatus status) {
    return std::count_if(records.begin(), records.end(),
                         [&](const CaseResult& r) { return r.status == status; });
  };
  const auto retried = std::count_if(records.begin(), records.end(),
                                     [](const CaseResult& r) { return r.attempts > 1; });
  const auto recovered = std::count_if(records.begin(), records.end(), [](const CaseResult& r) {
    return r.attempts > 1 && r.status == CaseStatus::kPass;
  });
  const auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format(
      "[SUMMARY] total={} passed={} failed={} skipped={} interrupted={} not_run={} "
      "startup_errors={} retried={} recovered={} elapsed={} starts={}\n",
      records.size(), count(CaseStatus::kPass), count(CaseStatus::kFail), count(CaseStatus::kSkip),
      count(CaseStatus::kInterrupted), count(CaseStatus::kNotRun), startupErrors, retried,
      recovered, base::formatDuration(rounded), starts);
}

std::string recordLine(const std::vector<CaseResult>& records) {
  auto count = [&](Recording what) {
    return std::count_if(records.begin(), records.end(),
                         [&](const CaseResult& r) { return r.recording == what; });
  };
  const auto written = count(Recording::kWritten);
  const auto unchanged = count(Recording::kUnchanged);
  return fmt::format("[RECORD] written={} unchanged={} refused={}\n", written, unchanged,
                     int64_t(records.size()) - written - unchanged);
}

std::vector<size_t> queueOrder(const std::vector<SelectedCase>& cases, const CaseSetup& setup) {
  std::vector<std::string> names;
  names.reserve(cases.size());
  for (const SelectedCase& c : cases) names.push_back(c.name);
  // Without known durations the selection order stays, as longestFirst would
  // leave it anyway.
  return longestFirst(names, setup.timings);
}

CaseTimings mergedTimings(const CaseTimings& known, const std::vector<CaseResult>& records) {
  CaseTimings merged = known;
  for (const CaseResult& r : records) {
    // Only a verdict tells how long a case takes; an interrupted attempt
    // says nothing about it.
    if (r.status == CaseStatus::kPass || r.status == CaseStatus::kSkip ||
        r.status == CaseStatus::kFail)
      merged[r.files.name] = r.totalElapsed;
  }
  return merged;
}

WorkerBackend realBackend() {
  WorkerBackend b;
  b.start =
      [](const base::Context& ctx, const std::string& executable, const std::string& directory,
         const std::vector<std::string>& parameters) -> base::Result<std::unique_ptr<CaseServer>> {
    VT_ASSIGN(auto inst, instance::openWithParameters(ctx, executable, directory, parameters));
    return std::unique_ptr<CaseServer>(std::make_unique<InstanceServer>(std::move(inst)));
  };
  b.sqlPort = [](const base::Context& ctx, const mysql::ConnectionSettings& settings) {
    return casescript::sqlPort(ctx, settings);
  };
  b.initialize = [](const base::Context& ctx, const mysql::ConnectionSettings& settings,
                    const std::vector<std::string>& files) {
    return casescript::initialize(ctx, settings, files);
  };
  b.runCase = [](const base::Context& ctx, const casescript::CaseRequest& request) {
    return casescript::run(ctx, request);
  };
  b.stateBaseline = takeSnapshot;
  b.stateChanges = checkInstanceState;
  return b;
}

base::Status runPool(const RunRequest& request, const PoolEnvironment& env) {
  const base::Context& ctx = request.ctx;
  const std::vector<SelectedCase>& cases = request.cases;
  const CaseSetup& setup = request.setup;
  // Repeated runs go round by round: every case once, then again.
  const int runs = std::max(1, setup.repeat);
  std::vector<CaseResult> records;
  records.reserve(cases.size() * size_t(runs));
  std::vector<size_t> order;
  const std::vector<size_t> once = queueOrder(cases, setup);
  for (int run = 1; run <= runs; ++run) {
    for (const SelectedCase& c : cases) {
      CaseResult r;
      r.files = c;
      r.attemptLimit = setup.record ? 1 : 1 + setup.retries;
      r.run = run;
      r.runs = runs;
      records.push_back(std::move(r));
    }
    for (size_t i : once) order.push_back(size_t(run - 1) * cases.size() + i);
  }
  // What each case needs of its instance, read once per selected case.
  std::vector<CaseServerOptions> caseOptions;
  caseOptions.reserve(cases.size());
  // A server vantrel did not start runs with its own settings: the suite's
  // default options do not apply to it, and a case that needs options of
  // its own is skipped rather than run on the wrong server.
  const bool external = !request.servers.empty();
  CaseOptionsReader optionsReader({setup.testRoot,
                                   external ? std::vector<std::string>() : setup.caseDefaultOptions,
                                   setup.disabled, setup.runDisabled});
  for (const SelectedCase& c : cases) {
    caseOptions.push_back(optionsReader.forCase(c));
    CaseServerOptions& own = caseOptions.back();
    if (external && own.skipReason.empty() && !own.parameters.empty())
      own.skipReason = fmt::format("needs server options ({}) that an external server cannot take",
                                   fmt::join(own.parameters, " "));
  }
  for (size_t i = 0; i < records.size(); ++i)
    records[i].serverOptions = &caseOptions[i % cases.size()];
  const base::Context drained = ctx.withCancel();
  CaseQueue queue(records, order, drained);

  const int workers = int(std::min<int64_t>(request.workers, int64_t(records.size())));
  ProgressDisplay display(int64_t(records.size()), workers, env.mode, env.errorOutput);
  if (display.interactive()) display.header();

  std::vector<int64_t> startupErrors(size_t(workers), 0);
  std::vector<int64_t> starts(size_t(workers), 0);
  ResultChannel channel;
  StartGate gate(env.startPolicy, workers, [&queue] { return queue.size(); });
  BackgroundRemover remover;
  RunRecorder recorder(setup.started, workers);
  WorkerShared shared{ctx,
                      drained,
                      request.executable,
                      request.runDir,
                      setup,
                      env.backend,
                      queue,
                      display,
                      gate,
                      remover,
                      recorder};
  std::vector<std::thread> threads;
  threads.reserve(size_t(workers));
  for (int w = 1; w <= workers; ++w) {
    try {
      threads.emplace_back([&, w] {
        channel.send(Worker(shared, w, startupErrors[size_t(w - 1)], starts[size_t(w - 1)]).run());
      });
    } catch (const std::system_error& e) {
      channel.send(base::errorf("worker {}: start thread: {}", w, e.what()));
    }
  }

  std::vector<base::Error> errors;
  for (int w = 0; w < workers; ++w) {
    base::Status st = channel.receive();
    if (st) continue;
    if (ctx.done() && cancellationOnly(st.error())) continue;
    errors.push_back(st.error());
  }
  for (std::thread& t : threads) t.join();

  if (display.interactive() && ctx.done()) display.write("\n");
  const std::vector<std::string> failedNames = distinctNames(records, CaseStatus::kFail);
  std::string closing;
  // One case alone needs no list: its failure was the last thing shown.
  if (records.size() > 1) closing += failsLine(failedNames);
  closing += rerunLine(setup.rerunCommand, failedNames);
  const auto notRun = std::count_if(records.begin(), records.end(), [](const CaseResult& r) {
    return r.status == CaseStatus::kNotRun;
  });
  if (queue.stopped() && notRun > 0 && !ctx.done())
    closing += fmt::format("--fail-fast: {} cases not run after the first failure\n", notRun);
  const std::string retried = passedAfterRetryLine(records);
  closing += flakyLines(records);
  closing += retried;
  if (setup.strictRetries && !retried.empty())
    closing += "--strict-retries: a pass after a retry fails the run\n";
  closing += leftBehindLine(records);
  int64_t startupTotal = 0;
  for (int64_t n : startupErrors) startupTotal += n;
  int64_t refused = 0;
  if (setup.record) {
    std::vector<std::string> notRecorded;
    for (const CaseResult& r : records)
      if (r.recording == Recording::kNone) notRecorded.push_back(r.files.name);
    refused = int64_t(notRecorded.size());
    if (!notRecorded.empty())
      closing += fmt::format("NOT RECORDED: {}\n", fmt::join(notRecorded, ","));
    closing += recordLine(records);
  }
  const base::Duration elapsed = base::Clock::now() - setup.started;
  closing += slowestLine(records);
  int64_t startsTotal = 0;
  for (int64_t n : starts) startsTotal += n;
  closing += externalServersLine(request.servers);
  closing += summaryLine(records, startupTotal, elapsed, startsTotal);
  display.write(closing);

  if (auto failedWrite = display.writeError()) errors.push_back(*failedWrite);
  // The reports are written after an interruption too: they say which cases
  // ran and which did not.
  if (!setup.junitFile.empty()) {
    if (auto st = writeJUnitReport(setup.junitFile, records, {setup.startedWall, elapsed}); !st)
      errors.push_back(base::wrapf(st.error(), "junit report: {}", st.error()));
  }
  if (!setup.htmlFile.empty()) {
    const RunFacts facts = runFacts(setup, workers, startsTotal, failedNames, elapsed, ctx.done());
    if (auto st = writeRunPage(setup, recorder, records, facts); !st) errors.push_back(st.error());
  }
  if (!setup.timingsFile.empty()) {
    if (auto st = writeTimingsFile(setup.timingsFile, mergedTimings(setup.timings, records)); !st)
      errors.push_back(base::wrapf(st.error(), "timings: {}", st.error()));
  }
  // An interrupted run says little about what fails; the last full list stays.
  if (!setup.rerunStateFile.empty() && !ctx.done()) {
    if (auto st = writeRerunState(setup.rerunStateFile, setup.testRoot, failedNames); !st) {
      // The run's own outcome stands; only --rerun-failed loses its list.
      display.write(fmt::format("vantrel: warning: failed cases not kept for --rerun-failed: {}\n",
                                visibleText(st.error().text())));
    }
  }
  // The run ends only when its directories are gone.
  if (auto removed = remover.finish().optionalError()) errors.push_back(*removed);
  if (ctx.done()) {
    errors.insert(errors.begin(), base::Error("interrupted"));
    return base::Error::joined(std::move(errors));
  }
  if (!errors.empty()) return *base::joinErrors(errors);
  const bool anyFailed = std::any_of(records.begin(), records.end(), [](const CaseResult& r) {
    return r.status == CaseStatus::kFail;
  });
  // A result that record mode refused to write fails the run as a failed
  // case does: the pool has already named the cases.
  if (anyFailed || refused > 0 || (setup.strictRetries && !retried.empty()))
    return errCasesFailed();
  return base::ok();
}

}  // namespace vantrel::driver
