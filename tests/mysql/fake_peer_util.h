// A scripted MySQL server for protocol tests.
//
// FakePeer owns one end of a socket pair and runs a script on a thread of its
// own, playing the server side packet by packet; the client end is handed to
// the Connection through a dial function. Packet builders produce the server
// packets the scripts send.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "mysql/settings.h"

namespace vantrel::mysql::testing {

// The server side of the socket pair, used by a peer script.
class PeerIo {
 public:
  explicit PeerIo(int fd) : fd_(fd) {}
  // One physical packet's payload, or nullopt at end of stream or after the
  // timeout. `seq` receives its sequence id.
  std::optional<std::string> readPacket(uint8_t* seq = nullptr, int timeoutMs = 5000);
  // Reads a logical packet, joining 0xFFFFFF-byte continuations; records
  // each physical length in `parts` when given.
  std::optional<std::string> readLogical(std::vector<size_t>* parts = nullptr);
  // Writes one packet (payloads above 0xFFFFFF are split) with `seq` as the
  // first sequence id.
  void writePacket(std::string_view payload, uint8_t seq);
  void writeRaw(std::string_view bytes);
  // Closes the peer's end (the client then sees end of stream).
  void close();
  // The peer's socket, for a script that takes it over (TLS).
  int fd() const { return fd_; }

 private:
  bool readExact(char* out, size_t n, int timeoutMs);
  int fd_;
};

class FakePeer {
 public:
  explicit FakePeer(std::function<void(PeerIo&)> script);
  ~FakePeer();  // closes the peer end and joins the script thread
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  // Settings whose dial returns the client end of the pair (once).
  ConnectionSettings settings(std::string network = "unix") const;
  // Waits until the script has returned.
  void join();

 private:
  int clientFd_ = -1;
  int peerFd_ = -1;
  std::shared_ptr<int> handedOut_;
  std::thread thread_;
};

// Server packet builders.
std::string greeting(std::string_view plugin, std::string_view nonce20,
                     uint32_t caps = 0xFFFFFFFF & ~0x01000000u & ~0x00000800u);
std::string okPacket(uint64_t affected = 0, uint16_t status = 0x0002, uint16_t warnings = 0);
std::string errPacket(uint16_t code, std::string_view state, std::string_view message);
std::string eofPacket(uint16_t status = 0x0002, uint16_t warnings = 0);
std::string columnCount(uint64_t n);
std::string columnDef(std::string_view name, uint8_t type = 0xFD);
// A text row; nullopt is NULL.
std::string textRow(const std::vector<std::optional<std::string>>& values);

// Sends the greeting, expects a handshake response and answers OK: the
// shortest login for tests about what happens after it. Returns the
// handshake response payload.
std::string acceptLogin(PeerIo& io);

// The 20-byte nonce the builders' tests use: bytes 1..20.
std::string testNonce();

}  // namespace vantrel::mysql::testing
