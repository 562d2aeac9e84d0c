// The worker's server instance: starting, replacing, tearing down.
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
#include "driver/files/log_tail.h"
#include "driver/files/worker_area.h"
#include "driver/pool/kept_instance.h"
#include "driver/pool/port_reservation.h"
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

namespace {

// Creates a directory that must not exist yet; an interrupted call is repeated.
base::Status makeFreshDir(const std::string& dir) {
  while (::mkdir(dir.c_str(), 0700) != 0) {
    // A leftover directory fails the start here with EEXIST, unlike startOthers, which accepts an
    // existing member directory.
    if (errno != EINTR) return base::systemError("mkdir " + dir, errno);
  }
  return base::ok();
}

// Lines of a crashed server's log shown with the failure.
constexpr size_t kCrashLogLines = 20;

}  // namespace

// Needs a running server_. Both closes run before either error is looked at, and the first
// server's error is the one returned. After a failed close the directory stays on disk and
// dirMade_ stays true.
base::Status Worker::retireInstance() {
  base::Status closed = server_->close();
  server_.reset();
  // The other servers go whatever the first one's end was.
  if (base::Status others = closeOthers(false); closed && !others) closed = others;
  // Told before the close error is returned, so the gate hears of the ended instance on the
  // failure path too.
  s_.gate.instanceGone(number_);
  VT_TRY(closed);
  VT_TRY(base::removeTree(dir_));
  dirMade_ = false;
  return base::ok();
}

// Turns a failed start into a result of the case: the message is stored under the options' key and
// ok is returned, so the worker goes on without a server.
base::Status Worker::caseStartFailed(const CaseServerOptions& options, const base::Error& err) {
  const std::string log = base::joinPath(area_.instanceDir, "console.log");
  std::string message = fmt::format("instance start with the case's server options failed: {}",
                                    visibleText(err.text()));
  // The log must be read before removeTree below deletes it along with the directory.
  const std::string tail = logTail(log, kCrashLogLines);
  if (!tail.empty()) message += "\nlast lines of the server's log:\n" + visibleText(tail);
  failedStarts_[options.key] = message;
  VT_TRY(closeAbandoned());
  VT_TRY(base::removeTree(dir_));
  dirMade_ = false;
  return base::ok();
}

// Ends in one of three ways: ok with server_ set, ok without a server (queue drained, or the
// case's own options failed), or an error. Callers must therefore check server_ as well as the
// status.
base::Status Worker::startInstance(const base::Context& ctx, const CaseServerOptions* options) {
  const auto began = base::Clock::now();
  base::Status st = startOrAbandon(ctx, options);
  std::optional<base::Duration> took;
  if (st && server_) took = base::Clock::now() - began;
  // The last argument is true for a failed start while the run goes on; a start cut short by the
  // run's interruption does not count as a failure.
  s_.gate.startEnded(number_, took, !st && !s_.ctx.done());
  if (server_ || !st) s_.recorder.instanceStart(number_, began, base::Clock::now(), bool(server_));
  return st;
}

// Two contexts matter here: s_.ctx is the whole run's and its end is an error, while ctx may end
// earlier, and then the start is given up with ok.
base::Status Worker::startOrAbandon(const base::Context& ctx, const CaseServerOptions* options) {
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
  // The order of these checks decides who is blamed. A pure cancellation is dropped first; an
  // error with any other cause in it goes on to the case if it brought parameters, and otherwise
  // counts as a startup error.
  if (!s_.ctx.done() && ctx.done() && cancellationOnly(err)) return closeAbandoned();
  if (!s_.ctx.done() && options && !options->parameters.empty())
    return caseStartFailed(*options, err);
  if (!s_.ctx.done()) ++startupErrors_;
  return base::wrapf(err, "worker {} start {}: {}", number_, dir_, err);
}

// Also works when the first server never came up, since server_ may be null. The directory is left
// to the caller.
base::Status Worker::closeAbandoned() {
  base::Status others = closeOthers(false);
  if (!server_) return others;
  base::Status closed = server_->close();
  server_.reset();
  VT_TRY(closed);
  return others;
}

