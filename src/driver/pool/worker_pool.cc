#include "driver/pool/worker_pool.h"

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
#include "driver/config/case_options.h"
#include "driver/config/server_address.h"
#include "driver/config/server_options.h"
#include "driver/config/suite_config.h"
#include "driver/files/atomic_file.h"
#include "driver/files/background_remover.h"
#include "driver/files/worker_area.h"
#include "driver/pool/instance_server.h"
#include "driver/pool/kept_instance.h"
#include "driver/pool/worker.h"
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

base::Status CaseServer::stop(const base::Context&, base::Duration) {
  return base::errorf("this server is not the run's own and cannot be stopped");
}

base::Status CaseServer::requestStop() {
  return base::errorf("this server is not the run's own and cannot be stopped");
}

base::Status CaseServer::restart(const base::Context&, const std::vector<std::string>&) {
  return base::errorf("this server is not the run's own and cannot be restarted");
}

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
                        base::Duration elapsed, int64_t starts, bool external) {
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
      "startup_errors={} retried={} recovered={} elapsed={}{}\n",
      records.size(), count(CaseStatus::kPass), count(CaseStatus::kFail), count(CaseStatus::kSkip),
      count(CaseStatus::kInterrupted), count(CaseStatus::kNotRun), startupErrors, retried,
      recovered, base::formatDuration(rounded),
      external ? std::string() : fmt::format(" starts={}", starts));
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
    return startInstanceServer(ctx, executable, directory, parameters);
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
  b.stateChanges = [](const base::Context& ctx, const mysql::ConnectionSettings& settings,
                      const StateSnapshot& baseline, const StateCheckSettings& check,
                      StateMarks& marks) {
    return checkInstanceState(ctx, settings, baseline, check, marks);
  };
  return b;
}

namespace {

// Every run of every selected case as a record to fill, and the order in
// which the queue hands them out. Repeated runs go round by round: every case
// once, then again.
std::vector<CaseResult> caseRecords(const std::vector<SelectedCase>& cases, const CaseSetup& setup,
                                    std::vector<size_t>& order) {
  const int runs = std::max(1, setup.repeat.runs);
  std::vector<CaseResult> records;
  records.reserve(cases.size() * size_t(runs));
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
    // Runs until an outcome depend on the run before: only the first ones
    // are queued, and the worker that ran one runs the next (nextRun).
    if (run > 1 && setup.repeat.untilOutcome()) continue;
    for (size_t i : once) order.push_back(size_t(run - 1) * cases.size() + i);
  }
  return records;
}

// Links each run of a case to its next one, for the runs until an outcome.
void linkRuns(std::vector<CaseResult>& records, size_t cases, const RepeatPlan& plan) {
  if (!plan.untilOutcome()) return;
  for (size_t i = 0; i + cases < records.size(); ++i) records[i].nextRun = &records[i + cases];
}

// What each case needs of its instance, read once per selected case.
// A server vantrel did not start runs with its own settings: the suite's
// default options do not apply to it, and a case that needs options of its
// own is skipped rather than run on the wrong server.
std::vector<CaseServerOptions> readCaseOptions(const RunRequest& request) {
  const CaseSetup& setup = request.setup;
  std::vector<CaseServerOptions> caseOptions;
  caseOptions.reserve(request.cases.size());
  const bool external = !request.servers.empty();
  CaseOptionsReader optionsReader({setup.testRoot,
                                   external ? std::vector<std::string>() : setup.caseDefaultOptions,
                                   setup.disabled, setup.runDisabled, !external});
  for (const SelectedCase& c : request.cases) {
    caseOptions.push_back(optionsReader.forCase(c));
    CaseServerOptions& own = caseOptions.back();
    if (external && own.skipReason.empty() && !own.parameters.empty())
      own.skipReason = fmt::format("needs server options ({}) that an external server cannot take",
                                   fmt::join(own.parameters, " "));
  }
  return caseOptions;
}

// What the workers count between them.
struct WorkerTotals {
  int64_t startupErrors = 0;
  int64_t starts = 0;
};

