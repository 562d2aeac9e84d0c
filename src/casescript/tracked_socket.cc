/*
 * Passes the bytes of one MySQL connection to and from a network stream and watches them on the
 * way. What is read before the first write is collected as the server greeting. That first write
 * is taken as the client's handshake response: it gains the session-track flag if the greeting
 * offers it, and it ends the collecting. Bytes that were read also go to the observer while one is
 * attached. The handle made by `transport` shares ownership of the socket, so session and
 * connection work on the same state.
 */
#include "casescript/tracked_socket.h"

#include <utility>

namespace vantrel::casescript {
namespace {

constexpr uint8_t kProtocolVersion = 10;
constexpr size_t kVersionOffset = 5;  // after the 4-byte header and the protocol byte

// The connection's view of a shared tracked socket.
class SocketTransport : public mysql::Stream {
 public:
  explicit SocketTransport(std::shared_ptr<TrackedSocket> s) : socket_(std::move(s)) {}
  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override {
    return socket_->read(ctx, buf, len);
  }
  base::Status write(const base::Context& ctx, std::string_view data) override {
    return socket_->write(ctx, data);
  }
  base::Status close() override { return socket_->close(); }

 private:
  std::shared_ptr<TrackedSocket> socket_;
};

base::Error noStream() {
  return base::Error(base::ErrorKind::kClosedConnection, "tracked socket has no connection");
}

}  // namespace

// Returns true only when it has set the flag in `response`; on false the response is untouched.
// With version "8.0" the terminating zero is at 8, so `a` is 3, the upper capabilities are bytes
// 27 and 28, and the greeting needs at least 29 bytes.
bool requestSessionTrack(std::string_view greeting, std::string& response) {
  if (greeting.size() <= kVersionOffset || static_cast<uint8_t>(greeting[4]) != kProtocolVersion) {
    return false;
  }
  size_t zero = greeting.find('\0', kVersionOffset);
  if (zero == std::string_view::npos) return false;
  // After the version string: connection id (4), auth data (8), filler (1),
  // lower capabilities (2), character set (1), status (2), upper capabilities (2).
  size_t a = zero - kVersionOffset;
  if (greeting.size() < a + 26 || response.size() < 36 || response[3] != 1) return false;
  uint16_t upper = static_cast<uint16_t>(static_cast<uint8_t>(greeting[a + 24]) |
                                         static_cast<uint8_t>(greeting[a + 25]) << 8);
  if (!(upper & kSessionTrackUpperBit)) return false;
  // Byte 6 is the third of the four little-endian capability bytes after the header. Setting a bit
  // there keeps the packet's length, so its header stays valid.
  response[6] = static_cast<char>(static_cast<uint8_t>(response[6]) | kSessionTrackUpperBit);
  return true;
}

void TrackedSocket::sent() {
  if (awaitingReply) {
    awaitingReply->fire();
    // Dropping the signal keeps later reads of the same reply from firing it again.
    awaitingReply.reset();
  }
}

base::Result<size_t> TrackedSocket::read(const base::Context& ctx, char* buf, size_t len) {
  // Must come before the stream read, which may block until the server answers.
  sent();
  if (!stream) {
    readFailed = true;
    return noStream();
  }
  base::Result<size_t> n = stream->read(ctx, buf, len);
  if (!n) {
    readFailed = true;
    return n;
  }
  std::string_view bytes(buf, *n);
  if (!authenticated) greeting.append(bytes);
  if (observer) observer->feed(bytes);
  return n;
}

base::Status TrackedSocket::write(const base::Context& ctx, std::string_view data) {
  if (!stream) return noStream();
  if (authenticated) return stream->write(ctx, data);
  // Set before the write is tried, so even after a failed write no later packet is treated as the
  // handshake response.
  authenticated = true;
  std::string response(data);
  trackCap = requestSessionTrack(greeting, response);
  // Swapping with an empty string releases the buffer, which is not needed after the handshake.
  std::string().swap(greeting);
  return stream->write(ctx, response);
}

base::Status TrackedSocket::close() {
  if (!stream) return base::ok();
  return stream->close();
}

std::unique_ptr<mysql::Stream> TrackedSocket::transport(std::shared_ptr<TrackedSocket> socket) {
  return std::make_unique<SocketTransport>(std::move(socket));
}

}  // namespace vantrel::casescript
