// A MySQL client connection over a caller-supplied byte stream.
//
// Connection speaks protocol 4.1 with the text protocol only: handshake,
// TLS and authentication (mysql_native_password, caching_sha2_password),
// connection attributes naming vantrel, COM_QUERY
// with row cursors, COM_PING, COM_CHANGE_USER, COM_RESET_CONNECTION and
// COM_QUIT. Result sets always use EOF-packet
// framing (CLIENT_DEPRECATE_EOF is never requested). The client is the only
// reader of a reply: besides rows it hands out every column definition field,
// the OK packets' info text and session-state trackers, and (through a
// ReplyRecord) what it read of a reply whose query failed.
//
// Operations on one Connection are serialised: a query's Rows holds the
// connection's operation lock until its reply is drained or it is closed, so
// a ping from another thread waits for a background query to finish. The lock
// is not tied to a thread; a Rows may be closed on another thread than the
// one that opened it. Waiting for the lock honours the operation's context,
// so starting a second operation on the thread that still holds an open Rows
// waits until that context ends: close or drain a Rows before going on.
//
// Failures are told apart by kind:
//   kServer             the server answered with an ERR packet (ServerError)
//   kNetwork            the stream failed (dial, read or write)
//   kBadConnection      the peer broke the protocol (e.g. packets out of order)
//   kEndOfStream        the peer closed the stream between packets
//   kUnexpectedEndOfStream  the peer closed the stream inside a packet
//   kClosedConnection   use after close()
//   kInvalidConnection  use after an earlier failure left the connection unusable
//   kCanceled / kDeadlineExceeded  the context ended during I/O (the
//                       connection is unusable afterwards: its reply is lost)
//
// LOAD DATA LOCAL INFILE: the server answers such a statement with a request
// naming a file, and the client sends the file's content. The client does
// so only when the settings enable it (localInfile) and the running query
// lists that very name (QueryOptions::localFiles), and only for a regular
// file. Any other request is answered with an empty file, the server's
// reply (and any later results of the text) is read to keep the connection
// in step, and the query fails with an error naming the requested file
// (wrapping the server's ServerError when it answered with one).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "mysql/change_user.h"
#include "mysql/reply.h"
#include "mysql/server_error.h"
#include "mysql/settings.h"
#include "mysql/stream.h"

namespace vantrel::mysql {

class Rows;

// Options of one query.
struct QueryOptions {
  // Called once the request has been written, before any of the reply is
  // read, on the thread that runs the query: the statement is on the wire.
  std::function<void()> onSent = {};
  // When set, filled in while the reply is read (see ReplyRecord).
  ReplyRecord* record = nullptr;
  // The files the server may ask for with a LOCAL INFILE request while the
  // query runs, named exactly as the statement names them (the server asks
  // for the name as written). Used only when the settings enable
  // localInfile; the client opens each name as it stands.
  std::vector<std::string> localFiles;
};

class Connection {
 public:
  struct Core;  // shared with the Rows of this connection

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Dials through settings.dial (or dialStream, each bounded by the dial
  // timeout), then performs the handshake and authentication over that
  // stream, upgrading it to TLS first when the settings' ssl mode and the
  // server's greeting say so (see planTls). Errors: the dial's error
  // unchanged; ServerError for a refused login; kBadConnection for a
  // malformed greeting; errors carrying TlsFailure for TLS (no TLS offered
  // when required, certificate files, the TLS handshake); errors carrying
  // AuthenticationFailure naming an unsupported authentication plugin or a
  // refused native-password login. classifyConnectFailure tells them apart.
  //
  // caching_sha2_password's full authentication sends the password in clear
  // only inside TLS or over a Unix socket; over plain TCP it is sealed with
  // the server's RSA key.
  static base::Result<std::unique_ptr<Connection>> connect(const base::Context& ctx,
                                                           const ConnectionSettings& settings);

  // Sends one COM_QUERY and reads the first result's header and column
  // definitions. An OK result gives Rows without columns. An ERR packet
  // returns ServerError and leaves the connection usable, as does a refused
  // or failed LOCAL INFILE request (see above).
  base::Result<std::unique_ptr<Rows>> query(const base::Context& ctx, std::string_view sql,
                                            QueryOptions options = {});
  // Runs `sql` and drains every result; the first ServerError is returned.
  base::Status exec(const base::Context& ctx, std::string_view sql, QueryOptions options = {});
  // One COM_PING and its reply.
  base::Status ping(const base::Context& ctx);
  // COM_CHANGE_USER: logs the connection in as `change.user` (see
  // change_user.h), answering an auth switch request with the
  // mysql_native_password scramble of `change.password`, and sending the
  // connection attributes when they were negotiated. Errors: the server's
  // ServerError (the connection stays usable); "unexpected MySQL command
  // reply" for a final reply that is neither OK nor ERR; "unsupported
  // change_user authentication challenge"; "invalid MySQL command reply"
  // (kBadConnection) for a reply out of sequence or empty; I/O errors. After
  // a failure before the final reply was read the connection is cut: client
  // and server no longer agree where a packet begins.
  base::Status changeUser(const base::Context& ctx, const UserChange& change);
  // COM_RESET_CONNECTION: the server resets the session state. Errors as for
  // changeUser.
  base::Status resetConnection(const base::Context& ctx);
  // Sends COM_QUIT when the connection is idle and usable (best effort), then
  // closes the stream. Idempotent. Does not wait for an open Rows: its stream
  // is closed under it, so a blocked read on another thread ends.
  base::Status close();
  // Cuts the stream without a goodbye: a read or write blocked on another
  // thread ends with an error, and every later operation fails. Safe from any
  // thread and idempotent; close() is still called (or the destructor runs)
  // to finish the connection.
  void shutdown();

  // False after close() or after a failed or cancelled I/O.
  bool usable() const;
  uint32_t serverCapabilities() const;
  // The capability flags this client asked for in its handshake response
  // (always a subset of the server's).
  uint32_t clientCapabilities() const;
  // CLIENT_SESSION_TRACK was negotiated: OK packets carry session-state
  // trackers.
  bool sessionTrack() const;
  // Status flags of the last OK or EOF packet received.
  uint16_t statusFlags() const;
  const std::string& serverVersion() const;
  uint32_t connectionId() const;
  // The authentication plugin that completed the login.
  const std::string& authPlugin() const;
  // The TLS protocol and cipher of the connection ("TLSv1.3",
  // "TLS_AES_256_GCM_SHA384"); empty for a plain connection.
  const std::string& tlsProtocol() const;
  const std::string& tlsCipher() const;

 private:
  explicit Connection(std::shared_ptr<Core> core);
  std::shared_ptr<Core> core_;
};

// The reply of one query. Holds the connection's operation lock until the
// reply is drained or the Rows is closed. Destroying an undrained Rows
// without close() leaves the connection unusable (its reply is unread).
class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  // Column definitions of the current result; empty for an OK result.
  const std::vector<ColumnInfo>& columns() const { return columns_; }
  // Values of the OK packet (or EOF packet for status and warnings) that
  // ended the current result.
  uint64_t affectedRows() const { return affected_; }
  uint64_t insertId() const { return insertId_; }
  uint16_t warnings() const { return warnings_; }
  uint16_t statusFlags() const { return status_; }
  // The info text and session-state trackers of the OK packet that ended the
  // current result; empty for a result set.
  const std::string& info() const { return info_; }
  const TrackerValues& trackers() const { return trackers_; }

