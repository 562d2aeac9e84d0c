#include "casescript/session/session.h"

#include <charconv>
#include <utility>

#include "base/ascii.h"
#include "base/text.h"
#include "casescript/session/statement.h"
#include "mysql/auth.h"
#include "mysql/connect_attributes.h"
#include "mysql/server_error.h"
#include "mysql/wire.h"

namespace vantrel::casescript {
namespace {

bool connectionGone(const base::Error& err) {
  return err.has(base::ErrorKind::kBadConnection) || err.has(base::ErrorKind::kClosedConnection) ||
         err.has(base::ErrorKind::kInvalidConnection);
}

// The ping failures after which a reconnect is worth trying.
bool lostConnectionError(const base::Error& err) {
  if (connectionGone(err) || err.has(base::ErrorKind::kNetwork) ||
      err.has(base::ErrorKind::kEndOfStream) || err.has(base::ErrorKind::kUnexpectedEndOfStream)) {
    return true;
  }
  const mysql::ServerError* se = mysql::asServerError(err);
  return se && (se->code == mysql::kServerGoneCode || se->code == mysql::kServerLostCode);
}

constexpr uint8_t kComChangeUser = 0x11;
constexpr uint8_t kComResetConnection = 0x1F;
constexpr uint8_t kOkByte = 0x00;
constexpr uint8_t kErrByte = 0xFF;
constexpr uint8_t kAuthSwitchByte = 0xFE;
constexpr size_t kHeaderSize = 4;
constexpr size_t kScrambleSize = 20;
constexpr std::string_view kCollationQuery =
    "SELECT ID FROM information_schema.COLLATIONS WHERE COLLATION_NAME=@@collation_connection";

base::Error invalidReply() { return base::Error("invalid MySQL command reply"); }

base::Status readFull(const base::Context& ctx, mysql::Stream& stream, char* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    VT_ASSIGN(size_t k, stream.read(ctx, out + got, n - got));
    got += k;
  }
  return base::ok();
}

// One raw command packet and its one-packet reply, directly on the network
// stream.
base::Result<std::string> exchange(const base::Context& ctx, mysql::Stream& stream, uint8_t seq,
                                   std::string_view payload) {
  std::string packet;
  packet.reserve(kHeaderSize + payload.size());
  packet.push_back(static_cast<char>(payload.size() & 0xFF));
  packet.push_back(static_cast<char>((payload.size() >> 8) & 0xFF));
  packet.push_back(static_cast<char>((payload.size() >> 16) & 0xFF));
  packet.push_back(static_cast<char>(seq));
  packet.append(payload);
  VT_TRY(stream.write(ctx, packet));
  char header[kHeaderSize];
  VT_TRY(readFull(ctx, stream, header, kHeaderSize));
  size_t length = static_cast<uint8_t>(header[0]) | static_cast<uint8_t>(header[1]) << 8 |
                  static_cast<uint8_t>(header[2]) << 16;
  if (length == 0 || static_cast<uint8_t>(header[3]) != static_cast<uint8_t>(seq + 1))
    return invalidReply();
  std::string reply(length, '\0');
  VT_TRY(readFull(ctx, stream, reply.data(), length));
  return reply;
}

// The single value of the collation query.
base::Result<uint16_t> connectionCollation(const base::Context& ctx, mysql::Connection& conn) {
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn.query(ctx, kCollationQuery));
  std::vector<std::optional<std::string>> row;
  base::Result<bool> more = rows->next(ctx, &row);
  base::Status closed = rows->close(ctx);
  if (!more) return std::move(more).error();
  VT_TRY(closed);
  if (!*more || row.empty() || !row[0]) return base::Error("no collation id for the connection");
  uint16_t id = 0;
  const std::string& text = *row[0];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), id);
  if (ec != std::errc() || end != text.data() + text.size())
    return base::errorf("invalid collation id {}", base::quote(text));
  return id;
}