// Starts server 1, makes it ready, then starts the rest of the group. An error after the backend's
// start leaves server_ set, so the caller still has a process to close.
base::Status Worker::startServer(const base::Context& ctx, const CaseServerOptions* options) {
  std::vector<std::string> parameters = s_.setup.parameters;
  std::map<std::string, std::string> values = optionFileVariables(area_, s_.setup.testRoot);
  const size_t count = options ? instanceCount(*options) : 1;
  // The servers of a group name each other's ports, so all are chosen
  // before the first starts, each held until its own server starts.
  std::vector<PortReservation> ports;
  if (count > 1) {
    VT_ASSIGN(ports, reservePorts(count));
    // n counts servers from 1 and ports from 0: with three servers, n = 3 takes ports[2] and the
    // directory mysqld.3. startOthers works out the same pair from its index 1, and the two must
    // stay in step.
    for (size_t n = 1; n <= count; ++n) {
      const std::string dir =
          n == 1 ? area_.instanceDir : base::joinPath(area_.root, fmt::format("mysqld.{}", n));
      values[instancePortVariable(int(n))] = std::to_string(ports[n - 1].port());
      values[instanceSocketVariable(int(n))] = base::joinPath(dir, "run/sql.sock");
    }
  }
  if (options && !options->parameters.empty()) {
    VT_ASSIGN(std::vector<std::string> own, expandedParameters(*options, values));
    parameters = mergeOptions(std::move(parameters), own);
  }
  // Added after the merge, so that server 1 gets the reserved port that the group's variables
  // already name.
  if (count > 1) parameters.push_back("mysql_port=" + std::to_string(ports[0].port()));
  // The area's limit comes last, so that no parameter can widen it.
  parameters.push_back(areaParameter(area_));
  // Released just before the start so that the server can bind it; the other ports stay held until
  // startOthers reaches them.
  if (!ports.empty()) ports.front().release();
  VT_ASSIGN(server_, s_.backend.start(ctx, s_.executable, area_.instanceDir, parameters));
  parameters_ = std::move(parameters);
  groupValues_ = values;
  // The timeout covers making the server ready, not the start above. startOthers gives each
  // further server a timeout of its own.
  base::Context bounded = ctx.withTimeout(s_.setup.timeout);
  // Inside the lambda an early return leaves only the lambda, so bounded is cancelled on failure
  // too.
  base::Status st = [&]() -> base::Status {
    VT_ASSIGN(port_, s_.backend.sqlPort(bounded, server_->settings()));
    if (!s_.setup.files.empty()) {
      mysql::ConnectionSettings settings = server_->settings();
      settings.database = s_.setup.initDatabase;
      VT_TRY(s_.backend.initialize(bounded, settings, s_.setup.files));
    }
    // After the setup files, so that their events do not stay in the binary log, and before the
    // baseline, which is to show the state the case begins with.
    if (count > 1) VT_TRY(resetBinaryLogs(bounded, server_->settings()));
    return takeBaseline(bounded);
  }();
  bounded.cancel();
  VT_TRY(st);
  // options cannot be null here: without options count is 1.
  if (count > 1) return startOthers(ctx, *options, values, ports);
  return base::ok();
}

// An empty result means the shared space for kept directories had no room; dir_ is then untouched
// and the caller must remove it.
base::Result<std::string> Worker::keepForTriage(const CaseResult& record, int attempt) {
  if (!s_.keptSpace.take(treeBytes(dir_))) return std::string();
  VT_ASSIGN(std::string kept,
            keepInstanceDirectory(dir_, s_.runDir, number_, record.files.name, attempt));
  // Cleared before the server files are dropped, so a failure there does not leave the worker
  // counting the directory as its own.
  dirMade_ = false;
  // The copies of the suite's server files are the suite's own; only what
  // the instance made is worth keeping.
  VT_TRY(dropServerFiles(kept, s_.setup.serverFiles));
  return kept;
}

