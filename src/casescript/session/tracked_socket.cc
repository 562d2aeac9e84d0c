#include "casescript/session/tracked_socket.h"

#include <utility>

#include "mysql/wire.h"

namespace vantrel::casescript {
namespace {

constexpr uint8_t kProtocolVersion = 10;
constexpr size_t kVersionOffset = 5;  // after the 4-byte header and the protocol byte
// Header, capabilities, max packet, character set and the 23 filler bytes.
constexpr size_t kMinResponse = 36;
// CLIENT_SESSION_TRACK (bit 23) in the upper half of the greeting's flags and
// in the third byte of the response's flags.
constexpr uint16_t kSessionTrackUpper = mysql::kClientSessionTrack >> 16;
constexpr uint8_t kSessionTrackThirdByte = mysql::kClientSessionTrack >> 16;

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
  void shutdown() override { socket_->shutdown(); }
  base::Status close() override { return socket_->close(); }

 private:
  std::shared_ptr<TrackedSocket> socket_;
};

base::Error noStream() {
  return base::Error(base::ErrorKind::kClosedConnection, "tracked socket has no connection");
}

}  // namespace

bool sessionTrackNegotiated(std::string_view greeting, std::string_view response) {
  if (greeting.size() <= kVersionOffset || static_cast<uint8_t>(greeting[4]) != kProtocolVersion) {
    return false;
  }
  size_t zero = greeting.find('\0', kVersionOffset);
  if (zero == std::string_view::npos) return false;
  // After the version string: connection id (4), auth data (8), filler (1),
  // lower capabilities (2), character set (1), status (2), upper capabilities (2).
  size_t a = zero - kVersionOffset;
  if (greeting.size() < a + 26 || response.size() < kMinResponse || response[3] != 1) {
    return false;
  }
  auto upper = static_cast<uint16_t>(static_cast<uint8_t>(greeting[a + 24]) |
                                     static_cast<uint8_t>(greeting[a + 25]) << 8);
  // The response's capability flags follow its 4-byte header, little-endian.
  auto requested = static_cast<uint8_t>(response[4 + 2]);
  return (upper & kSessionTrackUpper) != 0 && (requested & kSessionTrackThirdByte) != 0;
}

void TrackedSocket::sent() {
  if (awaitingReply) {
    awaitingReply->fire();
    awaitingReply.reset();
  }
}

base::Result<size_t> TrackedSocket::read(const base::Context& ctx, char* buf, size_t len) {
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
  if (!authenticated) {
    authenticated = true;
    trackCap = sessionTrackNegotiated(greeting, data);
    std::string().swap(greeting);
  }
  return stream->write(ctx, data);
}

void TrackedSocket::shutdown() {
  if (stream) stream->shutdown();
}

base::Status TrackedSocket::close() {
  if (!stream) return base::ok();
  return stream->close();
}

std::unique_ptr<mysql::Stream> TrackedSocket::transport(std::shared_ptr<TrackedSocket> socket) {
  return std::make_unique<SocketTransport>(std::move(socket));
}

}  // namespace vantrel::casescript
