// One worker of the pool: it takes cases from the queue and runs each on its
// own server instance. The work is split by concern across worker.cc (the
// loop), worker_instance.cc, worker_attempt.cc, worker_state.cc and
// worker_record.cc.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/context.h"
#include "base/paths.h"
#include "base/result.h"
#include "casescript/interpreter/case_run.h"
#include "driver/config/case_setup.h"
#include "driver/config/server_options.h"
#include "driver/files/background_remover.h"
#include "driver/files/worker_area.h"
#include "driver/pool/case_queue.h"
#include "driver/pool/kept_instance.h"
#include "driver/pool/port_reservation.h"
#include "driver/pool/start_gate.h"
#include "driver/pool/worker_pool.h"
#include "driver/report/case_result.h"
#include "driver/report/progress_display.h"
#include "driver/report/run_recorder.h"
#include "driver/state/state_check.h"

namespace vantrel::driver {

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
  KeptSpace& keptSpace;
};

// " (instance kept: <dir>)" for a failed attempt's directory kept for
// triage; with a server the run did not start only the case's files are
// there: " (case files kept: <dir>)". Empty without a directory.
std::string keptNote(const std::string& keptDirectory, bool external);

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
  base::Status run();

 private:
  enum class Verdict { kDone, kRetry };

  // A worker without an instance starts one when the start gate lets it; the
  // queue may be empty by then, or drain while the instance starts, and the
  // worker ends without one.
  // The instance is started with the server options of the case at the head
  // of the queue; a worker with an instance takes a case that can run on it
  // first. A start with a case's options that failed leaves the worker
  // without an instance to take that case, which then fails (runCase).
  base::Status loop();
  // With --repeat until-pass or until-fail: whether the case's run after
  // `record` runs (the outcome sought has not come yet).
  bool anotherRunWanted(const CaseResult& record) const;
  // A case that failed and gets no further run: --fail-fast stops the queue.
  bool failedForGood(const CaseResult& record) const;
  // Makes the instance fit `record`'s server options: keeps it when it has
  // them, else replaces it (close, new directory, start, init files). False
  // when the case cannot get such an instance; it has then failed.
  base::Result<bool> serveCase(CaseResult& record);
  // Ends a case without an attempt: skipped (disabled, or options that cannot
  // be passed) or failed (its instance could not start).
  void skipWithoutAttempt(CaseResult& record, const std::string& reason);
  void failWithoutAttempt(CaseResult& record, const std::string& message);
  std::string attemptLabel(const CaseResult& record, int attempt) const;
  void report(const CaseResult& record, std::string_view status, std::string_view detail,
              bool final, const std::string& line);

  // Closes a healthy instance that the next case cannot use and removes its
  // directory, so that a new one can start there.
  base::Status retireInstance();
  // A start with a case's own options that failed is that case's failure,
  // not the worker's: it is noted for the options' key (cases with the same
  // options fail without another start), the directory removed, and the
  // worker goes on with other cases.
  base::Status caseStartFailed(const CaseServerOptions& options, const base::Error& err);
  // Starts an instance under `ctx`: the run's context for the retry of a
  // case this worker holds, the drained one for the next case of the queue.
  // A start abandoned because the queue drained is no error, and leaves the
  // worker without an instance. The start gate learns how the start went.
  base::Status startInstance(const base::Context& ctx, const CaseServerOptions* options);
  base::Status startOrAbandon(const base::Context& ctx, const CaseServerOptions* options);
  // Closes what a start abandoned for a drained queue left running.
  base::Status closeAbandoned();
  // Starts the server (kept even when a later step fails, so that the end of
  // the worker closes it), asks it for its SQL port and runs the init files.
  // The port query and the init files are bounded by the case time limit, so
  // a server that accepts connections but never answers cannot hang the run.
  base::Status startServer(const base::Context& ctx, const CaseServerOptions* options);
  // Group cases (a case option file with several [mysqld.N] groups), in
  // worker_group.cc. Starts the servers after the first one, each in
  // <worker>/mysqld.N, runs the init files on each and takes its baseline.
  base::Status startOthers(const base::Context& ctx, const CaseServerOptions& options,
                           const std::map<std::string, std::string>& values,
                           std::vector<PortReservation>& ports);
  // Empties a group server's binary log once its init files ran: they are
  // the same on every server, and a replica replaying its source's copy of
  // them would fail, or find its own transactions diverged from it.
  base::Status resetBinaryLogs(const base::Context& ctx, const mysql::ConnectionSettings& settings);
  // Stops the servers after the first; `afterFailure` keeps a crash as part
  // of a failure, noted in `crash` (when given) naming the server.
  base::Status closeOthers(bool afterFailure, std::string* crash = nullptr);
  // What the case left on the other servers, named by server.
  base::Result<std::vector<StateChange>> othersStateChanges(const base::Context& ctx);
  // The variables of a group case: the option file's [ENV] settings with
  // the group's ports and sockets filled in.
  std::vector<std::pair<std::string, std::string>> groupVariables() const;
  // Closes the instance after a case that left state on it. Its directory is
  // kept for triage when `keep`, and removed in the background otherwise.
  // Returns the kept directory (empty when none).
  // Moves the instance directory to the run's kept ones when the kept space
  // allows, without the suite's server files; "" when it does not fit.
  base::Result<std::string> keepForTriage(const CaseResult& record, int attempt);
  base::Result<std::string> replaceInstance(const CaseResult& record, int attempt, bool keep);
  // Asks the instance for its port again, within the case time limit.
  base::Status serverAnswers();
  // Tears the failed instance down and moves its directory aside under the
  // run directory for triage, noting where in `failure`; a server that had
  // crashed adds the tail of its log. The kept directory is never handed to
  // the background remover: it outlives the run when the run fails.
  base::Status tearDown(const CaseResult& record, int attempt, AttemptFailure& failure);
  // Whether the instance's process had ended when the attempt failed; after
  // a lost connection it is given kShutdownNoticeWait to end.
  bool serverShutItselfDown(const AttemptFailure& failure);
  static constexpr base::Duration kShutdownNoticeWait = std::chrono::seconds(2);

  // `resultMissing`: record mode runs a case without a result file against an
  // empty expected result, so that any output counts as a difference.
  casescript::CaseRequest request(const CaseResult& record, bool resultMissing) const;
  // Runs attempts until one ends the case.
  // Record mode makes one attempt: the output recorded must be that of a
  // first run, not of a retry that hides a flaky failure.
  // Under --fail-fast a case that failed for good stops the queue; the cases
  // that other workers hold run to their end.
  base::Status runCase(CaseResult& record);
  static bool resultMissing(const CaseResult& record);
  // A case without a .result fails without an attempt; the other cases run.
  void missingResult(CaseResult& record);
  // A combination whose result is the case's with an .rdiff applied: the
  // patched result, kept in patchedResult_ and written into the worker
  // directory before each attempt (a failed attempt's directory is moved
  // aside). Record mode records such a combination into a result file of
  // its own.
  base::Status patchResult(CaseResult& record);
  std::string patchedResultPath() const;
  // A combination whose .rdiff does not apply fails without an attempt.
  void unusableResult(CaseResult& record, const std::string& why);
  base::Result<Verdict> runAttempt(CaseResult& record, int attempt);
  // The status and report of an attempt from its outcome.
  base::Result<Verdict> verdict(CaseResult& record, int attempt, const std::string& label,
                                const base::Status& outcome, bool missing);
  // The verdict of a case that stopped its server, after which the instance
  // is replaced: the next case gets one with its own options and baseline.
  base::Result<Verdict> verdictAndReplace(CaseResult& record, int attempt, const std::string& label,
                                          const base::Status& outcome, bool missing);
  base::Result<Verdict> failed(CaseResult& record, int attempt, const std::string& label,
                               const base::Error& err);

  // The state check's baseline of a new instance, once its init files ran.
  base::Status takeBaseline(const base::Context& ctx);
  // Whether the outcome leaves the instance to the next case, so that the
  // state check must look at it: a pass, a skip, a script error, and in
  // record mode a difference (which becomes the result).
  bool keepsInstance(const base::Status& outcome) const;
  // What the case left behind, within the case time limit.
  base::Result<std::vector<StateChange>> stateChanges();
  // A case that left state behind. With check-state fail, a case that passed
  // (or was skipped, or recorded) fails, without a retry: the script left the
  // state, so a retry would leave it again, and a retry that happened not to
  // would hide the leak as a flaky pass. Otherwise its verdict stands and the
  // log says what it left. Either way the instance goes (the next case starts
  // a new one), so that no later case inherits the state; a failed case's
  // directory stays for triage.
  // With check-state-restore on a server the run did not start: puts back
  // what the case left, and returns the note for the case's line (what was
  // put back and what was not); empty otherwise.
  std::string putBackState(const std::vector<StateChange>& changes);
  base::Result<Verdict> leftState(CaseResult& record, int attempt, const std::string& label,
                                  const base::Status& outcome, bool missing,
                                  const std::vector<StateChange>& changes);

  // Record mode, after a script that ran to the end: when the output differed
  // from the result (or there was no result), it becomes the new result,
  // replacing the old one atomically. The instance is kept, as for a pass.
  // A result that cannot be written fails the case; the worker goes on.
  base::Result<Verdict> recordResult(CaseResult& record, const std::string& label, bool differed,
                                     bool resultMissing);
  base::Status removeOutput();
  // Replaces `result` with the output file (or creates it empty when the
  // output was empty), keeping the old file's permissions.
  base::Status writeResult(const std::string& result, bool fromOutput);

  int lastAttempt() const { return s_.setup.record ? 1 : 1 + s_.setup.retries; }
  const WorkerShared& s_;
  const int number_;
  int64_t& startupErrors_;
  int64_t& starts_;  // instances this worker started
  const std::string dir_;
  const WorkerArea area_;  // the server's file area: the worker directory
  const std::string outputPath_;
  // The expected result of the case at hand when patchResult made one.
  std::optional<std::string> patchedResult_;
  std::unique_ptr<CaseServer> server_;
  std::vector<std::string> parameters_;  // what server_ started with
  std::string port_;
  StateSnapshot baseline_;  // the instance's state before its first case
  StateMarks stateMarks_;   // what lets the next check skip the snapshot
  bool dirMade_ = false;    // the worker directory exists
  // The server options of the running instance.
  const CaseServerOptions* serverOptions_ = nullptr;
  // The group's servers after the first (server 2 at index 0); empty on
  // one server.
  struct GroupMember {
    std::unique_ptr<CaseServer> server;
    std::string dir;
    std::vector<std::string> parameters;  // what it started with
    std::string port;
    StateSnapshot baseline;
    StateMarks marks;  // each server's own, like stateMarks_
  };
  std::vector<GroupMember> others_;
  // The values the group's options and variables were filled in with.
  std::map<std::string, std::string> groupValues_;
  // Options key → why an instance with those options could not start.
  std::map<std::string, std::string> failedStarts_;
};

}  // namespace vantrel::driver
