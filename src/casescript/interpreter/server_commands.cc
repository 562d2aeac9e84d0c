// The commands that stop the case's server: shutdown_server and
// send_shutdown. Starting it again is the server control's part, asked for
// through the expect file (server_control.h).
#include <string>

#include "base/text.h"
#include "casescript/interpreter/commands.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"

namespace vantrel::casescript {
namespace {

// How long shutdown_server waits for a clean end when it is not told.
constexpr base::Duration kDefaultShutdownGrace = std::chrono::seconds(60);
// The longest wait a script may ask for: a day, far beyond any case limit.
constexpr long kMaxShutdownSeconds = 86400;

base::Result<ServerControl*> serverControl(Interpreter& in, std::string_view command) {
  if (in.server == nullptr) return scriptErrorf("{}: this run cannot stop its server", command);
  return in.server;
}

}  // namespace

base::Result<base::Duration> shutdownGrace(std::string_view text) {
  const std::string_view written = base::trimSpace(text);
  if (written.empty()) return kDefaultShutdownGrace;
  long seconds = 0;
  for (char c : written) {
    if (c < '0' || c > '9') return scriptErrorf("invalid shutdown_server timeout \"{}\"", written);
    seconds = seconds * 10 + (c - '0');
    if (seconds > kMaxShutdownSeconds) {
      return scriptErrorf("shutdown_server timeout \"{}\" is over {} seconds", written,
                          kMaxShutdownSeconds);
    }
  }
  return std::chrono::seconds(seconds);
}

base::Status shutdownServerCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(ServerControl * control, serverControl(in, call.name));
  VT_ASSIGN(base::Duration grace, shutdownGrace(expand(in, call.args)));
  return control->shutDown(call.ctx, grace);
}

base::Status sendShutdownCommand(Interpreter& in, const CommandCall& call) {
  VT_ASSIGN(ServerControl * control, serverControl(in, call.name));
  return control->requestShutdown();
}

}  // namespace vantrel::casescript
