// The commands that follow replication between the servers of a group:
// save_master_pos remembers where a source's binary log stands, and
// sync_with_master waits on a replica until it has applied that much. Every
// wait is a statement or a sleep under the step's context, so the case's
// deadline ends it.
#include <algorithm>
#include <chrono>
#include <string>

#include <fmt/format.h>

#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/query_values.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// How long a replica whose applier is not running yet (MASTER_POS_WAIT
// gives NULL) is asked again before the wait fails: START SLAVE returns
// before the applier thread reports itself running.
constexpr base::Duration kApplierStartGrace = std::chrono::seconds(30);
constexpr base::Duration kPollInterval = std::chrono::milliseconds(50);
// The server-side wait when the case has no deadline: a year.
constexpr int64_t kNoDeadlineSeconds = 365LL * 24 * 3600;

// `text` as a single-quoted SQL string literal.
std::string sqlQuoted(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

// The seconds MASTER_POS_WAIT may wait: past the case's deadline, so that
// the deadline (which cuts the connection) ends the wait and names itself.
int64_t serverWaitSeconds(const base::Context& ctx) {
  const auto deadline = ctx.deadline();
  if (!deadline) return kNoDeadlineSeconds;
  const auto left =
      std::chrono::duration_cast<std::chrono::seconds>(*deadline - base::Clock::now()).count();
  return std::max<int64_t>(1, left + 1);
}

// The connection name of sync_with_master's second argument, quotes removed.
std::string connectionName(std::string_view written) {
  written = base::trimSpace(written);
  if (written.size() >= 2 && (written.front() == '\'' || written.front() == '"') &&
      written.back() == written.front())
    return std::string(written.substr(1, written.size() - 2));
  return std::string(written);
}

base::Status savePosition(Interpreter& in, const base::Context& ctx) {
  // One query for both, so that the file and the position are of one moment
  // (File and Position lead the row).
  VT_ASSIGN(const std::string row, readValue(in, ctx, "SHOW MASTER STATUS", "", 1));
  const std::vector<std::string> fields = base::split(row, '\t');
  const std::string file = fields.size() >= 2 ? fields[0] : std::string();
  auto pos = base::parseInteger(fields.size() >= 2 ? fields[1] : std::string());
  if (file.empty() || !pos || *pos < 0)
    return base::errorf(
        "save_master_pos: SHOW MASTER STATUS returned no position (is the binary log on?)");
  in.masterPosition = {file, static_cast<uint64_t>(*pos)};
  return base::ok();
}

base::Status syncWith(Interpreter& in, const base::Context& ctx, std::string_view args) {
  const std::string expanded = expand(in, args);
  const size_t comma = expanded.find(',');
  const std::string offsetText(base::trimSpace(std::string_view(expanded).substr(0, comma)));
  int64_t offset = 0;
  if (!offsetText.empty()) {
    auto parsed = base::parseInteger(offsetText);
    if (!parsed || *parsed < 0)
      return scriptErrorf("invalid sync_with_master offset {}", base::quote(offsetText));
    offset = *parsed;
  }
  const Interpreter::MasterPosition& saved = in.masterPosition;
  if (saved.file.empty())
    return scriptError("sync_with_master: no position saved (save_master_pos first)");
  const uint64_t target = saved.position + static_cast<uint64_t>(offset);
  std::string query = fmt::format("SELECT MASTER_POS_WAIT({}, {}, {}", sqlQuoted(saved.file),
                                  target, serverWaitSeconds(ctx));
  if (comma != std::string::npos)
    query += ", " + sqlQuoted(connectionName(std::string_view(expanded).substr(comma + 1)));
  query += ") AS waited";
  const auto giveUp = base::Clock::now() + kApplierStartGrace;
  for (;;) {
    auto result = readValue(in, ctx, query, "waited", 1);
    if (!result) return result.error();
    const std::string& waited = *result;
    // The number of events waited for, 0 when there were none to wait for.
    if (auto n = base::parseInteger(waited); n && *n >= 0) return base::ok();
    if (waited != "NULL" || base::Clock::now() >= giveUp) {
      return base::errorf(
          "sync_with_master: the replica did not reach {}:{} (MASTER_POS_WAIT "
          "returned {})",
          saved.file, target, waited);
    }
    VT_TRY(ctx.sleep(kPollInterval));
  }
}

}  // namespace

base::Status saveMasterPosCommand(Interpreter& in, const CommandCall& call) {
  return savePosition(in, call.ctx);
}

base::Status syncWithMasterCommand(Interpreter& in, const CommandCall& call) {
  return syncWith(in, call.ctx, call.args);
}

base::Status syncSlaveWithMasterCommand(Interpreter& in, const CommandCall& call) {
  VT_TRY(savePosition(in, call.ctx));
  std::string name(base::trimSpace(expand(in, call.args)));
  if (name.empty()) name = "slave";
  if (!in.sessions.select(name)) return scriptErrorf("unknown connection {}", name);
  in.vars.put("current_connection", name);
  if (in.log.connectLog && in.log.queryLog)
    VT_TRY(in.out.write(in.format.replace("connection " + name) + ";\n"));
  return syncWith(in, call.ctx, "");
}

base::Status waitForSlaveToStopCommand(Interpreter& in, const CommandCall& call) {
  for (;;) {
    auto running = readValue(in, call.ctx, "SHOW STATUS LIKE 'Slave_running'", "Value", 1);
    if (!running) return running.error();
    if (*running != "ON") return base::ok();
    VT_TRY(call.ctx.sleep(kPollInterval));
  }
}

}  // namespace vantrel::casescript