// Returns where the directory was kept, or an empty string when it was not, be it unasked or for
// lack of space.
base::Result<std::string> Worker::replaceInstance(const CaseResult& record, int attempt,
                                                  bool keep) {
  if (!server_) return std::string();  // a failure took it down already
  base::Status closed = server_->close();
  server_.reset();
  // The other servers go whatever the first one's end was.
  if (base::Status others = closeOthers(false); closed && !others) closed = others;
  s_.gate.instanceGone(number_);
  VT_TRY(closed);
  if (keep) {
    VT_ASSIGN(std::string kept, keepForTriage(record, attempt));
    if (!kept.empty()) return kept;
  }
  // Moving the directory aside frees its name at once, which makeFreshDir needs for the next
  // start, while the slow deletion goes on in the background.
  VT_ASSIGN(std::string aside, moveAsideForRemoval(dir_, s_.runDir, number_));
  dirMade_ = false;
  s_.remover.remove(aside);
  return std::string();
}

// Asks for the SQL port again as a sign of life; the answer is dropped and port_ stays as it was.
base::Status Worker::serverAnswers() {
  base::Context bounded = s_.ctx.withTimeout(s_.setup.timeout);
  auto port = s_.backend.sqlPort(bounded, server_->settings());
  bounded.cancel();
  if (!port) return port.error();
  return base::ok();
}

bool Worker::serverShutItselfDown(const AttemptFailure& failure) {
  if (!server_->restartable()) return false;
  // A lost connection comes a moment before the process ends: the server
  // that is shutting down closes its sessions first.
  const bool lost = failure.message.find("Lost connection") != std::string::npos ||
                    failure.message.find("gone away") != std::string::npos;
  const base::TimePoint until = base::Clock::now() + kShutdownNoticeWait;
  // Without a lost connection in the message the loop is skipped and the server's state is read
  // once. Otherwise it is polled every 20 ms until it stops, the wait runs out or the run is
  // interrupted.
  while (lost && !server_->stopped() && base::Clock::now() < until) {
    if (!s_.ctx.sleep(std::chrono::milliseconds(20))) break;
  }
  return server_->stopped();
}

base::Status Worker::tearDown(const CaseResult& record, int attempt, AttemptFailure& failure) {
  // Asked before the close below, which ends the server itself and would hide that it had gone on
  // its own.
  const bool endedBefore = serverShutItselfDown(failure);
  base::Status closed = server_->closeAfterFailure();
  std::optional<base::Error> crash = server_->unexpectedExit();
  // A server that ended cleanly by itself (a SHUTDOWN, say) has no exit
  // error, but its log says why the case lost it all the same.
  if (!crash && endedBefore) crash = base::Error("exit status 0");
  server_.reset();
  std::string othersCrash;
  if (base::Status others = closeOthers(true, &othersCrash); closed && !others) closed = others;
  s_.gate.instanceGone(number_);
  // A failed close ends the teardown here, with the directory still in place and failure not yet
  // filled in.
  VT_TRY(closed);
  VT_ASSIGN(failure.keptDirectory, keepForTriage(record, attempt));
  const bool keep = !failure.keptDirectory.empty();
  failure.keptSpaceFull = !keep;
  if (crash) {
    // Read before the directory goes, when it is not kept.
    const std::string log = base::joinPath(keep ? failure.keptDirectory : dir_,
                                           base::baseName(area_.instanceDir), "console.log");
    failure.serverEnd = fmt::format("server ended by itself ({})", visibleText(crash->text()));
    failure.crashLog = fmt::format("{}; last lines of {}:\n{}", failure.serverEnd, log,
                                   visibleText(logTail(log, kCrashLogLines)));
    failure.detail += "\n" + failure.crashLog;
  }
  if (!othersCrash.empty()) {
    // If server 1 is fine and server 2 crashed, serverEnd holds just the second one's text; if
    // both ended, the two are joined by "; ".
    failure.serverEnd += (failure.serverEnd.empty() ? "" : "; ") + othersCrash;
    failure.detail += "\n" + othersCrash;
  }
  if (!keep) {
    // Comes after the log was read above, because the path used there points into dir_ when
    // nothing is kept.
    VT_ASSIGN(std::string aside, moveAsideForRemoval(dir_, s_.runDir, number_));
    dirMade_ = false;
    s_.remover.remove(aside);
  }
  return base::ok();
}

}  // namespace vantrel::driver
