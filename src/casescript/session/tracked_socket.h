// The tracked socket: the byte stream between our MySQL client and the
// network connection of one session.
//
// It only observes; every byte passes through unchanged. It is how the
// interpreter sees a reply the way the server sent it:
// - it keeps the server greeting and, at the client's handshake response (the
//   first write), notes whether CLIENT_SESSION_TRACK was negotiated: offered
//   by the server and requested by the client (ConnectionSettings::
//   sessionTrack), so OK packets carry session-state trackers;
// - it hands every byte read to the reply observer of the statement in
//   flight;
// - it fires `awaitingReply` at the first read after a background statement
//   was written, which tells the interpreter the statement is on the wire;
// - it remembers that a read failed, so a lost connection can be reported as
//   MySQL error 2013.
//
// The session shares the socket with the client connection: the connection
// owns a small transport handle (`transport`) that forwards to it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "casescript/session/one_shot_signal.h"
#include "casescript/session/reply_observer.h"
#include "mysql/stream.h"

namespace vantrel::casescript {

// Examines the greeting (the bytes read before the first write, header
// included) and the client's first write. True when the greeting is a
// protocol-10 greeting that offers CLIENT_SESSION_TRACK and `response` is a
// HandshakeResponse41 (sequence id 1, at least 36 bytes) that requests it:
// only then does the server send session-state data in its OK packets.
bool sessionTrackNegotiated(std::string_view greeting, std::string_view response);

struct TrackedSocket : mysql::Stream {
  // The server's SERVER_STATUS_NO_BACKSLASH_ESCAPES as last reported on this
  // connection; the only field another task reads while a statement runs.
  std::atomic<bool> noBackslashEscapes{false};
  std::string greeting;                          // bytes read before the first write; emptied by it
  bool authenticated = false;                    // the first write (handshake response) was seen
  bool trackCap = false;                         // CLIENT_SESSION_TRACK negotiated
  TrackerValues trackers;                        // of the last OK packet of the previous statement
  std::unique_ptr<mysql::Stream> stream;         // the dialled network stream
  std::shared_ptr<OneShotSignal> awaitingReply;  // set by a background send
  bool readFailed = false;                       // a read failed since submission
  ReplyObserver* observer = nullptr;             // observer of the statement in flight

  // Fires and clears `awaitingReply` when it is set.
  void sent();

  // Reads from `stream`: fires `sent()` first, records a failure in
  // `readFailed`, collects the greeting until the first write and feeds the
  // attached observer. A socket without a stream reads as a closed connection.
  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override;
  // Writes to `stream` unchanged; the first write is the handshake response,
  // from which `trackCap` is set.
  base::Status write(const base::Context& ctx, std::string_view data) override;
  // Cuts `stream` (see mysql::Stream::shutdown): a read blocked on another
  // task ends with an error, later reads and writes fail.
  void shutdown() override;
  // Closes `stream`; closing again succeeds. Safe while another task is
  // blocked reading the stream (the read then fails).
  base::Status close() override;

  // A Stream for the client connection that forwards every operation to
  // `socket`, so the session and the connection can share it.
  static std::unique_ptr<mysql::Stream> transport(std::shared_ptr<TrackedSocket> socket);
};

}  // namespace vantrel::casescript