// Runs `workers` workers over the queue until every one has ended; returns
// their errors (an interruption alone is none) and adds up their counts.
std::vector<base::Error> runWorkers(const WorkerShared& shared, int workers, WorkerTotals& totals) {
  std::vector<int64_t> startupErrors(size_t(workers), 0);
  std::vector<int64_t> starts(size_t(workers), 0);
  ResultChannel channel;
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
    if (shared.ctx.done() && cancellationOnly(st.error())) continue;
    errors.push_back(st.error());
  }
  for (std::thread& t : threads) t.join();
  for (int64_t n : startupErrors) totals.startupErrors += n;
  for (int64_t n : starts) totals.starts += n;
  return errors;
}

// What the closing lines found that decides the run's outcome.
struct ClosingFacts {
  std::vector<std::string> failedNames;
  bool passedAfterRetry = false;
  int64_t refused = 0;  // results record mode did not write
};

// The lines that close the run: what failed, how to rerun it, what passed
// only on a retry or left state behind, record mode's count, the slowest
// cases and the summary.
std::string closingLines(const RunRequest& request, const std::vector<CaseResult>& records,
                         bool queueStopped, const WorkerTotals& totals, base::Duration elapsed,
                         ClosingFacts& facts) {
  const CaseSetup& setup = request.setup;
  facts.failedNames = distinctNames(records, CaseStatus::kFail);
  std::string closing;
  closing += failsLine(facts.failedNames);
  closing += rerunLine(setup.rerunCommand, facts.failedNames);
  const auto notRun = std::count_if(records.begin(), records.end(), [](const CaseResult& r) {
    return r.status == CaseStatus::kNotRun;
  });
  if (queueStopped && notRun > 0 && !request.ctx.done())
    closing += fmt::format("--fail-fast: {} cases not run after the first failure\n", notRun);
  const std::string retried = passedAfterRetryLine(records);
  facts.passedAfterRetry = !retried.empty();
  closing += flakyLines(records);
  closing += retried;
  if (setup.strictRetries && facts.passedAfterRetry)
    closing += "--strict-retries: a pass after a retry fails the run\n";
  closing += leftBehindLine(records);
  if (setup.record) {
    std::vector<std::string> notRecorded;
    for (const CaseResult& r : records)
      if (r.recording == Recording::kNone) notRecorded.push_back(r.files.name);
    facts.refused = int64_t(notRecorded.size());
    if (!notRecorded.empty())
      closing += fmt::format("NOT RECORDED: {}\n", fmt::join(notRecorded, " "));
    closing += recordLine(records);
  }
  closing += setup.durations >= 0 ? durationsLines(records, size_t(setup.durations))
                                  : slowestLine(records);
  closing += externalServersLine(request.servers);
  closing +=
      summaryLine(records, totals.startupErrors, elapsed, totals.starts, !request.servers.empty());
  return closing;
}

// The run's HTML page, when one is asked for; written after an
// interruption too, so that it shows how far the run came.
void writeRunPageIfAsked(const RunRequest& request, const RunRecorder& recorder,
                         const std::vector<CaseResult>& records,
                         const std::vector<std::string>& failedNames, int workers, int64_t starts,
                         base::Duration elapsed, std::vector<base::Error>& errors) {
  const CaseSetup& setup = request.setup;
  if (setup.htmlFile.empty()) return;
  const RunFacts facts = runFacts(setup, workers, starts, failedNames, elapsed, request.ctx.done());
  if (auto st = writeRunPage(setup, recorder, records, facts); !st) errors.push_back(st.error());
}

// The report files, written after an interruption too: they say which cases
// ran and which did not. A rerun list that cannot be kept is a warning.
void writeReports(const RunRequest& request, const std::vector<CaseResult>& records,
                  const std::vector<std::string>& failedNames, base::Duration elapsed,
                  ProgressDisplay& display, std::vector<base::Error>& errors) {
  const CaseSetup& setup = request.setup;
  if (!setup.junitFile.empty()) {
    if (auto st = writeJUnitReport(setup.junitFile, records, {setup.startedWall, elapsed}); !st)
      errors.push_back(base::wrapf(st.error(), "junit report: {}", st.error()));
  }
  if (!setup.timingsFile.empty()) {
    if (auto st = writeTimingsFile(setup.timingsFile, mergedTimings(setup.timings, records)); !st)
      errors.push_back(base::wrapf(st.error(), "timings: {}", st.error()));
  }
  // An interrupted run says little about what fails; the last full list stays.
  if (!setup.rerunStateFile.empty() && !request.ctx.done()) {
    if (auto st = writeRerunState(setup.rerunStateFile, setup.testRoot, failedNames); !st) {
      // The run's own outcome stands; only --rerun-failed loses its list.
      display.write(fmt::format("vantrel: warning: failed cases not kept for --rerun-failed: {}\n",
                                visibleText(st.error().text())));
    }
  }
}

