/*
 * Checks how the socket wrapper watches a MySQL handshake pass through it, and how it signals,
 * shuts down and fails. A scripted stream stands in for the server: tests queue the bytes it hands
 * out and compare what was written to it, while two builders assemble the greeting and response
 * packets byte by byte. Order matters: the greeting is read first, because the first write decides
 * session tracking from both packets, and later reads go to an observer. The blocking cases use
 * real threads.
 */
#include "casescript/session/tracked_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <deque>
#include <string>
#include <thread>

namespace vantrel::casescript {
namespace {

// A stream that hands out scripted chunks and records what is written.
class ScriptedStream : public mysql::Stream {
 public:
  std::deque<std::string> chunks;  // read in order; none left reads as end of stream
  std::string written;
  int closes = 0;

  // Serves a read from the front chunk alone and never joins two, so a test sets the read
  // boundaries by how it splits its chunks. A chunk longer than len keeps its rest for the next
  // read.
  base::Result<size_t> read(const base::Context&, char* buf, size_t len) override {
    if (chunks.empty()) return base::Error(base::ErrorKind::kEndOfStream, "EOF");
    std::string& c = chunks.front();
    size_t n = std::min(len, c.size());
    c.copy(buf, n);
    c.erase(0, n);
    if (c.empty()) chunks.pop_front();
    return n;
  }
  base::Status write(const base::Context&, std::string_view data) override {
    written += data;
    return base::ok();
  }
  base::Status close() override {
    ++closes;
    return base::ok();
  }
};

// A protocol-10 greeting with the given server version and upper capability
// flags, header included.
std::string greeting(std::string_view version, uint16_t upperCaps) {
  std::string p(1, '\x0a');
  p += version;
  p += '\0';
  // The length is passed because the literal holds zero bytes; without it the text would end at
  // the first of them and the later fields would shift.
  p += std::string("\x2a\x00\x00\x00", 4);  // connection id
  p += "abcdefgh";                          // auth data, part 1
  p += '\0';                                // filler
  p += std::string("\xff\xf7", 2);          // lower capabilities
  p += '\x2d';                              // character set
  p += std::string("\x02\x00", 2);          // status
  p += static_cast<char>(upperCaps & 0xFF);
  p += static_cast<char>(upperCaps >> 8);
  p += '\x15';
  p += std::string(10, '\0');
  p += "ijklmnopqrst";
  p += '\0';
  p += "mysql_native_password";
  p += '\0';
  // The payload length goes into the low header byte alone, so the payload has to stay below 256
  // bytes; a 15-character version gives 83.
  std::string h = {static_cast<char>(p.size()), 0, 0, 0};
  return h + p;
}

// A HandshakeResponse41 of 40 bytes with sequence id 1, requesting session
// tracking or not.
std::string response(bool track, uint8_t seq = 1) {
  std::string r = {36, 0, 0, static_cast<char>(seq)};
  r += std::string("\x85\xa6\x03\x00", 4);  // client capabilities
  // The flags follow the 4-byte header, lowest byte first, so r[6] holds bits 16 to 23 and 0x80
  // there is bit 23, the same flag as 0x0080 in the greeting's upper half. 0x03 becomes 0x83.
  if (track) r[6] = static_cast<char>(r[6] | 0x80);
  r += std::string("\x00\x00\x00\x01", 4);  // max packet
  r += '\x21';
  r += std::string(23, '\0');
  r += "root";
  return r;
}

TEST(SessionTrackNegotiated, NeedsTheOfferAndTheRequest) {
  const uint16_t kTrack = 0x0080 | 0x0001;  // with an unrelated upper bit
  struct Case {
    std::string name;
    std::string greeting;
    std::string response;
    bool negotiated;
  };
  std::string noZero = greeting("10.11.6-MariaDB", kTrack);
  // The 4 header bytes, the protocol byte and the 15 version characters stay; the zero byte that
  // ends the version is the first one dropped.
  noZero.resize(5 + 15);  // cut inside the version string
  std::string wrongProtocol = greeting("10.11.6-MariaDB", kTrack);
  wrongProtocol[4] = 9;
  std::string shortGreeting = greeting("8.0", kTrack);
  // With an empty version the upper flags end at byte 26 of the packet, header included. The 3
  // characters of 8.0 move that to 29, so keeping 28 loses the last flag byte.
  shortGreeting.resize(3 + 26 - 1);  // ends inside the upper capability flags
  const Case cases[] = {
      {"offered and requested", greeting("10.11.6-MariaDB", kTrack), response(true), true},
      {"empty version", greeting("", kTrack), response(true), true},
      {"offered, not requested", greeting("10.11.6-MariaDB", kTrack), response(false), false},
      {"requested, not offered", greeting("10.11.6-MariaDB", 0x0001), response(true), false},
      {"wrong protocol version", wrongProtocol, response(true), false},
      {"unterminated version", noZero, response(true), false},
      {"greeting too short", shortGreeting, response(true), false},
      {"response sequence id not 1", greeting("8.0", kTrack), response(true, 2), false},
      {"response too short", greeting("8.0", kTrack), response(true).substr(0, 35), false},
      {"no greeting", "", response(true), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sessionTrackNegotiated(c.greeting, c.response), c.negotiated);
  }
}

TEST(TrackedSocket, ObservesHandshakeWithoutChangingItAndFeedsObserver) {
  auto socket = std::make_shared<TrackedSocket>();
  auto owned = std::make_unique<ScriptedStream>();
  // Taken before the move, since the socket owns the stream afterwards; the pointer is good only
  // while the socket keeps that stream.
  ScriptedStream* raw = owned.get();
  socket->stream = std::move(owned);
  std::unique_ptr<mysql::Stream> transport = TrackedSocket::transport(socket);
  base::Context ctx = base::Context::background();

  std::string g = greeting("10.11.6-MariaDB", 0x0080);
  raw->chunks = {g.substr(0, 10), g.substr(10)};
  char buf[4096];
  size_t got = 0;
  // The cut at byte 10 falls inside the version, and a read returns one chunk at most, so the
  // socket has to join two reads.
  while (got < g.size()) {
    base::Result<size_t> n = transport->read(ctx, buf, sizeof buf);
    ASSERT_TRUE(n);
    got += *n;
  }
  EXPECT_EQ(socket->greeting, g);

  std::string r = response(true);
  ASSERT_TRUE(transport->write(ctx, r));
  EXPECT_EQ(raw->written, r);
  // Set by writing the response, before any reply to it has been read. The stored greeting is
  // dropped by the same write.
  EXPECT_TRUE(socket->authenticated);
  EXPECT_TRUE(socket->trackCap);
  EXPECT_TRUE(socket->greeting.empty());

  // Later writes pass untouched and do not change what was negotiated.
  std::string plain = response(false);
  ASSERT_TRUE(transport->write(ctx, plain));
  EXPECT_EQ(raw->written, r + plain);
  EXPECT_TRUE(socket->trackCap);

  // Bytes read after the handshake go to the attached observer only.
  ReplyObserver observer;
  socket->observer = &observer;
  // A 4-byte header with length 7 and sequence id 1, then the OK marker 0x00, 2 affected rows,
  // insert id 0, status 0x0002 and no warnings: 4 + 7 = 11 bytes.
  std::string okPacket("\x07\x00\x00\x01\x00\x02\x00\x02\x00\x00\x00", 11);
  raw->chunks = {okPacket};
  ASSERT_TRUE(transport->read(ctx, buf, sizeof buf));
  EXPECT_TRUE(socket->greeting.empty());
  ASSERT_EQ(observer.sets.size(), 1u);
  EXPECT_EQ(observer.sets[0].affected, 2u);
  EXPECT_FALSE(socket->readFailed);

  // A failed read is remembered.
  base::Result<size_t> failed = transport->read(ctx, buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().has(base::ErrorKind::kEndOfStream));
  EXPECT_TRUE(socket->readFailed);

  // Closing twice is harmless.
  EXPECT_TRUE(transport->close());
  EXPECT_TRUE(socket->close());
}

TEST(TrackedSocket, NoTrackCapabilityWhenTheServerDoesNotOfferIt) {
  TrackedSocket socket;
  auto owned = std::make_unique<ScriptedStream>();
  ScriptedStream* raw = owned.get();
  socket.stream = std::move(owned);
  base::Context ctx = base::Context::background();
  raw->chunks = {greeting("5.7.44", 0x0001)};
  char buf[4096];
  ASSERT_TRUE(socket.read(ctx, buf, sizeof buf));
  ASSERT_TRUE(socket.write(ctx, response(false)));
  EXPECT_EQ(raw->written, response(false));
  EXPECT_FALSE(socket.trackCap);
}

TEST(TrackedSocket, FirstReadFiresAwaitingReplyOnce) {
  TrackedSocket socket;
  auto owned = std::make_unique<ScriptedStream>();
  owned->chunks = {"x", "y"};
  socket.stream = std::move(owned);
  base::Context ctx = base::Context::background();

  base::Result<std::shared_ptr<OneShotSignal>> signal = OneShotSignal::make();
  ASSERT_TRUE(signal);
  socket.awaitingReply = *signal;
  EXPECT_FALSE((*signal)->fired());

  // The interpreter waits on another thread until the reader fires the signal.
  std::thread waiter([&] { EXPECT_TRUE((*signal)->wait(ctx)); });
  char buf[8];
  ASSERT_TRUE(socket.read(ctx, buf, sizeof buf));
  // The wait has no deadline, so a read that did not fire the signal would hang here. The waiter
  // may also start after the firing, and then has to return at once.
  waiter.join();
  EXPECT_TRUE((*signal)->fired());
  EXPECT_EQ(socket.awaitingReply, nullptr);
  socket.sent();  // nothing left to fire
  ASSERT_TRUE(socket.read(ctx, buf, sizeof buf));
}

TEST(OneShotSignal, WaitEndsWithTheContext) {
  base::Result<std::shared_ptr<OneShotSignal>> signal = OneShotSignal::make();
  ASSERT_TRUE(signal);
  base::Context ctx = base::Context::background().withCancel();
  std::thread canceller([&] { ctx.cancel(); });
  // Nothing fires this signal, so the cancellation alone can end the wait, whether it comes before
  // or during it.
  base::Status waited = (*signal)->wait(ctx);
  canceller.join();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().has(base::ErrorKind::kCanceled));
}

// dirty_close cuts the stream under a statement that a background task is
// reading: the read ends, is remembered as failed, and the socket still
// closes cleanly afterwards.
TEST(TrackedSocket, ShutdownEndsABlockedReadOnAnotherTask) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  // Held open until the test ends and never written to, so the read blocks and cannot end because
  // the peer went away.
  base::UniqueFd server(fds[1]);
  auto socket = std::make_shared<TrackedSocket>();
  socket->stream = mysql::streamFromFd(base::UniqueFd(fds[0]), "tcp", "127.0.0.1:3306");
  std::unique_ptr<mysql::Stream> transport = TrackedSocket::transport(socket);

  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    socket->shutdown();
  });
  char buf[16];
  base::Result<size_t> n = transport->read(base::Context::background(), buf, sizeof buf);
  cutter.join();
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().has(base::ErrorKind::kNetwork));
  EXPECT_TRUE(socket->readFailed);
  EXPECT_FALSE(transport->write(base::Context::background(), "x"));
  EXPECT_TRUE(transport->close());
  EXPECT_TRUE(socket->close());
}

// With no stream set, a read has to return an error rather than follow a null pointer, and it
// counts as a failed read too; close has nothing to close and succeeds.
TEST(TrackedSocket, WithoutStreamFailsAsClosedConnection) {
  TrackedSocket socket;
  char buf[4];
  base::Result<size_t> n = socket.read(base::Context::background(), buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().has(base::ErrorKind::kClosedConnection));
  EXPECT_TRUE(socket.readFailed);
  EXPECT_TRUE(socket.close());
}

}  // namespace
}  // namespace vantrel::casescript
