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
#include "base/temp_dirs.h"
#include "base/text.h"
#include "casescript/script_errors.h"
#include "casescript/session.h"
#include "driver/case_result.h"
#include "driver/reject_files.h"
#include "driver/result_diff.h"
#include "driver/run.h"
#include "driver/suite_config.h"
#include "driver/visible_text.h"
#include "instance/instance.h"

namespace vantrel::driver {
namespace {

// The cases not yet taken, in selection order; safe for concurrent takers.
class CaseQueue {
 public:
  explicit CaseQueue(std::vector<CaseResult>& records) {
    for (CaseResult& r : records) pending_.push_back(&r);
  }
  bool empty() const {
    std::lock_guard lock(mu_);
    return pending_.empty();
  }
  // The next case, or null when other workers have emptied the queue.
  CaseResult* take() {
    std::lock_guard lock(mu_);
    if (pending_.empty()) return nullptr;
    CaseResult* next = pending_.front();
    pending_.pop_front();
    return next;
  }

 private:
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

// Creates `dir` and its parents with mode 0700. A directory that already
// exists, or that another worker creates at the same moment, is no error.
base::Status makeDirs(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return base::ok();
    return base::systemError("mkdir " + dir, ENOTDIR);
  }
  const std::string parent = base::dirName(dir);
  if (parent != dir) VT_TRY(makeDirs(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::systemError("mkdir " + dir, errno);
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return base::systemError("mkdir " + dir, ENOTDIR);
  return base::ok();
}

// What the worker shares with the pool and its fellow workers.
struct WorkerShared {
  const base::Context& ctx;
  const std::string& executable;
  const std::string& runDir;
  const CaseSetup& setup;
  const WorkerBackend& backend;
  CaseQueue& queue;
  ProgressDisplay& display;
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
  // ends the worker; then closes the instance, and removes the worker
  // directory when nothing went wrong (it stays for inspection otherwise).
  base::Status run() {
    base::Status result = loop();
    std::optional<base::Error> closed;
    if (server_) {
      closed = server_->close().optionalError();
      server_.reset();
    }
    std::optional<base::Error> removed;
    if (result && !closed) removed = base::removeTree(dir_).optionalError();
    return base::joinErrors({result.optionalError(), closed, removed});
  }

 private:
  enum class Verdict { kDone, kRetry };

  base::Status loop() {
    while (!s_.queue.empty()) {
      if (!server_) VT_TRY(startInstance());
      CaseResult* record = s_.queue.take();
      if (record == nullptr) break;
      VT_TRY(runCase(*record));
    }
    return base::ok();
  }

  base::Status startInstance() {
    if (auto err = s_.ctx.err()) return *err;
    if (auto st = makeFreshDir(dir_); !st) {
      ++startupErrors_;
      return st;
    }
    base::Status started = startServer();
    if (started) return started;
    if (!s_.ctx.done()) ++startupErrors_;
    const base::Error& err = started.error();
    return base::wrapf(err, "worker {} start {}: {}", number_, dir_, err);
  }

  // Starts the server (kept even when a later step fails, so that the end of
  // the worker closes it), asks it for its SQL port and runs the init files.
  // The port query and the init files are bounded by the case time limit, so
  // a server that accepts connections but never answers cannot hang the run.
  base::Status startServer() {
    VT_ASSIGN(server_, s_.backend.start(s_.ctx, s_.executable, dir_, s_.setup.parameters));
    base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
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

  casescript::CaseRequest request(const CaseResult& record) const {
    casescript::CaseRequest req;
    req.settings = server_->settings();
    req.settings.database = "test";
    req.settings.multiStatements = true;
    req.settings.user = s_.setup.user;
    req.settings.password = s_.setup.password;
    req.port = port_;
    req.testRoot = s_.setup.testRoot;
    req.testFile = record.files.test;
    req.resultFile = record.files.result;
    req.outputFile = outputPath_;
    const std::string suite = suiteKey(record.files.name);
    if (auto it = s_.setup.sessionInit.find(suite); it != s_.setup.sessionInit.end())
      req.sessionSql = it->second;
    req.options.ignoreTrailingSpace = s_.setup.compare.ignoreTrailingSpace;
    req.options.scoreDecimals = s_.setup.compare.scoreDecimals;
    if (auto it = s_.setup.suiteScoreDecimals.find(suite); it != s_.setup.suiteScoreDecimals.end())
      req.options.scoreDecimals = it->second;
    return req;
  }

  // Runs attempts until one ends the case.
  base::Status runCase(CaseResult& record) {
    for (int attempt = 1; attempt <= 2; ++attempt) {
      VT_ASSIGN(Verdict verdict, runAttempt(record, attempt));
      if (verdict == Verdict::kDone) return base::ok();
    }
    return base::ok();
  }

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
    record.status = kInterrupted;
    record.attempts = attempt;
    const std::string label =
        fmt::format("[worker={} {} attempt={}]", number_, record.files.name, attempt);
    report(record, kRun, "", false, fmt::format("[RUN] {} instance={}\n", label, dir_));

    const casescript::CaseRequest req = request(record);
    base::Context attemptCtx = s_.ctx.withTimeout(s_.setup.timeout);
    const auto began = base::Clock::now();
    base::Status outcome = s_.backend.runCase(attemptCtx, req);
    record.elapsed = base::Clock::now() - began;
    attemptCtx.cancel();

    if (outcome) {
      record.status = kPass;
      report(record, attempt == 1 ? kPass : kRecovered, "", true,
             fmt::format("{} {}\n", attempt == 1 ? "[PASS]" : "[PASS AFTER RETRY]", label));
      return Verdict::kDone;
    }
    if (auto err = s_.ctx.err()) return *err;
    const base::Error& err = outcome.error();
    if (auto skip = soleCauseOfKind(err, base::ErrorKind::kSkip)) {
      record.status = kSkip;
      const std::string reason = visibleText(skip->text());
      report(record, kSkip, reason, true, fmt::format("[SKIP] {} {}\n", label, reason));
      return Verdict::kDone;
    }
    record.status = kFail;
    return failed(record, attempt, label, err);
  }

  base::Result<Verdict> failed(CaseResult& record, int attempt, const std::string& label,
                               const base::Error& err) {
    std::string message = visibleText(err.text());
    const auto* mismatch = err.find<casescript::ResultMismatch>();
    if (mismatch != nullptr) {
      VT_ASSIGN(std::string rejectDir, rejectDirectory(s_.setup.testRoot, record.files.test));
      if (auto st = makeDirs(rejectDir); !st) return *base::joinErrors({err, st.error()});
      const std::string rejectPath = base::joinPath(rejectDir, rejectFileName(record.files.test));
      if (auto st = saveReject(outputPath_, rejectPath); !st)
        return *base::joinErrors({err, st.error()});
      if (attempt == 2) message = resultDiff(*mismatch, rejectPath, s_.display.color());
    }
    if (soleCauseOfKind(err, base::ErrorKind::kScript)) {
      report(record, kFail, message, true, fmt::format("[FAIL] {} {}\n", label, message));
      return Verdict::kDone;
    }
    if (attempt == 1) {
      const auto elapsed = std::chrono::round<std::chrono::microseconds>(record.elapsed);
      report(record, kRetry, "", false,
             fmt::format("[RETRY] {} elapsed={}\n", label, base::formatDuration(elapsed)));
    } else {
      report(record, kFail, message, true,
             mismatch != nullptr ? fmt::format("[FAIL] {}\n{}\n", label, message)
                                 : fmt::format("[FAIL] {} {}\n", label, message));
    }

    base::Status rebuilt = rebuild(attempt == 1);
    if (rebuilt) return attempt == 1 ? Verdict::kRetry : Verdict::kDone;
    const base::Error& why = rebuilt.error();
    if (attempt == 2) return why;
    // A run cancelled right after the first failure is an interruption, not
    // a failed rebuild.
    if (s_.ctx.done() && cancellationOnly(why)) return *s_.ctx.err();
    const std::string shown = visibleText(why.text());
    report(record, kFail, "instance rebuild failed: " + shown, true,
           fmt::format("[FAIL] {} instance rebuild failed: {}\n", label, shown));
    return base::wrapf(why, "{} retry: {}", record.files.name, why);
  }

  // Tears the failed instance down and, for a retry, starts a new one at once.
  base::Status rebuild(bool startAgain) {
    base::Status closed = server_->closeAfterFailure();
    server_.reset();
    VT_TRY(closed);
    VT_TRY(base::removeTree(dir_));
    if (startAgain) return startInstance();
    return base::ok();
  }

  const WorkerShared& s_;
  const int number_;
  int64_t& startupErrors_;
  const std::string dir_;
  const std::string outputPath_;
  std::unique_ptr<CaseServer> server_;
  std::string port_;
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
  auto count = [&](std::string_view status) {
    return std::count_if(records.begin(), records.end(),
                         [&](const CaseResult& r) { return r.status == status; });
  };
  const auto retried = std::count_if(records.begin(), records.end(),
                                     [](const CaseResult& r) { return r.attempts == 2; });
  const auto recovered = std::count_if(records.begin(), records.end(), [](const CaseResult& r) {
    return r.attempts == 2 && r.status == kPass;
  });
  const auto rounded = std::chrono::round<std::chrono::milliseconds>(elapsed);
  return fmt::format(
      "[SUMMARY] total={} passed={} failed={} skipped={} interrupted={} not_run={} "
      "startup_errors={} retried={} recovered={} elapsed={}\n",
      records.size(), count(kPass), count(kFail), count(kSkip), count(kInterrupted), count(kNotRun),
      startupErrors, retried, recovered, base::formatDuration(rounded));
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

base::Status runPool(const base::Context& ctx, const std::string& executable,
                     const std::string& runDir, int64_t requested,
                     const std::vector<SelectedCase>& cases, const CaseSetup& setupIn,
                     const PoolEnvironment& env) {
  const CaseSetup setup = setupIn;
  std::vector<CaseResult> records;
  records.reserve(cases.size());
  for (const SelectedCase& c : cases) records.push_back(CaseResult{c});
  CaseQueue queue(records);

  const int workers = int(std::min<int64_t>(requested, int64_t(records.size())));
  ProgressDisplay display(int64_t(records.size()), workers, env.mode, env.errorOutput);
  if (display.interactive()) display.header();

  std::vector<int64_t> startupErrors(size_t(workers), 0);
  ResultChannel channel;
  WorkerShared shared{ctx, executable, runDir, setup, env.backend, queue, display};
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
      if (r.status == kFail) failedNames.push_back(r.files.name);
  }
  std::string closing;
  if (!failedNames.empty()) closing = fmt::format("FAILS: {}\n", fmt::join(failedNames, ","));
  int64_t startupTotal = 0;
  for (int64_t n : startupErrors) startupTotal += n;
  closing += summaryLine(records, startupTotal, base::Clock::now() - setup.started);
  display.write(closing);

  if (auto failedWrite = display.writeError()) errors.push_back(*failedWrite);
  if (ctx.done()) {
    errors.insert(errors.begin(), base::Error("interrupted"));
    return base::Error::joined(std::move(errors));
  }
  if (!errors.empty()) return *base::joinErrors(errors);
  const bool anyFailed = std::any_of(records.begin(), records.end(),
                                     [](const CaseResult& r) { return r.status == kFail; });
  if (anyFailed) return errCasesFailed();
  return base::ok();
}

}  // namespace vantrel::driver
