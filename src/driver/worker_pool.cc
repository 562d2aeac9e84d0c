#include "driver/worker_pool.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/text.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "driver/atomic_file.h"
#include "driver/background_remover.h"
#include "driver/case_result.h"
#include "driver/junit_report.h"
#include "driver/reject_files.h"
#include "driver/result_diff.h"
#include "driver/suite_config.h"
#include "driver/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {
namespace {

// The cases not yet taken, in the order given; safe for concurrent takers.
// Taking the last case cancels `drained`, which ends the instance starts
// that no case is left for.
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
  // The next case, or null when other workers have emptied the queue.
  CaseResult* take() {
    CaseResult* next = nullptr;
    bool last = false;
    {
      std::lock_guard lock(mu_);
      if (pending_.empty()) return nullptr;
      next = pending_.front();
      pending_.pop_front();
      last = pending_.empty();
    }
    if (last) drained_.cancel();
    return next;
  }

 private:
  const base::Context drained_;
  mutable std::mutex mu_;
  std::deque<CaseResult*> pending_;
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
};

class Worker {
 public:
  Worker(const WorkerShared& shared, int number, int64_t& startupErrors)
      : s_(shared),
        number_(number),
        startupErrors_(startupErrors),
        dir_(base::joinPath(shared.runDir, fmt::format("worker-{}", number))),
        outputPath_(base::joinPath(dir_, "case-output.tmp")) {}

  // Runs cases until the queue is empty, the run is cancelled or an error
  // ends the worker; then closes the instance, and has the worker directory
  // removed when nothing went wrong (it stays for inspection otherwise).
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
  base::Status loop() {
    for (;;) {
      if (!server_) {
        VT_ASSIGN(bool wanted, s_.gate.awaitTurn(s_.ctx, s_.drained, number_));
        if (!wanted) return base::ok();
        VT_TRY(startInstance(s_.drained));
        if (!server_) return base::ok();
      }
      CaseResult* record = s_.queue.take();
      if (record == nullptr) return base::ok();
      VT_TRY(runCase(*record));
    }
  }

  // Starts an instance under `ctx`: the run's context for the retry of a
  // case this worker holds, the drained one for the next case of the queue.
  // A start abandoned because the queue drained is no error, and leaves the
  // worker without an instance. The start gate learns how the start went.
  base::Status startInstance(const base::Context& ctx) {
    const auto began = base::Clock::now();
    base::Status st = startOrAbandon(ctx);
    std::optional<base::Duration> took;
    if (st && server_) took = base::Clock::now() - began;
    s_.gate.startEnded(number_, took, !st && !s_.ctx.done());
    return st;
  }

