// The servers of a group after the first: a case whose option file holds
// several [mysqld.N] groups runs against all of them at once. Server 1 is
// the worker's instance as for any case (its directory, restarts, state
// check and triage); servers 2, 3, ... live beside it in the worker's file
// area and share its fate: they start after it, go with it, and are checked
// with it.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/paths.h"
#include "base/temp_dirs.h"
#include "driver/config/case_options.h"
#include "driver/config/server_options.h"
#include "driver/files/atomic_file.h"
#include "driver/files/log_tail.h"
#include "driver/files/worker_area.h"
#include "driver/pool/port_reservation.h"
#include "driver/pool/worker.h"
#include "driver/text/visible_text.h"

namespace vantrel::driver {
namespace {

// Lines of a crashed server's log shown with the failure.
constexpr size_t kCrashLogLines = 20;

}  // namespace

base::Status Worker::startOthers(const base::Context& ctx, const CaseServerOptions& options,
                                 const std::map<std::string, std::string>& values,
                                 std::vector<PortReservation>& ports) {
  for (size_t i = 0; i < options.otherInstances.size(); ++i) {
    const int number = static_cast<int>(i + 2);
    GroupMember member;
    member.dir = base::joinPath(area_.root, fmt::format("mysqld.{}", number));
    member.port = values.at(instancePortVariable(number));
    VT_ASSIGN(std::vector<std::string> own, expandedParameters(options.otherInstances[i], values));
    std::vector<std::string> parameters = mergeOptions(s_.setup.parameters, own);
    parameters.push_back("mysql_port=" + member.port);
    parameters.push_back(areaParameter(area_));
    if (::mkdir(member.dir.c_str(), 0700) != 0 && errno != EEXIST)
      return base::systemError("mkdir " + member.dir, errno);
    ports[i + 1].release();
    auto started = s_.backend.start(ctx, s_.executable, member.dir, parameters);
    if (!started) {
      return base::wrapf(started.error(), "server {} of the group: {}", number, started.error());
    }
    member.server = std::move(*started);
    member.parameters = std::move(parameters);
    // Kept before anything else can fail, so that closing the group stops it.
    others_.push_back(std::move(member));
    GroupMember& kept = others_.back();
    base::Context bounded = ctx.withTimeout(s_.setup.timeout);
    base::Status ready = [&]() -> base::Status {
      VT_TRY(s_.backend.sqlPort(bounded, kept.server->settings()));
      if (!s_.setup.files.empty()) {
        mysql::ConnectionSettings settings = kept.server->settings();
        settings.database = s_.setup.initDatabase;
        VT_TRY(s_.backend.initialize(bounded, settings, s_.setup.files));
      }
      VT_TRY(resetBinaryLogs(bounded, kept.server->settings()));
      if (s_.setup.stateCheck.mode == StateCheckMode::kOff) return base::ok();
      VT_ASSIGN(kept.baseline, s_.backend.stateBaseline(bounded, kept.server->settings(),
                                                        s_.setup.stateCheck.queries));
      kept.marks = {};
      return base::ok();
    }();
    bounded.cancel();
    if (!ready)
      return base::wrapf(ready.error(), "server {} of the group: {}", number, ready.error());
  }
  return base::ok();
}

base::Status Worker::resetBinaryLogs(const base::Context& ctx,
                                     const mysql::ConnectionSettings& settings) {
  // Written beside the worker's directory for the init-file runner, and gone
  // once it ran.
  const std::string file = dir_ + ".reset-binary-logs.sql";
  VT_TRY(writeFileAtomically(file, "EXECUTE IMMEDIATE IF(@@log_bin, 'RESET MASTER', 'DO 0');\n",
                             ".reset-binary-logs", 0600));
  base::Status reset = s_.backend.initialize(ctx, settings, {file});
  if (::unlink(file.c_str()) != 0 && errno != ENOENT && reset)
    reset = base::systemError("remove " + file, errno);
  if (!reset) return base::wrapf(reset.error(), "binary log reset: {}", reset.error());
  return base::ok();
}

base::Status Worker::closeOthers(bool afterFailure, std::string* crash) {
  std::vector<base::Error> errors;
  for (size_t i = 0; i < others_.size(); ++i) {
    GroupMember& member = others_[i];
    if (!member.server) continue;
    base::Status closed =
        afterFailure ? member.server->closeAfterFailure() : member.server->close();
    if (afterFailure && crash != nullptr) {
      if (auto ended = member.server->unexpectedExit()) {
        const std::string log = base::joinPath(member.dir, "console.log");
        *crash +=
            fmt::format("{}server {} of the group ended by itself ({}); last lines of {}:\n{}",
                        crash->empty() ? "" : "\n", i + 2, visibleText(ended->text()), log,
                        visibleText(logTail(log, kCrashLogLines)));
      }
    }
    member.server.reset();
    if (!closed) errors.push_back(closed.error());
  }
  others_.clear();
  if (auto joined = base::joinErrors(errors)) return *joined;
  return base::ok();
}

base::Result<std::vector<StateChange>> Worker::othersStateChanges(const base::Context& ctx) {
  std::vector<StateChange> all;
  for (size_t i = 0; i < others_.size(); ++i) {
    GroupMember& member = others_[i];
    VT_ASSIGN(std::vector<StateChange> changes,
              s_.backend.stateChanges(ctx, member.server->settings(), member.baseline,
                                      s_.setup.stateCheck, member.marks));
    for (StateChange& change : changes) {
      change.name = fmt::format("server {}: {}", i + 2, change.name);
      all.push_back(std::move(change));
    }
  }
  return all;
}

std::vector<std::pair<std::string, std::string>> Worker::groupVariables() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (!serverOptions_ || serverOptions_->otherInstances.empty()) return out;
  for (const auto& [name, value] : serverOptions_->environment) {
    // A value that names nothing the group defines stays as written.
    out.emplace_back(name, expandOptionVariables(value, groupValues_).value_or(value));
  }
  return out;
}

}  // namespace vantrel::driver