// Runs `fn` on the network stream under the client's exclusive access. The
// raw exchange reads no more than its reply, so the client's own buffer must
// be empty. When `fn` fails before the final reply was read in full, the
// connection is cut: client and server no longer agree where a packet
// begins.
base::Status rawExchange(const base::Context& ctx, Session& s,
                         const std::function<base::Result<std::string>(mysql::Stream&)>& fn) {
  bool inStep = false;
  base::Status st = s.conn->withRawAccess(ctx, [&](mysql::RawChannel& channel) -> base::Status {
    if (channel.buffered() != 0) return base::Error("connection is not idle for a raw command");
    VT_ASSIGN(std::string reply, fn(channel.stream()));
    inStep = true;
    return commandResult(reply);
  });
  if (!st && !inStep) s.conn->shutdown();
  return st;
}

}  // namespace

base::Status commandResult(std::string_view reply) {
  if (!reply.empty() && static_cast<uint8_t>(reply[0]) == kOkByte) return base::ok();
  if (reply.size() > 8 && static_cast<uint8_t>(reply[0]) == kErrByte && reply[3] == '#') {
    auto code =
        static_cast<uint16_t>(static_cast<uint8_t>(reply[1]) | static_cast<uint8_t>(reply[2]) << 8);
    return mysql::serverError(code, std::string(reply.substr(4, 5)), std::string(reply.substr(9)));
  }
  return base::Error("unexpected MySQL command reply");
}

std::string changeUserPayload(std::string_view user, std::string_view database, uint16_t collation,
                              std::string_view attributes) {
  std::string p;
  p.push_back(static_cast<char>(kComChangeUser));
  p.append(user);
  p.push_back('\0');
  p.push_back('\0');  // auth-response length: empty
  p.append(database);
  p.push_back('\0');
  p.push_back(static_cast<char>(collation & 0xFF));
  p.push_back(static_cast<char>(collation >> 8));
  p.append(mysql::kNativePassword);
  p.push_back('\0');
  p.append(attributes);
  return p;
}

base::Result<std::string> authSwitchResponse(std::string_view request, std::string_view password,
                                             std::string_view loginNonce) {
  mysql::AuthSwitch to = mysql::parseAuthSwitch(request, loginNonce);
  if ((to.plugin != mysql::kNativePassword && to.plugin != mysql::kOldPassword) ||
      to.nonce.size() < (to.plugin == mysql::kOldPassword ? 8 : kScrambleSize))
    return base::Error("unsupported change_user authentication challenge");
  return mysql::scrambledAnswer(to.plugin, password, to.nonce);
}

Session::Session() = default;
Session::~Session() = default;

base::Status queryError(const base::Context& ctx, base::Status err, bool readFailed) {
  // What the script itself caused (a result past the memory budget, after
  // which the reply is given up) is not a lost connection.
  if (err || ctx.done() || mysql::asServerError(err.error()) ||
      err.error().has(base::ErrorKind::kScript))
    return err;
  if (readFailed) return mysql::serverLostError();
  // A stream failure that no read saw is a failed write: the request never
  // reached a server that had already closed the connection (an idle
  // timeout, completion_type=RELEASE).
  if (connectionGone(err.error()) || err.error().has(base::ErrorKind::kNetwork))
    return mysql::serverGoneError();
  return err;
}

base::Status Session::ensureConnected(const base::Context& ctx) {
  if (!reconnect) return base::ok();
  base::Status ping = conn->ping(ctx);
  if (ping || ctx.done()) return ping;
  if (!lostConnectionError(ping.error())) return ping;
  VT_ASSIGN(std::unique_ptr<Session> fresh, openSession(ctx, cfg));
  // The old connection is dead; its close error says nothing new.
  (void)conn->close();
  conn = std::move(fresh->conn);
  noBackslashEscapes = false;
  trackers = {};
  forgetClientCharset();
  return base::ok();
}

base::Status Session::changeUser(const base::Context& ctx, const std::string& user,
                                 const std::string& password, const std::string& database) {
  VT_TRY(ensureConnected(ctx));
  VT_ASSIGN(uint16_t collation, connectionCollation(ctx, *conn));
  std::string attributes;
  if (conn->clientCapabilities() & mysql::kClientConnectAttrs)
    attributes = mysql::encodeConnectAttributes(mysql::clientConnectAttributes());
  VT_TRY(rawExchange(ctx, *this, [&](mysql::Stream& stream) -> base::Result<std::string> {
    VT_ASSIGN(std::string reply,
              exchange(ctx, stream, 0, changeUserPayload(user, database, collation, attributes)));
    if (static_cast<uint8_t>(reply[0]) != kAuthSwitchByte) return reply;
    VT_ASSIGN(std::string answer, authSwitchResponse(reply, password, conn->authNonce()));
    return exchange(ctx, stream, 2, answer);
  }));
  cfg.user = user;
  cfg.password = password;
  cfg.database = database;
  // A new user starts a new session state on the server.
  forgetClientCharset();
  return base::ok();
}