  base::Status startOrAbandon(const base::Context& ctx) {
    if (auto err = s_.ctx.err()) return *err;
    if (ctx.done()) return base::ok();  // the queue drained before the start
    if (auto st = makeFreshDir(dir_); !st) {
      ++startupErrors_;
      return st;
    }
    dirMade_ = true;
    base::Status started = startServer(ctx);
    if (started) return started;
    const base::Error& err = started.error();
    if (!s_.ctx.done() && ctx.done() && cancellationOnly(err)) return closeAbandoned();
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
  base::Status startServer(const base::Context& ctx) {
    VT_ASSIGN(server_, s_.backend.start(ctx, s_.executable, dir_, s_.setup.parameters));
    base::Context bounded = ctx.withTimeout(s_.setup.timeout);
    base::Status st = [&]() -> base::Status {
      VT_ASSIGN(port_, s_.backend.sqlPort(bounded, server_->settings()));
      if (s_.setup.files.empty()) return base::ok();
      mysql::ConnectionSettings settings = server_->settings();
      settings.database = "tirnavale";
      return s_.backend.initialize(bounded, settings, s_.setup.files);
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
    req.memoryBudget = s_.setup.memoryBudget;
    req.options.scoreDecimals = s_.setup.compare.scoreDecimals;
    if (auto it = s_.setup.suiteScoreDecimals.find(suite); it != s_.setup.suiteScoreDecimals.end())
      req.options.scoreDecimals = it->second;
    return req;
  }

  // Runs attempts until one ends the case.
  // Record mode makes one attempt: the output recorded must be that of a
  // first run, not of a retry that hides a flaky failure.
  base::Status runCase(CaseResult& record) {
    for (int attempt = 1; attempt <= lastAttempt(); ++attempt) {
      VT_ASSIGN(Verdict verdict, runAttempt(record, attempt));
      if (verdict == Verdict::kDone) return base::ok();
    }
    return base::ok();
  }

  int lastAttempt() const { return s_.setup.record ? 1 : 2; }

  void report(const CaseResult& record, std::string_view status, std::string_view detail,
              bool final, const std::string& line) {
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
    const std::string label =
        fmt::format("[worker={} {} attempt={}]", number_, record.files.name, attempt);
    report(record, kRun, "", false, fmt::format("[RUN] {} instance={}\n", label, dir_));

    struct stat st;
    const bool resultMissing =
        s_.setup.record && ::stat(record.files.result.c_str(), &st) != 0 && errno == ENOENT;
    const casescript::CaseRequest req = request(record, resultMissing);
    base::Context attemptCtx = s_.ctx.withTimeout(s_.setup.timeout);
    s_.gate.attemptBegan(number_);
    const auto began = base::Clock::now();
    base::Status outcome = s_.backend.runCase(attemptCtx, req);
    record.elapsed = base::Clock::now() - began;
    s_.gate.attemptEnded(number_, record.elapsed);
    record.totalElapsed += record.elapsed;
    attemptCtx.cancel();

    if (s_.setup.record && !s_.ctx.done()) {
      // The script ran to the end: with the same output as the result, or
      // with a different one, which is what recording is for.
      if (outcome) return recordResult(record, label, false, resultMissing);
      if (soleCauseOfKind(outcome.error(), base::ErrorKind::kResultMismatch))
        return recordResult(record, label, true, resultMissing);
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

  base::Result<Verdict> failed(CaseResult& record, int attempt, const std::string& label,
                               const base::Error& err) {
    std::string message = visibleText(err.text());
    AttemptFailure failure{failureType(err), message, message, ""};
    const auto* mismatch = err.find<casescript::ResultMismatch>();
    if (mismatch != nullptr) {
      VT_ASSIGN(std::string rejectDir, rejectDirectory(s_.setup.testRoot, record.files.test));
      if (auto st = makeRejectDirectory(s_.setup.testRoot, rejectDir); !st)
        return *base::joinErrors({err, st.error()});
      const std::string rejectPath = base::joinPath(rejectDir, rejectFileName(record.files.test));
      if (auto st = saveReject(outputPath_, rejectPath); !st)
        return *base::joinErrors({err, st.error()});
      if (attempt == 2) message = resultDiff(*mismatch, rejectPath, s_.display.color());
      failure.detail = resultDiff(*mismatch, rejectPath, false);
      failure.rejectPath = rejectPath;
    }
    record.failure = failure;
    if (attempt == 1 && attempt < lastAttempt()) record.firstFailure = failure;
    if (soleCauseOfKind(err, base::ErrorKind::kScript)) {
      report(record, statusWord(CaseStatus::kFail), message, true,
             fmt::format("[FAIL] {} {}\n", label, message));
      return Verdict::kDone;
    }
    const bool retry = attempt < lastAttempt();
    if (retry) {
      const auto elapsed = std::chrono::round<std::chrono::microseconds>(record.elapsed);
      report(record, kRetry, "", false,
             fmt::format("[RETRY] {} elapsed={}\n", label, base::formatDuration(elapsed)));
    } else {
      report(record, statusWord(CaseStatus::kFail), message, true,
             mismatch != nullptr ? fmt::format("[FAIL] {}\n{}\n", label, message)
                                 : fmt::format("[FAIL] {} {}\n", label, message));
    }

    base::Status rebuilt = rebuild(retry);
    if (rebuilt) return retry ? Verdict::kRetry : Verdict::kDone;
    const base::Error& why = rebuilt.error();
    if (!retry) return why;
    // A run cancelled right after the first failure is an interruption, not
    // a failed rebuild.
    if (s_.ctx.done() && cancellationOnly(why)) return *s_.ctx.err();
    const std::string shown = visibleText(why.text());
    record.failure = AttemptFailure{"error", "instance rebuild failed: " + shown,
                                    "instance rebuild failed: " + shown, ""};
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
      record.failure = AttemptFailure{"error", message, message, ""};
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

  // Tears the failed instance down and, for a retry, starts a new one at once.
  // The old directory is renamed and removed in the background, so the new
  // instance does not wait for it.
  base::Status rebuild(bool startAgain) {
    base::Status closed = server_->closeAfterFailure();
    server_.reset();
    s_.gate.instanceGone(number_);
    VT_TRY(closed);
    VT_TRY(removeInBackground(s_.remover, dir_));
    dirMade_ = false;
    if (!startAgain) return base::ok();
    s_.gate.rebuildBegan(number_);
    return startInstance(s_.ctx);
  }

  const WorkerShared& s_;
  const int number_;
  int64_t& startupErrors_;
  const std::string dir_;
  const std::string outputPath_;
  std::unique_ptr<CaseServer> server_;
  std::string port_;
  bool dirMade_ = false;  // the worker directory exists
};

// The real server instance behind a worker.
class InstanceServer : public CaseServer {
 public:
  explicit InstanceServer(std::unique_ptr<instance::Instance> inst) : inst_(std::move(inst)) {}
  const mysql::ConnectionSettings& settings() const override { return inst_->options(); }
  base::Status close() override { return inst_->close(); }
  base::Status closeAfterFailure() override { return inst_->closeAfterFailure(); }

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
                        base::Duration elapsed) {
  auto count = [&](CaseStatus status) {
    return std::count_if(records.begin(), records.end(),
                         [&](const CaseResult& r) { return r.status == status; });
  };
  const auto retried = std::count_if(records.begin(), records.end(),
                                     [](const CaseResult& r) { return r.attempts == 2; });
  const auto recovered = std::count_if(records.begin(), records.end(), [](const CaseResult& r) {
    return r.attempts == 2 && r.status == CaseStatus::kPass;
  });
  const auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format(
      "[SUMMARY] total={} passed={} failed={} skipped={} interrupted={} not_run={} "
      "startup_errors={} retried={} recovered={} elapsed={}\n",
      records.size(), count(CaseStatus::kPass), count(CaseStatus::kFail), count(CaseStatus::kSkip),
      count(CaseStatus::kInterrupted), count(CaseStatus::kNotRun), startupErrors, retried,
      recovered, base::formatDuration(rounded));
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
  return b;
}

base::Status runPool(const RunRequest& request, const PoolEnvironment& env) {
  const base::Context& ctx = request.ctx;
  const std::vector<SelectedCase>& cases = request.cases;
  const CaseSetup& setup = request.setup;
  std::vector<CaseResult> records;
  records.reserve(cases.size());
  for (const SelectedCase& c : cases) {
    CaseResult r;
    r.files = c;
    records.push_back(std::move(r));
  }
  const base::Context drained = ctx.withCancel();
  CaseQueue queue(records, queueOrder(cases, setup), drained);

  const int workers = int(std::min<int64_t>(request.workers, int64_t(records.size())));
  ProgressDisplay display(int64_t(records.size()), workers, env.mode, env.errorOutput);
  if (display.interactive()) display.header();

  std::vector<int64_t> startupErrors(size_t(workers), 0);
  ResultChannel channel;
  StartGate gate(env.startPolicy, workers, [&queue] { return queue.size(); });
  BackgroundRemover remover;
  WorkerShared shared{
      ctx,  drained, request.executable, request.runDir, setup, env.backend, queue, display,
      gate, remover};
  std::vector<std::thread> threads;
  threads.reserve(size_t(workers));
  for (int w = 1; w <= workers; ++w) {
    try {
      threads.emplace_back(
          [&, w] { channel.send(Worker(shared, w, startupErrors[size_t(w - 1)]).run()); });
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
  std::vector<std::string> failedNames;
  if (records.size() > 1) {
    for (const CaseResult& r : records)
      if (r.status == CaseStatus::kFail) failedNames.push_back(r.files.name);
  }
  std::string closing;
  if (!failedNames.empty()) closing = fmt::format("FAILS: {}\n", fmt::join(failedNames, ","));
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
  closing += summaryLine(records, startupTotal, elapsed);
  display.write(closing);

  if (auto failedWrite = display.writeError()) errors.push_back(*failedWrite);
  // The reports are written after an interruption too: they say which cases
  // ran and which did not.
  if (!setup.junitFile.empty()) {
    if (auto st = writeJUnitReport(setup.junitFile, records, {setup.startedWall, elapsed}); !st)
      errors.push_back(base::wrapf(st.error(), "junit report: {}", st.error()));
  }
  if (!setup.timingsFile.empty()) {
    if (auto st = writeTimingsFile(setup.timingsFile, mergedTimings(setup.timings, records)); !st)
      errors.push_back(base::wrapf(st.error(), "timings: {}", st.error()));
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
  if (anyFailed || refused > 0) return errCasesFailed();
  return base::ok();
}

}  // namespace vantrel::driver