// The run's outcome from the errors gathered and the cases' verdicts.
base::Status runOutcome(const RunRequest& request, const std::vector<CaseResult>& records,
                        const ClosingFacts& facts, std::vector<base::Error> errors) {
  if (request.ctx.done()) {
    errors.insert(errors.begin(), base::Error("interrupted"));
    return base::Error::joined(std::move(errors));
  }
  if (!errors.empty()) return *base::joinErrors(errors);
  const bool anyFailed = std::any_of(records.begin(), records.end(), [](const CaseResult& r) {
    return r.status == CaseStatus::kFail;
  });
  // A result that record mode refused to write fails the run as a failed
  // case does: the pool has already named the cases.
  if (anyFailed || facts.refused > 0 || (request.setup.strictRetries && facts.passedAfterRetry))
    return errCasesFailed();
  return base::ok();
}

}  // namespace

base::Status runPool(const RunRequest& request, const PoolEnvironment& env) {
  const base::Context& ctx = request.ctx;
  const CaseSetup& setup = request.setup;
  std::vector<size_t> order;
  std::vector<CaseResult> records = caseRecords(request.cases, setup, order);
  linkRuns(records, request.cases.size(), setup.repeat);
  const std::vector<CaseServerOptions> caseOptions = readCaseOptions(request);
  for (size_t i = 0; i < records.size(); ++i)
    records[i].serverOptions = &caseOptions[i % request.cases.size()];
  const base::Context drained = ctx.withCancel();
  CaseQueue queue(records, order, drained);

  const int workers = int(std::min<int64_t>(request.workers, int64_t(order.size())));
  ProgressDisplay display(int64_t(records.size()), workers, env.mode, env.errorOutput);
  // Told before any instance starts, which takes seconds.
  display.header(request.runDir,
                 setup.repeat.untilOutcome()
                     ? fmt::format("{} cases (--repeat {}: up to {} runs)", request.cases.size(),
                                   setup.repeat.text(), records.size())
                     : "");

  StartGate gate(env.startPolicy, workers, [&queue] { return queue.size(); });
  BackgroundRemover remover;
  RunRecorder recorder(setup.started, workers);
  KeptSpace keptSpace(setup.keptFailedSize);
  const WorkerShared shared{
      ctx,  drained, request.executable, request.runDir, setup, env.backend, queue, display,
      gate, remover, recorder,           keptSpace};
  WorkerTotals totals;
  std::vector<base::Error> errors = runWorkers(shared, workers, totals);

  if (display.interactive() && ctx.done()) display.write("\n");
  const base::Duration elapsed = base::Clock::now() - setup.started;
  ClosingFacts facts;
  display.write(repeatLines(records, request.cases.size(), setup.repeat));
  // The closing lines and the reports count only the runs that decide each
  // case; the page shows every attempt the recorder saw.
  const std::vector<CaseResult> deciding =
      decidingRuns(records, request.cases.size(), setup.repeat);
  display.write(closingLines(request, deciding, queue.stopped(), totals, elapsed, facts));
  if (auto failedWrite = display.writeError()) errors.push_back(*failedWrite);
  writeReports(request, deciding, facts.failedNames, elapsed, display, errors);
  writeRunPageIfAsked(request, recorder, records, facts.failedNames, workers, totals.starts,
                      elapsed, errors);
  // The run ends only when its directories are gone.
  if (auto removed = remover.finish().optionalError()) errors.push_back(*removed);
  return runOutcome(request, deciding, facts, std::move(errors));
}

}  // namespace vantrel::driver
