// The commands of the test-case language itself: let, inc, dec, echo, sleep,
// real_sleep, source and delimiter, and the session-independent commands
// that end or steer a case (exit, skip, die, character_set, the connect log,
// the log switches and `error`).
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <limits>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/expected_errors.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/query_values.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/multibyte_charsets.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"

namespace vantrel::casescript {
namespace {

bool isNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

std::string lowered(std::string_view s) { return base::asciiLowered(s); }

}  // namespace

base::Status letCommand(Interpreter& in, const CommandCall& call) {
  size_t eq = call.args.find('=');
  if (eq == std::string_view::npos)
    return scriptErrorf("invalid assignment {}", base::quote(call.args));
  std::string_view name = base::trimSpace(call.args.substr(0, eq));
  if (!name.empty() && name.front() == '$') name.remove_prefix(1);
  if (name.empty() || name.find_first_of(" \t\r\n") != std::string_view::npos)
    return scriptErrorf("invalid assignment {}", base::quote(call.args));
  // The name is not checked further: one that "$" expansion cannot reach
  // (with a "-", say) is stored all the same.
  return assignVariable(in, call.ctx, lowered(name), call.args.substr(eq + 1));
}

base::Status stepVariable(Interpreter& in, const CommandCall& call, int step) {
  std::string_view args = call.args;
  bool valid = args.size() >= 2 && args.front() == '$';
  for (size_t i = 1; valid && i < args.size(); ++i) valid = isNameChar(args[i]);
  if (!valid) return scriptErrorf("expected a variable: {}", base::quote(args));

  // Only script variables count: an unset variable reads as empty (and then
  // fails to parse), with no environment fallback.
  std::string name = lowered(args.substr(1));
  std::string current;
  if (const std::string* value = in.vars.find(name)) current = *value;
  auto value = base::parseInteger(base::trimSpace(current));
  if (!value) return scriptError(value.error().text());
  if (step > 0 ? *value == std::numeric_limits<int64_t>::max()
               : *value == std::numeric_limits<int64_t>::min())
    return scriptErrorf("{} {}: value out of range", call.name, args);
  in.vars.put(name, std::to_string(*value + step));
  return base::ok();
}

base::Status echoCommand(Interpreter& in, const CommandCall& call) {
  std::string line = expand(in, call.args);
  line += '\n';
  return in.out.write(line);
}

base::Result<base::Duration> sleepDuration(std::string_view text) {
  // A plain number is seconds: the unit "s" is appended before parsing, so
  // "0.5" is half a second and "1m" one millisecond.
  auto d = base::parseDuration(std::string(text) + "s");
  if (!d || d->count() < 0) return scriptErrorf("invalid sleep duration {}", base::quote(text));
  return *d;
}

base::Status sleepCommand(Interpreter& in, const CommandCall& call) {
  // "--sleep 2 # let the purge run": the comment is no part of the time.
  std::string text(base::trimSpace(expand(in, call.args.substr(0, call.args.find('#')))));
  VT_ASSIGN(base::Duration d, sleepDuration(text));
  // The context saturates waits too long for the clock, so the case deadline
  // still ends even the longest sleep.
  return call.ctx.sleep(d);
}

base::Status sourceCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(std::string_view written, sourceFilename(call.args));
  std::string name = expand(in, written);
  VT_TRY(checkRequirements(in, call.ctx, name));
  return in.file(call.ctx, name, call.depth + 1);
}

base::Status delimiterCommand(Interpreter& in, const CommandCall& call) {
  if (call.args.empty()) return scriptError("empty delimiter");
  in.delimiter = std::string(call.args);
  return base::ok();
}

base::Status exitCommand(Interpreter&, const CommandCall&) { return exitRequested(); }

base::Status skipCommand(Interpreter& in, const CommandCall& call) {
  return skipError(expand(in, call.args));
}

base::Status dieCommand(Interpreter& in, const CommandCall& call) {
  return base::errorf("case assertion failed: {}", expand(in, call.args));
}

namespace {

// A character set name as the server spells them: ASCII letters, digits and
// "_", so that it can stand in a query as it is.
bool charsetName(std::string_view name) {
  constexpr size_t kMaxNameLength = 64;
  if (name.empty() || name.size() > kMaxNameLength) return false;
  return std::all_of(name.begin(), name.end(), isNameChar);
}

// Whether the server of the current session has the character set `name`
// (lower case, checked by charsetName). Without a session nobody can say, so
// the set counts as missing.
base::Result<bool> serverHasCharset(Interpreter& in, const base::Context& ctx,
                                    std::string_view name) {
  Session* s = in.sessions.current();
  if (!s) return false;
  if (s->pending) return scriptError("character_set requires an idle connection");
  VT_ASSIGN(
      std::string found,
      readValue(in, ctx,
                fmt::format("SELECT CHARACTER_SET_NAME FROM information_schema.CHARACTER_SETS "
                            "WHERE CHARACTER_SET_NAME = '{}'",
                            name),
                "", 1));
  return !found.empty();
}

}  // namespace

base::Status characterSetCommand(Interpreter& in, const CommandCall& call) {
  // These read the same under the connection's default character set and
  // need no question to the server; any other set must be one the server has.
  static constexpr std::array<std::string_view, 6> kAlwaysAccepted = {
      "utf8", "ascii", "binary", "latin1", "utf8mb3", "utf8mb4"};
  std::string name = lowered(call.args);
  const bool known =
      std::find(kAlwaysAccepted.begin(), kAlwaysAccepted.end(), name) != kAlwaysAccepted.end();
  if (!known) {
    if (!charsetName(name)) return skipError("test requires charset " + std::string(call.args));
    VT_ASSIGN(bool present, serverHasCharset(in, call.ctx, name));
    if (!present) return skipError("test requires charset " + std::string(call.args));
  }
  // The connection is left as it is (scripts send their own SET NAMES); the
  // script is read in the chosen set from the next item on.
  in.charset = findMultiByteCharset(name);
  return base::ok();
}

base::Status setConnectLog(Interpreter& in, bool on) {
  in.log.connectLog = on;
  return base::ok();
}

base::Status setLogSwitch(Interpreter& in, const CommandCall& call, OnceSwitch which, bool value) {
  return in.log.set(which, value, call.name, call.args);
}

base::Status unsupportedCommand(Interpreter&, const CommandCall& call) {
  return scriptErrorf("unsupported directive: {}", call.name);
}

base::Status errorCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(in.expect, expectedErrors(in, call.args));
  return base::ok();
}

}  // namespace vantrel::casescript