base::Status Session::reset(const base::Context& ctx) {
  VT_TRY(rawExchange(ctx, *this, [&](mysql::Stream& stream) {
    return exchange(ctx, stream, 0, std::string(1, static_cast<char>(kComResetConnection)));
  }));
  forgetClientCharset();
  return base::ok();
}

void Session::noteTrackers(const mysql::TrackerValues& reported) {
  // System variables come as name, value, name, value...
  const std::vector<std::string>& vars = reported.values(mysql::kTrackSystemVariables);
  for (size_t i = 0; i + 1 < vars.size(); i += 2) {
    if (!base::equalFold(vars[i], "character_set_client")) continue;
    clientCharset = findMultiByteCharset(base::asciiLowered(vars[i + 1]));
    clientCharsetKnown = true;
  }
}

void Session::forgetClientCharset() {
  clientCharset = nullptr;
  clientCharsetKnown = false;
}

namespace {

constexpr std::string_view kPortQuery = "SELECT mysql_port()";
constexpr std::string_view kPortVariableQuery = "SELECT @@port";

// Whether the port query failed because the server has no mysql_port()
// function: a stock server says the function does not exist (1305), or,
// without a default database, that none is selected (1046); a server that
// cannot even parse the call says 1064.
bool lacksPortFunction(const base::Error& err) {
  const mysql::ServerError* server = mysql::asServerError(err);
  if (server == nullptr) return false;
  return server->code == 1305 || server->code == 1046 || server->code == 1064;
}

// The first value of the first row of `query`'s result, as text. Errors:
// the query's, "<query> returned no rows", "<query> returned NULL".
base::Result<std::string> singleValue(const base::Context& ctx, mysql::Connection& conn,
                                      std::string_view query) {
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn.query(ctx, query));
  std::vector<std::optional<std::string>> row;
  base::Result<bool> more = rows->next(ctx, &row);
  base::Status closed = rows->close(ctx);
  if (!more) return std::move(more).error();
  if (!closed) return std::move(closed).error();
  if (!*more || row.empty()) return base::errorf("{} returned no rows", query);
  if (!row[0]) return base::errorf("{} returned NULL", query);
  return std::move(*row[0]);
}

}  // namespace

base::Result<std::unique_ptr<Session>> openSession(const base::Context& ctx,
                                                   const mysql::ConnectionSettings& settings) {
  auto s = std::make_unique<Session>();
  s->cfg = settings;
  mysql::ConnectionSettings connector = settings;
  // Our statements print the session-state trackers, so every session asks
  // for them when the server offers them.
  connector.sessionTrack = true;
  // Metadata output shows MariaDB's extended type information.
  connector.extendedMetadata = true;
  // Unless the script chose one, a session speaks the server's default
  // character set, as the server's own clients do.
  if (connector.collation == mysql::kClientDefaultCollation)
    connector.collation = mysql::kServerDefaultCollation;
  VT_ASSIGN(s->conn, mysql::Connection::connect(ctx, connector));
  return s;
}

base::Result<std::string> sqlPort(const base::Context& ctx,
                                  const mysql::ConnectionSettings& settings) {
  VT_ASSIGN(std::unique_ptr<Session> s, openSession(ctx, settings));
  base::Result<std::string> port = singleValue(ctx, *s->conn, kPortQuery);
  if (!port && lacksPortFunction(port.error()))
    port = singleValue(ctx, *s->conn, kPortVariableQuery);
  base::Status closed = s->conn->close();
  if (!port) {
    if (!closed) return base::Error::joined({std::move(port).error(), std::move(closed).error()});
    return port;
  }
  if (!closed) return std::move(closed).error();
  return port;
}

}  // namespace vantrel::casescript
