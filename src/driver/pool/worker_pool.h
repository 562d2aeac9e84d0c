// The worker pool that runs the selected cases of a case-mode run.
//
// Each worker owns at most one server instance at a time, in its own worker
// directory under the run directory, and takes cases one at a time from a
// shared queue. Workers start their instances when the start gate lets them
// (start_gate.h), so that quick suites are not slowed down by servers that
// start for nothing; a start that the drained queue no longer needs is
// cancelled. A case gets 1 + setup.retries attempts: a failure other than a
// script error tears the instance down and retries on a new one. The
// directory of a failed attempt's instance is kept for triage
// (kept_instance.h); the directories of instances that only passed are
// removed in the background, before the pool returns. Attempts are
// reported on the progress display (or as plain log lines), mismatches leave
// reject files, and the pool ends with a failure list and a summary line.
//
// For CI the pool can also record results instead of comparing them (one
// attempt, output of a script that ran to the end becomes the result), hand
// out the cases longest first by the durations of earlier runs, and write a
// JUnit report and the durations of this run at the end.
//
// The server and interpreter operations that a worker calls are gathered in
// a WorkerBackend, so that the pool's logic can run against scripted ones.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "casescript/interpreter/case_run.h"
#include "driver/config/case_selection.h"
#include "driver/config/case_setup.h"
#include "driver/config/run_request.h"
#include "driver/pool/start_gate.h"
#include "driver/report/case_result.h"
#include "driver/report/progress_display.h"
#include "driver/state/state_check.h"
#include "mysql/settings.h"

namespace vantrel::driver {

// A running server instance as a worker uses it.
class CaseServer {
 public:
  virtual ~CaseServer() = default;
  // How to reach the server over its Unix socket; copied before any change.
  virtual const mysql::ConnectionSettings& settings() const = 0;
  // Stops the server; reports how it ended when it ended by itself.
  virtual base::Status close() = 0;
  // Stops the server after a failed case; a crash is part of that failure.
  virtual base::Status closeAfterFailure() = 0;
  // After closeAfterFailure: how the server had ended by itself (a crash),
  // if it had.
  virtual std::optional<base::Error> unexpectedExit() const { return std::nullopt; }
  // A server the run did not start (--server): the logs name its address,
  // not an instance directory, and it is never replaced by a new one.
  virtual bool external() const { return false; }

  // Restarts inside a case (case_restarts.h). A server the pool does not own
  // cannot be stopped: `restartable` is false and the calls fail.
  virtual bool restartable() const { return false; }
  // The server process has ended (or was stopped): it needs a restart to serve.
  virtual bool stopped() const { return false; }
  // Stops the server, cleanly within `grace`, killing it then.
  virtual base::Status stop(const base::Context& ctx, base::Duration grace);
  // Asks for a clean shutdown without waiting for it.
  virtual base::Status requestStop();
  // Starts a stopped server again in its directory with `parameters` (all of
  // them; the adapter's data_mode=keep makes it use the data it has).
  virtual base::Status restart(const base::Context& ctx,
                               const std::vector<std::string>& parameters);
};

// The operations behind a worker, with the arguments of instance::
// openWithParameters, casescript::sqlPort, casescript::initialize and
// casescript::run.
struct WorkerBackend {
  std::function<base::Result<std::unique_ptr<CaseServer>>(
      const base::Context&, const std::string& executable, const std::string& directory,
      const std::vector<std::string>& parameters)>
      start;
  std::function<base::Result<std::string>(const base::Context&, const mysql::ConnectionSettings&)>
      sqlPort;
  std::function<base::Status(const base::Context&, const mysql::ConnectionSettings&,
                             const std::vector<std::string>& files)>
      initialize;
  std::function<base::Status(const base::Context&, const casescript::CaseRequest&)> runCase;
  // The state check (state_check.h): the baseline of a new instance
  // (takeSnapshot) and what a case left behind (checkInstanceState, with the
  // marks the worker keeps for its instance). Called only when
  // setup.stateCheck is not off.
  std::function<base::Result<StateSnapshot>(const base::Context&, const mysql::ConnectionSettings&,
                                            const std::vector<StateQuery>&)>
      stateBaseline;
  std::function<base::Result<std::vector<StateChange>>(
      const base::Context&, const mysql::ConnectionSettings&, const StateSnapshot&,
      const StateCheckSettings&, StateMarks&)>
      stateChanges;
};

// The real instances and the real case interpreter.
WorkerBackend realBackend();

// Where the pool reports, through what it runs cases, and when its workers
// start their instances.
struct PoolEnvironment {
  WorkerBackend backend;
  TextSink errorOutput;  // standard error
  DisplayMode mode;
  StartPolicy startPolicy = defaultStartPolicy(usableCores());
};

// Runs the request's cases (not empty) on min(workers, cases) workers, each
// with a private server instance under the run directory, and reports the
// attempts, the failed cases ("FAILS: a b", see run_summary.h) and the
// "[SUMMARY] ..." line on env.errorOutput. Each case runs setup.repeat times
// and gets up to 1 + setup.retries attempts (one in record mode). Returns
// errCasesFailed() when only cases failed, an error whose first line is
// "interrupted" when the request's context was cancelled, and the workers'
// errors otherwise (joined one per line, with a failed write to standard
// error). With setup.strictRetries a case that passed only on a retry fails
// the run too.
base::Status runPool(const RunRequest& request, const PoolEnvironment& env);

// True when `err` is the cancellation error itself, or wraps it through
// single causes, or joins errors that are all such.
bool cancellationOnly(const std::optional<base::Error>& err);

// The error `kind` found in `err`'s chain when it is the only cause there:
// nothing else is joined to it on the way (a clean-up error joined to a skip
// must not be hidden by the skip).
std::optional<base::Error> soleCauseOfKind(const base::Error& err, base::ErrorKind kind);

// Record mode's "[RECORD] written=%d unchanged=%d refused=%d" line (with its
// line feed): refused counts every case whose result was not recorded.
std::string recordLine(const std::vector<CaseResult>& records);

// The order in which the queue hands out `cases` (indexes): longest first by
// the setup's timings, unknown cases first; selection order without timings.
std::vector<size_t> queueOrder(const std::vector<SelectedCase>& cases, const CaseSetup& setup);

// `known` updated with the total attempt time of every case that reached a
// verdict (PASS, SKIP or FAIL); the entries of other cases are kept.
CaseTimings mergedTimings(const CaseTimings& known, const std::vector<CaseResult>& records);

// The "[SUMMARY] ..." line (with its line feed) for the records at the end of
// a run that has taken `elapsed` so far and started `starts` instances; a run
// on servers it did not start (`external`) started none, and the line ends
// at elapsed=.
std::string summaryLine(const std::vector<CaseResult>& records, int64_t startupErrors,
                        base::Duration elapsed, int64_t starts, bool external = false);

}  // namespace vantrel::driver