  // Reads the next row of the current result set; row() then holds its
  // values, one per column, nullopt for NULL, as views of the bytes
  // received: no copy is made. They stay valid until the next read of this
  // connection. Otherwise as next().
  base::Result<bool> nextRow(const base::Context& ctx);
  std::span<const std::optional<std::string_view>> row() const { return row_; }

  // Reads the next row of the current result set into `dest`, one entry per
  // column, nullopt for NULL. With dest == nullptr one row packet is consumed
  // without decoding. Returns false at the end of the current result set (and
  // for an OK result). An ERR packet in place of a row returns ServerError.
  base::Result<bool> next(const base::Context& ctx, std::vector<std::optional<std::string>>* dest);
  // Moves to the next result of a multi-result reply, skipping unread rows
  // of the current one. False when none is left (the lock is released then).
  // An ERR packet as the next result returns ServerError; a refused or
  // failed LOCAL INFILE request its error, after the rest of the reply has
  // been read and dropped.
  base::Result<bool> nextResultSet(const base::Context& ctx);
  // Drains what is left of the reply and releases the lock. Idempotent;
  // the ServerError of a later result is returned.
  base::Status close(const base::Context& ctx);

 private:
  friend class Connection;
  enum class State { kRows, kEndOfResult, kDone };
  Rows(std::shared_ptr<Connection::Core> core, std::vector<std::string> localFiles,
       ReplyRecord* record);
  // Reads one packet of the reply, noting a failed read in the record.
  base::Result<std::string_view> read(const base::Context& ctx);
  // Moves to the next row, decoding its values into row_ when `decode`.
  base::Result<bool> advance(const base::Context& ctx, bool decode);
  base::Status readColumn(const base::Context& ctx);
  // Reads one result header (OK, ERR or column count + definitions),
  // answering a LOCAL INFILE request before it. Failures leave the state
  // kDone, except a refused or failed file request whose server reply
  // announced more results: those are still to be read (discardRest).
  base::Status readResult(const base::Context& ctx);
  // Answers a LOCAL INFILE request for `name`: the file's content and an
  // empty packet, or the empty packet alone when the request is refused or
  // the file cannot be read. The outer error is a failure of the
  // connection; the inner one, the error the query reports once the
  // server's reply has been read.
  base::Result<std::optional<base::Error>> answerFileRequest(const base::Context& ctx,
                                                             std::string_view name);
  // Sends the regular file at `name` in packets, ending with the empty one.
  // Same outer and inner errors as answerFileRequest.
  base::Result<std::optional<base::Error>> sendFile(const base::Context& ctx,
                                                    std::string_view name);
  // Reads and drops whatever is left of the reply after a failed result.
  void discardRest(const base::Context& ctx);
  // Ends the reply after a failed result, keeping the connection in step.
  base::Error failResult(const base::Context& ctx, base::Error err);
  void finish();

  std::shared_ptr<Connection::Core> core_;
  std::vector<std::string> localFiles_;  // names a LOCAL INFILE request may ask for
  ReplyRecord* record_;                  // the caller's, or null
  State state_ = State::kDone;
  std::vector<ColumnInfo> columns_;
  uint64_t affected_ = 0, insertId_ = 0;
  uint16_t warnings_ = 0, status_ = 0;
  std::string info_;
  TrackerValues trackers_;
  std::vector<std::optional<std::string_view>> row_;
};

}  // namespace vantrel::mysql
