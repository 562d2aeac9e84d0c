#include "mysql/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "base/file_read.h"
#include "base/text.h"
#include "base/unique_fd.h"
#include "mysql/auth.h"
#include "mysql/change_user.h"
#include "mysql/connect_attributes.h"
#include "mysql/connect_failure.h"
#include "mysql/handshake.h"
#include "mysql/packet_channel.h"
#include "mysql/tls_context.h"
#include "mysql/tls_policy.h"
#include "mysql/tls_stream.h"
#include "mysql/wire.h"

namespace vantrel::mysql {

using base::Error;
using base::ErrorKind;

namespace {

// A column count above this cannot come from a real server (the limit is
// 4096 columns); treating it as a protocol fault bounds the work it causes.
constexpr uint64_t kMaxColumns = 65535;
// Authentication exchanges are short; a peer that keeps asking for more is
// broken or hostile.
constexpr int kMaxAuthRounds = 8;
// A LOCAL INFILE file is sent in packets of at most this many bytes, well
// below any server's max_allowed_packet.
constexpr size_t kFileChunk = 64 * 1024;

Error badConnection(std::string what) { return Error(ErrorKind::kBadConnection, std::move(what)); }

Error closedConnectionError() {
  return Error(ErrorKind::kClosedConnection, "connection is already closed");
}

// A command reply out of sequence, empty or too large.
Error invalidCommandReply() { return badConnection("invalid MySQL command reply"); }

// The first byte of an authentication switch request.
constexpr uint8_t kAuthSwitchRequest = 0xFE;

Error invalidConnectionError() {
  return Error(ErrorKind::kInvalidConnection, "invalid connection");
}

// Parses an ERR packet payload (first byte 0xFF) into a ServerError.
Error errPacket(std::string_view payload) {
  WireReader r(payload.substr(1));
  auto code = r.u16();
  if (!code) return badConnection("malformed error packet");
  std::string_view rest = r.rest();
  std::string state;
  if (!rest.empty() && rest[0] == '#' && rest.size() >= 6) {
    state = rest.substr(1, 5);
    rest.remove_prefix(6);
  }
  return serverError(*code, std::move(state), std::string(rest));
}

bool isEofPacket(std::string_view p) {
  return !p.empty() && static_cast<uint8_t>(p[0]) == 0xFE && p.size() < 9;
}

// Kinds after which the stream's position in the protocol is unknown.
bool breaksConnection(const Error& e) {
  for (ErrorKind k : {ErrorKind::kNetwork, ErrorKind::kBadConnection, ErrorKind::kEndOfStream,
                      ErrorKind::kUnexpectedEndOfStream, ErrorKind::kCanceled,
                      ErrorKind::kDeadlineExceeded, ErrorKind::kTimeout, ErrorKind::kSystem})
    if (e.has(k)) return true;
  return false;
}

// The operation lock of a connection. Unlike std::mutex it may be released
// on another thread than the one that took it, because a query's Rows can be
// handed from a background task to the main task before it is closed.
class OperationLock {
 public:
  base::Status acquire(const base::Context& ctx) {
    std::unique_lock lock(mu_);
    while (held_) {
      if (auto e = ctx.err()) return *e;
      // The context has no callback hook; a short wait keeps cancellation prompt.
      cv_.wait_for(lock, std::chrono::milliseconds(10));
    }
    if (auto e = ctx.err()) return *e;
    held_ = true;
    return base::ok();
  }
  bool tryAcquire() {
    std::lock_guard lock(mu_);
    if (held_) return false;
    held_ = true;
    return true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace

// ---------------------------------------------------------------- Core

struct Connection::Core {
  Core(const ConnectionSettings& s, std::unique_ptr<Stream> st)
      : settings(s), stream(std::move(st)), channel(*stream, s.maxPacket) {}

  // Takes the operation lock and checks that the connection can be used.
  base::Status begin(const base::Context& ctx) {
    if (closed) return closedConnectionError();
    VT_TRY(lock.acquire(ctx));
    if (closed || broken) {
      lock.release();
      return closed ? closedConnectionError() : invalidConnectionError();
    }
    return base::ok();
  }

  // Marks the connection unusable when `e` leaves the protocol state unknown.
  Error fail(Error e) {
    if (breaksConnection(e)) broken = true;
    return e;
  }
  Error protocolFault(std::string what) {
    broken = true;
    return badConnection(std::move(what));
  }

  base::Result<std::string_view> read(const base::Context& ctx) {
    auto r = channel.readPacketView(ctx);
    if (!r) return fail(std::move(r).error());
    return r;
  }
  base::Status write(const base::Context& ctx, std::string_view payload) {
    auto r = channel.writePacket(ctx, payload);
    if (!r) return fail(std::move(r).error());
    return r;
  }

  base::Status handshake(const base::Context& ctx);
  // Sends the SSL request and runs the TLS handshake; the channel then
  // reads and writes through the TLS stream.
  base::Status startTls(const base::Context& ctx, TlsPlan plan, uint32_t mariadbCaps);
  base::Result<std::string> authResponse(std::string_view plugin, std::string_view nonce);
  base::Status authResult(const base::Context& ctx, std::string plugin, std::string nonce);
  // Runs a command that ends in OK or ERR (COM_CHANGE_USER, whose auth
  // switch request is answered with `password`, or COM_RESET_CONNECTION
  // with none). A failure before the final reply was read cuts the stream.
  base::Status command(const base::Context& ctx, std::string_view payload,
                       const std::string* password);
  base::Result<std::string> commandFinalReply(const base::Context& ctx, std::string_view payload,
                                              const std::string* password);
  // One reply packet of such a command.
  base::Result<std::string> commandReplyPacket(const base::Context& ctx);

  ConnectionSettings settings;
  std::unique_ptr<Stream> stream;
  PacketChannel channel;
  OperationLock lock;
  std::atomic<bool> closed{false};
  std::atomic<bool> broken{false};
  std::atomic<uint16_t> status{0};
  uint32_t serverCaps = 0;
  uint32_t clientCaps = 0;
  // MARIADB_CLIENT_EXTENDED_METADATA negotiated: column definitions carry
  // MariaDB's extended type information.
  bool extendedMetadata = false;
  uint32_t connectionId = 0;
  std::string serverVersion;
  std::string plugin;
  std::string loginNonce;              // the server's last nonce of the login
  std::string tlsProtocol, tlsCipher;  // empty for a plain connection
  bool tlsVerified = false;            // the TLS peer's certificate chain was checked
};

base::Result<std::string> Connection::Core::authResponse(std::string_view plugin,
                                                         std::string_view nonce) {
  if (plugin == kNativePassword) {
    if (!settings.allowNativePasswords)
      return authenticationError(
          "this user requires mysql native password authentication, "
          "which the connection settings do not allow");
    return nativePasswordScramble(settings.password, nonce);
  }
  if (plugin == kCachingSha2Password) return cachingSha2Scramble(settings.password, nonce);
  return scrambledAnswer(plugin, settings.password, nonce);
}

base::Status Connection::Core::handshake(const base::Context& ctx) {
  VT_ASSIGN(std::string_view greetingPacket, read(ctx));
  VT_ASSIGN(Greeting g, parseGreeting(greetingPacket));
  if (!(g.capabilities & kClientProtocol41))
    return protocolFault("server does not support protocol 4.1");
  if (settings.user.find('\0') != std::string::npos ||
      settings.database.find('\0') != std::string::npos)
    return base::errorf("user and database names must not contain a zero byte");
  serverCaps = g.capabilities;
  serverVersion = g.serverVersion;
  // The character set to announce is settled now that the server's is known.
  settings.collation = announcedCollation(settings.collation, g.charset);
  connectionId = g.connectionId;
  status = g.status;
  const uint32_t mariadbCaps = mysql::mariadbCapabilities(g.mariadbCapabilities, settings);
  clientCaps = mysql::clientCapabilities(serverCaps, settings, mariadbCaps);
  extendedMetadata = (mariadbCaps & kMariadbClientExtendedMetadata) != 0;
  VT_ASSIGN(TlsPlan tls, planTls(settings, (serverCaps & kClientSsl) != 0));
  if (tls.upgrade) VT_TRY(startTls(ctx, std::move(tls), mariadbCaps));

  // A server whose default plugin we do not speak still accepts a native
  // password answer as the start of an authentication switch.
  std::string pluginName = g.authPlugin;
  if (pluginName != kCachingSha2Password) pluginName = kNativePassword;
  VT_ASSIGN(std::string resp, authResponse(pluginName, g.nonce));
  VT_TRY(write(ctx, handshakeResponse(clientCaps, settings, resp, pluginName, mariadbCaps,
                                      encodeConnectAttributes(clientConnectAttributes()))));
  return authResult(ctx, std::move(pluginName), std::move(g.nonce));
}

base::Status Connection::Core::startTls(const base::Context& ctx, TlsPlan plan,
                                        uint32_t mariadbCaps) {
  // The files are read before anything is sent, so a bad one fails alone.
  std::shared_ptr<const TlsContext> context = settings.tlsContext;
  if (!context || !context->madeFor(settings)) {
    VT_ASSIGN(context, TlsContext::create(settings));
  }
  const bool verifies = plan.verifyChain;
  clientCaps |= kClientSsl;
  VT_TRY(write(ctx, sslRequest(clientCaps, settings, mariadbCaps)));
  // The server says nothing until the TLS handshake begins; bytes already
  // here would be read as TLS records.
  if (channel.buffered() != 0) return protocolFault("server sent data before the TLS handshake");
  auto owned = std::make_unique<TlsStream>(std::move(context), std::move(stream), std::move(plan),
                                           settings.network, settings.address);
  TlsStream& tls = *owned;
  stream = std::move(owned);
  channel.switchStream(*stream);
  VT_TRY(tls.handshake(ctx));
  tlsProtocol = tls.protocol();
  tlsCipher = tls.cipher();
  tlsVerified = verifies;
  return base::ok();
}

// A PEM public key is a few kilobytes; the bound keeps a wrong path (a log,
// a device) from being read whole.
constexpr size_t kMaxPublicKeyFile = 64 * 1024;

base::Status Connection::Core::authResult(const base::Context& ctx, std::string pluginName,
                                          std::string nonce) {
  for (int round = 0; round < kMaxAuthRounds; ++round) {
    VT_ASSIGN(std::string_view p, read(ctx));
    if (p.empty()) return protocolFault("empty authentication reply");
    switch (static_cast<uint8_t>(p[0])) {
      case 0x00: {
        auto ok = decodeOk(p, false);
        if (!ok) return protocolFault("malformed OK packet after authentication");
        status = ok->status;
        plugin = pluginName;
        loginNonce = nonce;
        return base::ok();
      }
      case 0xFF:
        return errPacket(p);
      case 0xFE: {  // authentication switch request
        AuthSwitch to = parseAuthSwitch(p, nonce);
        pluginName = std::move(to.plugin);
        nonce = std::move(to.nonce);
        VT_ASSIGN(std::string resp, authResponse(pluginName, nonce));
        VT_TRY(write(ctx, resp));
        break;
      }
      case 0x01: {  // more authentication data
        if (pluginName != kCachingSha2Password || p.size() < 2)
          return protocolFault(fmt::format("unexpected authentication data for {}", pluginName));
        if (p[1] == 0x03) break;  // fast authentication succeeded; the OK packet follows
        if (p[1] != 0x04)
          return protocolFault(fmt::format("unexpected caching_sha2_password state {}",
                                           static_cast<int>(static_cast<uint8_t>(p[1]))));
        // Full authentication: the password travels in clear, NUL-terminated,
        // only over a private transport; otherwise it is sealed with the
        // server's RSA key, which comes from a file or, when the settings
        // allow it, from the server itself.
        VT_ASSIGN(PasswordRoute route, passwordRoute(settings, tlsVerified));
        if (route == PasswordRoute::kClear) {
          std::string plain = settings.password;
          plain.push_back('\0');
          VT_TRY(write(ctx, plain));
          break;
        }
        std::string pem;
        if (route == PasswordRoute::kKeyFile) {
          auto file = base::readRegularFile(settings.serverPublicKey, kMaxPublicKeyFile);
          if (!file)
            return authenticationError(
                fmt::format("caching_sha2_password: server public key: {}", file.error().text()));
          pem = std::move(*file);
        } else {
          VT_TRY(write(ctx, std::string_view("\x02", 1)));
          VT_ASSIGN(std::string_view key, read(ctx));
          if (key.empty() || key[0] != 0x01)
            return protocolFault("caching_sha2_password: expected the server's public key");
          pem = key.substr(1);
        }
        VT_ASSIGN(std::string sealed, rsaEncryptPassword(settings.password, nonce, pem));
        VT_TRY(write(ctx, sealed));
        break;
      }
      default:
        return protocolFault(
            fmt::format("unexpected authentication reply 0x{:02x}", static_cast<uint8_t>(p[0])));
    }
  }
  return protocolFault("too many authentication rounds");
}

base::Status Connection::Core::command(const base::Context& ctx, std::string_view payload,
                                       const std::string* password) {
  VT_TRY(begin(ctx));
  struct Release {
    Core& c;
    ~Release() { c.lock.release(); }
  } release{*this};
  base::Result<std::string> reply = commandFinalReply(ctx, payload, password);
  if (!reply) {
    broken = true;
    stream->shutdown();
    return std::move(reply).error();
  }
  return commandReply(*reply);
}

base::Result<std::string> Connection::Core::commandFinalReply(const base::Context& ctx,
                                                              std::string_view payload,
                                                              const std::string* password) {
  channel.resetSequence();
  VT_TRY(write(ctx, payload));
  VT_ASSIGN(std::string reply, commandReplyPacket(ctx));
  if (password == nullptr || static_cast<uint8_t>(reply[0]) != kAuthSwitchRequest) return reply;
  VT_ASSIGN(std::string answer, changeUserAuthAnswer(reply, *password, loginNonce));
  VT_TRY(write(ctx, answer));
  return commandReplyPacket(ctx);
}

base::Result<std::string> Connection::Core::commandReplyPacket(const base::Context& ctx) {
  base::Result<std::string_view> p = read(ctx);
  if (!p) {
    if (p.error().has(ErrorKind::kBadConnection)) return invalidCommandReply();
    return std::move(p).error();
  }
  if (p->empty()) return invalidCommandReply();
  return std::string(*p);
}

// ---------------------------------------------------------------- Connection

Connection::Connection(std::shared_ptr<Core> core) : core_(std::move(core)) {}

DialFn effectiveDial(const ConnectionSettings& settings) {
  if (settings.dial) return settings.dial;
  return [timeout = settings.dialTimeout](const base::Context& ctx, const std::string& network,
                                          const std::string& address) {
    return dialStream(ctx, network, address, timeout);
  };
}

Connection::~Connection() { (void)close(); }

namespace {

// The error of a failed handshake, marked as the server hanging up when the
// stream ended or broke under it (a server shutting down, or one that
// closes connections it cannot serve). TLS failures, refusals and an ended
// context are told by their own errors.
base::Error handshakeError(const base::Context& ctx, base::Error err) {
  if (ctx.done() || isTlsFailure(err) || asServerError(err)) return err;
  if (err.has(ErrorKind::kEndOfStream) || err.has(ErrorKind::kUnexpectedEndOfStream) ||
      err.has(ErrorKind::kNetwork))
    return connectFailureError(ConnectFailure::kClosedDuringHandshake, err.systemErrno(), err);
  return err;
}

}  // namespace

base::Result<std::unique_ptr<Connection>> Connection::connect(const base::Context& ctx,
                                                              const ConnectionSettings& settings) {
  std::unique_ptr<Stream> stream;
  if (settings.dial) {
    base::Context dialCtx = settings.dialTimeout > base::Duration::zero()
                                ? ctx.withTimeout(settings.dialTimeout)
                                : ctx.withCancel();
    VT_ASSIGN(stream, settings.dial(dialCtx, settings.network, settings.address));
    if (!stream) return base::errorf("dial {} {}: no stream", settings.network, settings.address);
  } else {
    VT_ASSIGN(stream, dialStream(ctx, settings.network, settings.address, settings.dialTimeout));
  }
  auto core = std::make_shared<Core>(settings, std::move(stream));
  core->settings.dial = nullptr;  // the connection never dials again
  if (auto st = core->handshake(ctx); !st) {
    (void)core->stream->close();
    return handshakeError(ctx, std::move(st).error());
  }
  return std::unique_ptr<Connection>(new Connection(std::move(core)));
}

base::Result<std::unique_ptr<Rows>> Connection::query(const base::Context& ctx,
                                                      std::string_view sql, QueryOptions options) {
  VT_TRY(core_->begin(ctx));
  // Holds the lock from here on.
  std::unique_ptr<Rows> rows(new Rows(core_, std::move(options.localFiles), options.record));
  std::string payload;
  payload.reserve(1 + sql.size());
  putU8(payload, kComQuery);
  payload.append(sql);
  core_->channel.resetSequence();
  if (auto st = core_->write(ctx, payload); !st) {
    rows->state_ = Rows::State::kDone;
    rows->finish();
    return std::move(st).error();
  }
  if (options.onSent) options.onSent();
  if (auto st = rows->readResult(ctx); !st) return rows->failResult(ctx, std::move(st).error());
  return rows;
}

base::Status Connection::exec(const base::Context& ctx, std::string_view sql,
                              QueryOptions options) {
  VT_ASSIGN(std::unique_ptr<Rows> rows, query(ctx, sql, std::move(options)));
  return rows->close(ctx);
}

base::Status Connection::ping(const base::Context& ctx) {
  VT_TRY(core_->begin(ctx));
  struct Release {
    Core& c;
    ~Release() { c.lock.release(); }
  } release{*core_};
  core_->channel.resetSequence();
  VT_TRY(core_->write(ctx, std::string_view("\x0e", 1)));
  VT_ASSIGN(std::string_view p, core_->read(ctx));
  if (!p.empty() && p[0] == 0x00) {
    if (auto ok = decodeOk(p, false)) {
      core_->status = ok->status;
      return base::ok();
    }
  }
  if (!p.empty() && static_cast<uint8_t>(p[0]) == 0xFF) return errPacket(p);
  return core_->protocolFault("malformed reply to COM_PING");
}

base::Status Connection::changeUser(const base::Context& ctx, const UserChange& change) {
  std::string attributes;
  if (core_->clientCaps & kClientConnectAttrs)
    attributes = encodeConnectAttributes(clientConnectAttributes());
  return core_->command(ctx, changeUserPayload(change, attributes), &change.password);
}

base::Status Connection::resetConnection(const base::Context& ctx) {
  return core_->command(ctx, std::string(1, static_cast<char>(kComResetConnection)), nullptr);
}

base::Status Connection::close() {
  if (!core_ || core_->closed.exchange(true)) return base::ok();
  // Say goodbye only when nothing else is on the wire; an open Rows on
  // another thread is cut off by closing the stream below.
  bool idle = core_->lock.tryAcquire();
  if (idle && !core_->broken) {
    core_->channel.resetSequence();
    base::Context quitCtx = base::Context::background().withTimeout(std::chrono::seconds(1));
    (void)core_->channel.writePacket(quitCtx, std::string_view("\x01", 1));
  }
  base::Status st = core_->stream->close();
  if (idle) core_->lock.release();
  return st;
}

void Connection::shutdown() {
  if (!core_) return;
  // Marked broken first, so that close() sends no COM_QUIT into a cut stream.
  core_->broken = true;
  core_->stream->shutdown();
}

bool Connection::usable() const { return !core_->closed && !core_->broken; }
uint32_t Connection::serverCapabilities() const { return core_->serverCaps; }
uint32_t Connection::clientCapabilities() const { return core_->clientCaps; }
bool Connection::sessionTrack() const { return (core_->clientCaps & kClientSessionTrack) != 0; }
uint16_t Connection::statusFlags() const { return core_->status; }
const std::string& Connection::serverVersion() const { return core_->serverVersion; }
uint32_t Connection::connectionId() const { return core_->connectionId; }
const std::string& Connection::authPlugin() const { return core_->plugin; }
const std::string& Connection::tlsProtocol() const { return core_->tlsProtocol; }
const std::string& Connection::tlsCipher() const { return core_->tlsCipher; }

// ---------------------------------------------------------------- Rows

Rows::Rows(std::shared_ptr<Connection::Core> core, std::vector<std::string> localFiles,
           ReplyRecord* record)
    : core_(std::move(core)), localFiles_(std::move(localFiles)), record_(record) {}

Rows::~Rows() {
  if (core_) {
    // An unread reply leaves the stream mid-protocol.
    if (state_ != State::kDone) core_->broken = true;
    core_->lock.release();
  }
}

void Rows::finish() {
  if (!core_) return;
  core_->lock.release();
  core_.reset();
}

base::Result<std::string_view> Rows::read(const base::Context& ctx) {
  base::Result<std::string_view> p = core_->read(ctx);
  if (!p && record_ && core_->channel.streamFailed()) record_->readFailed = true;
  return p;
}

base::Status Rows::readResult(const base::Context& ctx) {
  columns_.clear();
  affected_ = insertId_ = 0;
  warnings_ = 0;
  info_.clear();
  trackers_ = {};
  state_ = State::kDone;  // until a whole result has been read
  bool fileRequested = false;
  std::optional<Error> fileError;  // reported once the server's reply is read
  for (;;) {
    VT_ASSIGN(std::string_view p, read(ctx));
    if (p.empty()) return core_->protocolFault("empty result packet");
    auto first = static_cast<uint8_t>(p[0]);
    if (first == 0x00) {
      std::optional<OkPacket> ok = decodeOk(p, (core_->clientCaps & kClientSessionTrack) != 0);
      if (!ok) return core_->protocolFault("malformed OK packet");
      affected_ = ok->affectedRows;
      insertId_ = ok->insertId;
      status_ = ok->status;
      warnings_ = ok->warnings;
      core_->status = status_;
      if (record_) {
        record_->lastStatus = status_;
        record_->okPackets.push_back(*ok);
      }
      info_ = std::move(ok->info);
      trackers_ = std::move(ok->trackers);
      state_ = (status_ & kServerMoreResultsExists) ? State::kEndOfResult : State::kDone;
      if (state_ == State::kDone) finish();
      // The server loaded what it got; the statement still failed for us.
      if (fileError) return *fileError;
      return base::ok();
    }
    if (first == 0xFF) {
      Error err = errPacket(p);
      if (fileError) return base::wrapf(err, "{}: {}", *fileError, err);
      return err;
    }
    if (fileRequested) return core_->protocolFault("unexpected reply to LOCAL INFILE data");
    if (first == 0xFB) {
      fileRequested = true;
      VT_ASSIGN(fileError, answerFileRequest(ctx, p.substr(1)));
      continue;
    }
    WireReader r(p);
    auto count = r.lenenc();
    if (!count || *count == 0 || *count > kMaxColumns || !r.empty())
      return core_->protocolFault("malformed result set header");
    for (uint64_t i = 0; i < *count; ++i) VT_TRY(readColumn(ctx));
    VT_ASSIGN(std::string_view eof, read(ctx));
    if (!isEofPacket(eof))
      return core_->protocolFault("expected an EOF packet after the column definitions");
    row_.resize(columns_.size());
    state_ = State::kRows;
    return base::ok();
  }
}

base::Status Rows::readColumn(const base::Context& ctx) {
  VT_ASSIGN(std::string_view def, read(ctx));
  WireReader d(def);
  ColumnInfo& c = columns_.emplace_back();
  std::string* names[] = {&c.catalog, &c.schema, &c.table, &c.orgTable, &c.name, &c.orgName};
  for (std::string* n : names) {
    auto s = d.lenencString();
    if (!s) return core_->protocolFault("malformed column definition");
    *n = *s;
  }
  if (core_->extendedMetadata) {
    // Pairs of a one-byte kind and a length-encoded value: 0 the data type
    // name, 1 the format name.
    auto extended = d.lenencString();
    if (!extended) return core_->protocolFault("malformed column definition");
    WireReader e(*extended);
    while (auto kind = e.u8()) {
      auto value = e.lenencString();
      if (!value) return core_->protocolFault("malformed extended column metadata");
      if (*kind == 0) c.extendedTypeName = *value;
      if (*kind == 1) c.extendedFormat = *value;
    }
  }
  auto fixedLen = d.lenenc();
  auto charset = d.u16();
  auto length = d.u32();
  auto type = d.u8();
  auto flags = d.u16();
  auto decimals = d.u8();
  if (!fixedLen || !charset || !length || !type || !flags || !decimals)
    return core_->protocolFault("malformed column definition");
  c.charset = *charset;
  c.length = *length;
  c.type = *type;
  c.flags = *flags;
  c.decimals = *decimals;
  return base::ok();
}

base::Result<bool> Rows::nextRow(const base::Context& ctx) { return advance(ctx, true); }

base::Result<bool> Rows::next(const base::Context& ctx,
                              std::vector<std::optional<std::string>>* dest) {
  VT_ASSIGN(bool more, advance(ctx, dest != nullptr));
  if (!more || !dest) return more;
  dest->clear();
  dest->reserve(row_.size());
  for (const std::optional<std::string_view>& v : row_) {
    if (v) {
      dest->emplace_back(std::string(*v));
    } else {
      dest->emplace_back(std::nullopt);
    }
  }
  return true;
}

base::Result<bool> Rows::advance(const base::Context& ctx, bool decode) {
  if (state_ != State::kRows) return false;
  auto p = read(ctx);
  if (!p) {
    state_ = State::kDone;
    finish();
    return std::move(p).error();
  }
  if (isEofPacket(*p)) {
    WireReader r(p->substr(1));
    warnings_ = r.u16().value_or(0);
    status_ = r.u16().value_or(0);
    core_->status = status_;
    if (record_) record_->lastStatus = status_;
    if (status_ & kServerMoreResultsExists) {
      state_ = State::kEndOfResult;
    } else {
      state_ = State::kDone;
      finish();
    }
    return false;
  }
  if (!p->empty() && static_cast<uint8_t>((*p)[0]) == 0xFF) {
    state_ = State::kDone;
    finish();
    return errPacket(*p);
  }
  if (!decode) return true;
  WireReader r(*p);
  bool valid = true;
  for (std::optional<std::string_view>& value : row_) {
    if (r.peek() == 0xFB) {
      (void)r.u8();
      value.reset();
      continue;
    }
    value = r.lenencString();
    if (!value) {
      valid = false;
      break;
    }
  }
  // Too few fields, a bad length, or more fields than columns: the row does
  // not belong to this result.
  if (!valid || !r.empty()) {
    state_ = State::kDone;
    Error e = core_->protocolFault("malformed text row");
    finish();
    return e;
  }
  return true;
}

base::Result<bool> Rows::nextResultSet(const base::Context& ctx) {
  while (state_ == State::kRows) VT_TRY(advance(ctx, false));
  if (state_ == State::kDone) return false;
  if (auto st = readResult(ctx); !st) return failResult(ctx, std::move(st).error());
  return true;
}

base::Result<std::optional<Error>> Rows::answerFileRequest(const base::Context& ctx,
                                                           std::string_view name) {
  std::optional<Error> refusal;
  if (!(core_->clientCaps & kClientLocalFiles)) {
    refusal = base::errorf("local infile request for {} refused: local infile is not enabled",
                           base::quote(name));
  } else if (std::find(localFiles_.begin(), localFiles_.end(), name) == localFiles_.end()) {
    refusal = base::errorf("local infile request for {} refused: the statement names no such file",
                           base::quote(name));
  }
  if (!refusal) return sendFile(ctx, name);
  // An empty file keeps the exchange in step: the server answers it with
  // its reply to the statement, which is read next.
  VT_TRY(core_->write(ctx, std::string_view()));
  return refusal;
}

base::Result<std::optional<Error>> Rows::sendFile(const base::Context& ctx, std::string_view name) {
  // Every write here is part of one exchange: after a failed one the server
  // waits for data that will never come.
  auto writePart = [&](std::string_view payload) -> base::Status {
    base::Status st = core_->write(ctx, payload);
    if (!st) core_->broken = true;
    return st;
  };
  std::optional<Error> failure;
  base::UniqueFd fd;
  if (name.find('\0') != std::string_view::npos) {
    // open() would stop at the zero byte and read another file.
    failure = base::errorf("local infile {}: file name holds a zero byte", base::quote(name));
  } else {
    // Non-blocking, so that opening a FIFO cannot hang; only regular files
    // are read, checked on the opened file itself.
    fd.reset(::open(std::string(name).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    struct stat st {};
    if (!fd) {
      failure = base::errorf("local infile {}: {}", base::quote(name), base::systemReason(errno));
    } else if (::fstat(fd.get(), &st) != 0) {
      failure = base::errorf("local infile {}: {}", base::quote(name), base::systemReason(errno));
    } else if (!S_ISREG(st.st_mode)) {
      failure = base::errorf("local infile {}: not a regular file", base::quote(name));
    }
  }
  if (!failure) {
    std::string chunk(
        std::min<size_t>(kFileChunk, std::max<uint32_t>(core_->settings.maxPacket, 1)), '\0');
    for (;;) {
      if (auto e = ctx.err()) return core_->fail(*e);
      ssize_t n = ::read(fd.get(), chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = base::errorf("local infile {}: {}", base::quote(name), base::systemReason(errno));
        break;
      }
      if (n == 0) break;
      VT_TRY(writePart(std::string_view(chunk.data(), static_cast<size_t>(n))));
    }
  }
  VT_TRY(writePart(std::string_view()));
  return failure;
}

void Rows::discardRest(const base::Context& ctx) {
  // Every step reads at least one packet or ends the reply (a failure sets
  // kDone), so this ends with the stream.
  while (state_ != State::kDone) {
    if (state_ == State::kRows) {
      (void)next(ctx, nullptr);
    } else {
      (void)readResult(ctx);
    }
  }
}

Error Rows::failResult(const base::Context& ctx, Error err) {
  discardRest(ctx);
  state_ = State::kDone;
  finish();
  return err;
}

base::Status Rows::close(const base::Context& ctx) {
  for (;;) {
    VT_ASSIGN(bool more, nextResultSet(ctx));
    if (!more) return base::ok();
  }
}

}  // namespace vantrel::mysql
