/*
 * Opens, selects and closes the named connections of a script. For connect, the argument list is
 * laid over the base settings by connectSettings, the session is opened, and only a successful one
 * is added under its name; failedConnectLine describes a refused attempt for the log. Selecting
 * and closing also keep the script variable current_connection in step with the session list, so a
 * change to one must be matched in the other.
 */
#include "casescript/interpreter/session_commands.h"
#include "casescript/interpreter/commands.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/interpreter/interpreter.h"
#include "casescript/interpreter/variables.h"
#include "casescript/script/script_errors.h"
#include "casescript/session/session.h"
#include "casescript/session/statement.h"
#include "mysql/handshake.h"

namespace vantrel::casescript {
namespace {

constexpr size_t kMinConnectArgs = 2;
constexpr size_t kMaxConnectArgs = 8;
constexpr std::string_view kClosedConnection = "-closed_connection-";

std::string upper(std::string_view s) { return base::asciiUppered(s); }

}  // namespace

base::Result<mysql::ConnectionSettings> connectSettings(const mysql::ConnectionSettings& base,
                                                        const std::vector<std::string>& args,
                                                        std::string_view defaultPort) {
  auto arg = [&](size_t i) -> const std::string& {
    static const std::string kMissing;
    return i < args.size() ? args[i] : kMissing;
  };
  const std::string& host = arg(1);
  const std::string& database = arg(4);
  const std::string& port = arg(5);
  const std::string& socket = arg(6);

  mysql::ConnectionSettings s = base;
  // A missing user or password connects with an empty one.
  s.user = arg(2);
  s.password = arg(3);
  // Three cases: "*NO-ONE*" connects without a database, an empty argument keeps the one from the
  // base settings, and other text replaces it.
  if (database == "*NO-ONE*") {
    s.database.clear();
  } else if (!database.empty()) {
    s.database = database;
  }

  // The options, separated by spaces: the transport (TCP, SOCKET), TLS
  // (SSL asks for it, NOSSL goes without) and CHARSET=name.
  std::string option;
  for (std::string_view word : base::splitFields(arg(7))) {
    const std::string w = upper(word);
    // When both words are given, the last one decides the transport.
    if (w == "TCP" || w == "SOCKET") {
      option = w;
    } else if (w == "SSL") {
      // SSL only raises the two modes that could end up without TLS; another mode set in the base
      // settings stays as it is. Words apply in order, so "SSL NOSSL" ends with TLS disabled.
      if (s.sslMode == mysql::SslMode::kDisabled || s.sslMode == mysql::SslMode::kPreferred)
        s.sslMode = mysql::SslMode::kRequired;
    } else if (w == "NOSSL") {
      s.sslMode = mysql::SslMode::kDisabled;
    } else if (w.starts_with("CHARSET=")) {
      auto collation = mysql::defaultCollationOf(word.substr(8));
      if (!collation)
        return scriptErrorf("unsupported connect character set {}", base::quote(word.substr(8)));
      s.collation = *collation;
    } else {
      return scriptErrorf("unsupported connect option {}", base::quote(w));
    }
  }
  bool localSocket =
      option == "SOCKET" || (option.empty() && (host.empty() || host == "localhost"));
  if (localSocket) {
    // A server reached over TCP only (one that runs already) has no socket
    // here: the connection goes to the server the base settings name.
    if (!socket.empty() && s.network != "tcp") s.address = socket;
    return s;
  }
  std::string p = port.empty() ? std::string(defaultPort) : port;
  s.network = "tcp";
  // A host containing a colon is an IPv6 address and needs brackets to keep it apart from the
  // port: "::1" with port 3306 becomes "[::1]:3306".
  s.address = host.find(':') != std::string::npos ? "[" + host + "]:" + p : host + ":" + p;
  return s;
}

// Builds the line from the arguments as given, filling an empty database, port or socket from the
// defaults. It does not look at the options argument, so the line shows no transport, TLS or
// character set choice.
std::string failedConnectLine(const mysql::ConnectionSettings& base,
                              const std::vector<std::string>& args, std::string_view defaultPort) {
  auto arg = [&](size_t i) { return i < args.size() ? args[i] : std::string(); };
  std::string database = arg(4);
  if (database.empty()) database = base.database;
  if (database == "*NO-ONE*") database.clear();
  std::string port = arg(5).empty() ? std::string(defaultPort) : arg(5);
  std::string socket = arg(6);
  // The base address is a socket path only when the base network is "unix"; otherwise the field
  // stays empty.
  if (socket.empty() && base.network == "unix") socket = base.address;
  return fmt::format("connect({},{},{},{},{},{});", arg(1), arg(2), arg(3), database, port, socket);
}

base::Status connectCommand(Interpreter& in, const CommandCall& call) {
  std::string_view text = base::trimSpace(call.args);
  // The parentheses are optional, but an opening one needs its closing partner. A single "(" fails
  // because its last character is not ")".
  if (!text.empty() && text.front() == '(') {
    if (text.back() != ')' || text.size() < 2) {
      return scriptError("expected connect (name,host,user,password,database,port)");
    }
    text = text.substr(1, text.size() - 2);
  }
  std::vector<std::string> args = commaArgs(in, text);
  // The name and the host must be present, though the host may be empty; the other six arguments
  // are optional.
  if (args.size() < kMinConnectArgs || args.size() > kMaxConnectArgs) {
    return scriptErrorf("unsupported connect argument count {}", args.size());
  }
  const std::string& name = args[0];
  // The name is checked before connecting, so a duplicate costs no connection and leaves the
  // existing session alone.
  if (name.empty() || in.sessions.contains(name)) {
    return scriptErrorf("invalid or duplicate connection {}", base::quote(name));
  }
  const std::string defaultPort = variable(in, "tvmysql_port");
  VT_ASSIGN(mysql::ConnectionSettings settings,
            connectSettings(in.sessions.config, args, defaultPort));
  base::Result<std::unique_ptr<Session>> opened = openScriptSession(call.ctx, settings);
  if (!opened) {
    // Expected results show what a refused attempt tried, before the
    // command's own line.
    if (in.log.connectLog && in.log.queryLog)
      VT_TRY(in.out.write(
          in.format.replace(failedConnectLine(in.sessions.config, args, defaultPort)) + "\n"));
    return std::move(opened).error();
  }
  in.sessions.add(name, std::move(*opened));
  return base::ok();
}

base::Status connectionCommand(Interpreter& in, const CommandCall& call) {
  std::string name(base::trimSpace(call.args));
  // The variable is written only after the selection succeeded, so an unknown name leaves it at
  // its former value.
  if (!in.sessions.select(name)) return scriptErrorf("unknown connection {}", name);
  in.vars.put("current_connection", name);
  return base::ok();
}

// Closes the named session, with `cut` choosing between dropping the connection and an ordinary
// close. The order matters: look up, update the variable, take ownership, release a pending
// statement, then close.
base::Status closeSession(Interpreter& in, const CommandCall& call, bool cut) {
  std::string name(base::trimSpace(call.args));
  Session* s = in.sessions.find(name);
  if (!s) return scriptErrorf("unknown connection {}", name);
  // This comparison needs the session still in the list, so it comes before take. Closing a
  // connection that is not the current one leaves the variable untouched.
  if (in.sessions.current() == s) in.vars.put("current_connection", std::string(kClosedConnection));
  // From here on the session belongs to this function and is destroyed on return, even when close
  // reports an error; its name is no longer held by the list.
  std::unique_ptr<Session> owned = in.sessions.take(name);
  // A background statement is cancelled, its stream cut and its task waited
  // for before the connection is closed, so the descriptor is released once,
  // after nobody can be reading it.
  if (owned->pending) {
    owned->pending->release(call.ctx);
    owned->pending.reset();
  }
  // Cut without a goodbye: the server sees the connection drop.
  if (cut) owned->conn->shutdown();
  return owned->conn->close();
}

}  // namespace vantrel::casescript
