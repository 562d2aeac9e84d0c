/*
 * Runs a scripted MySQL server on its own thread, over a Unix socket pair inside the test process.
 * The client end leaves through the dial function in the settings, while the script reads and
 * writes the other end in MySQL packets made of a 3-byte length, a sequence id and a payload. The
 * builder functions return payloads only; writePacket adds the framing. Scripts choose their own
 * sequence ids. Call join before reading anything a script has written, since the two sides share
 * no lock.
 */
#include "fake_peer_util.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/unique_fd.h"
#include "mysql/stream.h"
#include "mysql/wire.h"

namespace vantrel::mysql::testing {

// The timeout applies to each wait, not to the whole read, so a slow sender can stretch it. End of
// stream, a timeout and a failed call all return false, and bytes already read are lost.
bool PeerIo::readExact(char* out, size_t n, int timeoutMs) {
  size_t got = 0;
  while (got < n) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    ssize_t r = ::read(fd_, out + got, n - got);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

std::optional<std::string> PeerIo::readPacket(uint8_t* seq, int timeoutMs) {
  char h[4];
  if (!readExact(h, 4, timeoutMs)) return std::nullopt;
  size_t len = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
               static_cast<uint8_t>(h[2]) << 16;
  if (seq) *seq = static_cast<uint8_t>(h[3]);
  std::string payload(len, '\0');
  // The caller's timeout covers the header only; once a header has arrived, the payload gets its
  // own 5 seconds. An empty packet needs no second read.
  if (len && !readExact(payload.data(), len, 5000)) return std::nullopt;
  return payload;
}

// A full-sized part means another follows, so a payload of exactly 0xFFFFFF bytes is recorded as
// the parts 0xFFFFFF and 0.
std::optional<std::string> PeerIo::readLogical(std::vector<size_t>* parts) {
  std::string all;
  for (;;) {
    auto p = readPacket();
    if (!p) return std::nullopt;
    if (parts) parts->push_back(p->size());
    all += *p;
    if (p->size() < kMaxPhysicalPayload) return all;
  }
}

void PeerIo::writeRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a closed client into an error return; a SIGPIPE would end the whole test
    // program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;  // the client went away; its side reports that
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

void PeerIo::writePacket(std::string_view payload, uint8_t seq) {
  size_t chunk;
  // The body runs at least once, so an empty payload still sends a frame, and a payload that fills
  // its last frame is followed by an empty one.
  do {
    chunk = std::min(payload.size(), kMaxPhysicalPayload);
    std::string frame;
    putU24(frame, static_cast<uint32_t>(chunk));
    putU8(frame, seq++);
    frame.append(payload.substr(0, chunk));
    writeRaw(frame);
    payload.remove_prefix(chunk);
  } while (chunk == kMaxPhysicalPayload);
}

// Shuts the connection down but keeps the descriptor, which the destructor closes later.
void PeerIo::close() { ::shutdown(fd_, SHUT_RDWR); }

FakePeer::FakePeer(std::function<void(PeerIo&)> script) : handedOut_(std::make_shared<int>(0)) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  clientFd_ = fds[0];
  peerFd_ = fds[1];
  // Both descriptors are set before the thread starts. Whatever the script captures by reference
  // must outlive this object.
  thread_ = std::thread([this, script = std::move(script)] {
    PeerIo io(peerFd_);
    script(io);
  });
}

FakePeer::~FakePeer() {
  // The script may still be using the peer descriptor, so the thread has to finish before it is
  // closed. The client end is closed here only if it was never dialled; after that it belongs to
  // the stream.
  join();
  ::close(peerFd_);
  if (*handedOut_ == 0) ::close(clientFd_);
}

void FakePeer::join() {
  if (thread_.joinable()) thread_.join();
}

ConnectionSettings FakePeer::settings(std::string network) const {
  ConnectionSettings s;
  s.user = "root";
  s.network = std::move(network);
  s.address = s.network == "unix" ? "/fake/sql.sock" : "127.0.0.1:3306";
  int fd = clientFd_;
  auto handed = handedOut_;
  // Captures the descriptor and the shared counter, not this object. A second dial is refused
  // because two owners would close the same descriptor.
  s.dial = [fd, handed](const base::Context&, const std::string& network,
                        const std::string& address) -> base::Result<std::unique_ptr<Stream>> {
    if ((*handed)++ != 0) return base::errorf("fake peer dialled twice");
    return streamFromFd(base::UniqueFd(fd), network, address);
  };
  return s;
}

// None of the bytes is zero, so the nonce cannot be confused with its closing NUL.
std::string testNonce() {
  std::string n;
  for (int i = 1; i <= 20; ++i) n.push_back(static_cast<char>(i));
  return n;
}

std::string greeting(std::string_view plugin, std::string_view nonce20, uint32_t caps) {
  std::string g;
  putU8(g, 10);
  g += "10.11.99-fake";
  g.push_back('\0');
  putU32(g, 42);
  g.append(nonce20.substr(0, 8));
  g.push_back('\0');
  putU16(g, static_cast<uint16_t>(caps & 0xFFFF));
  putU8(g, 45);
  putU16(g, 0x0002);
  putU16(g, static_cast<uint16_t>(caps >> 16));
  // The auth data length counts the 20 nonce bytes and the NUL after them.
  putU8(g, 21);
  g.append(10, '\0');
  g.append(nonce20.substr(8));
  g.push_back('\0');
  g.append(plugin);
  g.push_back('\0');
  return g;
}

std::string okPacket(uint64_t affected, uint16_t status, uint16_t warnings) {
  std::string p;
  putU8(p, 0);
  putLenenc(p, affected);
  putLenenc(p, 0);
  putU16(p, status);
  putU16(p, warnings);
  return p;
}

std::string errPacket(uint16_t code, std::string_view state, std::string_view message) {
  std::string p;
  putU8(p, 0xFF);
  putU16(p, code);
  p.push_back('#');
  p.append(state);
  p.append(message);
  return p;
}

// Warnings come before the status here, the reverse of the OK packet.
std::string eofPacket(uint16_t status, uint16_t warnings) {
  std::string p;
  putU8(p, 0xFE);
  putU16(p, warnings);
  putU16(p, status);
  return p;
}

std::string columnCount(uint64_t n) {
  std::string p;
  putLenenc(p, n);
  return p;
}

std::string columnDef(std::string_view name, uint8_t type) {
  std::string p;
  for (std::string_view s : {std::string_view("def"), std::string_view("test"),
                             std::string_view("t"), std::string_view("t"), name, name})
    putLenencString(p, s);
  // Length of the fixed fields that follow: 2 + 4 + 1 + 2 + 1 + 2 = 12.
  putLenenc(p, 0x0C);
  putU16(p, 45);
  putU32(p, 80);
  putU8(p, type);
  putU16(p, 0);
  putU8(p, 0);
  putU16(p, 0);
  return p;
}

// NULL is the single byte 0xFB, while an empty string is a zero length.
std::string textRow(const std::vector<std::optional<std::string>>& values) {
  std::string p;
  for (const auto& v : values) {
    if (v)
      putLenencString(p, *v);
    else
      putU8(p, 0xFB);
  }
  return p;
}

// The ids run 0 for the greeting, 1 for the response and 2 for the OK. The client's scramble is
// not checked. EXPECT is used because ASSERT cannot return from a function that yields a value.
std::string acceptLogin(PeerIo& io) {
  io.writePacket(greeting("mysql_native_password", testNonce()), 0);
  uint8_t seq = 0;
  auto resp = io.readPacket(&seq);
  EXPECT_TRUE(resp.has_value());
  EXPECT_EQ(seq, 1);
  io.writePacket(okPacket(), 2);
  return resp.value_or("");
}

}  // namespace vantrel::mysql::testing
