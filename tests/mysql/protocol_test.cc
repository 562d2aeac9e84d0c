// The client against a scripted peer: authentication exchanges, result
// framing, packet splitting, limits, failure kinds and cancellation.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_peer_util.h"
#include "mysql/auth.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"
#include "mysql/wire.h"
#include "rsa_key_util.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;
using namespace testing;
using Row = std::vector<std::optional<std::string>>;

// Contexts with a timeout or a cancel are derived from this one where a test needs them. The
// static is built on the first call and lives until the program ends, so the returned reference
// stays valid in any thread a test starts.
const base::Context& bg() {
  static const base::Context c = base::Context::background();
  return c;
}

// The parts of a client's handshake response that the tests compare. The database stays empty when
// the client did not flag one, which keeps that case apart from a field that could not be read.
struct ParsedResponse {
  uint32_t caps = 0;
  std::string user, auth, database, plugin;
};

// The reader moves forward with each call, so the fields must be taken in wire order. A field that
// cannot be read becomes "?", so a cut-off response shows up as a failed comparison in the test
// and not as a crash of the peer.
ParsedResponse parseResponse(std::string_view payload) {
  WireReader r(payload);
  ParsedResponse p;
  p.caps = r.u32().value_or(0);
  // Skips the packet size limit (4), the character set (1) and the reserved filler (23). With the
  // 4 capability bytes before them the user name starts at offset 32.
  r.bytes(4 + 1 + 23);
  p.user = r.nulString().value_or("?");
  p.auth = r.lenencString().value_or("?");
  // The database is on the wire only when its capability bit is set. Reading it regardless would
  // take the plugin name for the database and leave the plugin unread.
  if (p.caps & kClientConnectWithDb) p.database = r.nulString().value_or("?");
  p.plugin = r.nulString().value_or("?");
  return p;
}

TEST(Login, NativePasswordSendsScrambleAndDatabase) {
  FakePeer peer([](PeerIo& io) {
    // Sequence numbers run on through the whole exchange, whichever side writes: the greeting is
    // 0, the client's response 1 and the closing OK 2.
    io.writePacket(greeting("mysql_native_password", testNonce()), 0);
    uint8_t seq = 0;
    auto resp = io.readPacket(&seq);
    ASSERT_TRUE(resp);
    EXPECT_EQ(seq, 1);
    ParsedResponse p = parseResponse(*resp);
    EXPECT_EQ(p.user, "alice");
    EXPECT_EQ(p.auth, nativePasswordScramble("secret", testNonce()));
    EXPECT_EQ(p.database, "test");
    EXPECT_EQ(p.plugin, "mysql_native_password");
    // The scripted result sets in this file end their columns and rows with EOF packets, so the
    // client must not ask for the framing that drops them.
    EXPECT_FALSE(p.caps & kClientDeprecateEof);
    EXPECT_FALSE(p.caps & kClientSessionTrack);
    // The second argument is the status word. The same 0x0003 is expected from the connection
    // below, which shows that the login's OK packet sets its status flags.
    io.writePacket(okPacket(0, 0x0003), 2);
  });
  ConnectionSettings s = peer.settings();
  s.user = "alice";
  s.password = "secret";
  s.database = "test";
  auto conn = Connection::connect(bg(), s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->serverVersion(), "10.11.99-fake");
  EXPECT_EQ((*conn)->connectionId(), 42u);
  EXPECT_EQ((*conn)->statusFlags(), 0x0003);
  EXPECT_EQ((*conn)->authPlugin(), "mysql_native_password");
  EXPECT_TRUE((*conn)->usable());
}

// Session tracking is a capability the settings ask for: it is requested
// only when the server offers it, and then the handshake response differs
// from the one without it in that one bit alone.
TEST(Login, SessionTrackRequestedWhenAskedAndOffered) {
  // Offers every capability except two: without the SSL bit no TLS is on offer, and without the
  // other result sets keep their EOF packets.
  const uint32_t kAll = 0xFFFFFFFF & ~kClientDeprecateEof & ~kClientSsl;
  // Runs one complete login against a fresh peer and returns the raw response payload, so that two
  // logins can be compared byte for byte. The nonce and the credentials are the same in each run,
  // which leaves the two arguments as the difference.
  auto responseFor = [](bool ask, uint32_t serverCaps) {
    std::string payload;
    FakePeer peer([&](PeerIo& io) {
      io.writePacket(greeting("mysql_native_password", testNonce(), serverCaps), 0);
      auto resp = io.readPacket();
      ASSERT_TRUE(resp);
      payload = *resp;
      io.writePacket(okPacket(), 2);
    });
    ConnectionSettings s = peer.settings();
    s.sessionTrack = ask;
    auto conn = Connection::connect(bg(), s);
    // A fatal assertion cannot be used in a lambda that returns a value, so the failure is
    // recorded here and the checks that need a connection are guarded by the if.
    EXPECT_TRUE(conn) << conn.error().text();
    if (conn) {
      EXPECT_EQ(((*conn)->clientCapabilities() & kClientSessionTrack) != 0,
                ask && (serverCaps & kClientSessionTrack));
      EXPECT_EQ((*conn)->sessionTrack(), ask && (serverCaps & kClientSessionTrack));
    }
    // The script fills the payload on the peer's side. Waiting for it to end comes before the
    // payload is read and returned.
    peer.join();
    return payload;
  };
  std::string plain = responseFor(false, kAll);
  std::string tracked = responseFor(true, kAll);
  // The fixed part of the response is 4 + 4 + 1 + 23 = 32 bytes. The check also makes the access
  // to byte 2 below valid.
  ASSERT_GE(plain.size(), 32u);
  EXPECT_FALSE(parseResponse(plain).caps & kClientSessionTrack);
  EXPECT_TRUE(parseResponse(tracked).caps & kClientSessionTrack);
  std::string expected = plain;
  // Capabilities are sent low byte first, so byte 2 holds bits 16 to 23 and 0x80 in it is bit 23:
  // the value 0x00800000 goes out as 00 00 80 00.
  expected[2] = static_cast<char>(expected[2] | 0x80);  // third capability byte
  EXPECT_EQ(tracked, expected);

  // Asking is not enough: with the bit missing from the server's offer the client has to leave it
  // out and still log in.
  std::string notOffered = responseFor(true, kAll & ~kClientSessionTrack);
  EXPECT_FALSE(parseResponse(notOffered).caps & kClientSessionTrack);
}

// The server side of caching_sha2_password after the fast-path scramble
// failed to match a cached entry: asks for full authentication.
void requireFullAuth(PeerIo& io, uint8_t& seq) {
  // The client's first answer is the hashed scramble whatever the transport is, so it can be
  // checked here for all the callers. The route for the password itself is chosen after the
  // request below.
  io.writePacket(greeting("caching_sha2_password", testNonce()), 0);
  auto resp = io.readPacket(&seq);
  ASSERT_TRUE(resp);
  EXPECT_EQ(parseResponse(*resp).auth, cachingSha2Scramble("secret", testNonce()));
  // 0x01 marks further authentication data and 0x04 asks for full authentication. The read set seq
  // to 1, so this goes out as 2 and the client's next packet has to be 3.
  io.writePacket(std::string("\x01\x04", 2), seq + 1);
}

TEST(Login, CachingSha2FastPath) {
  FakePeer peer([](PeerIo& io) {
    io.writePacket(greeting("caching_sha2_password", testNonce()), 0);
    auto resp = io.readPacket();
    ASSERT_TRUE(resp);
    ParsedResponse p = parseResponse(*resp);
    EXPECT_EQ(p.plugin, "caching_sha2_password");
    EXPECT_EQ(p.auth, cachingSha2Scramble("secret", testNonce()));
    // 0x03 tells the client that the scramble matched a cached entry. The login is not over with
    // it: the client must go on to read the OK packet that follows as number 3.
    io.writePacket(std::string("\x01\x03", 2), 2);
    io.writePacket(okPacket(), 3);
  });
  ConnectionSettings s = peer.settings();
  s.password = "secret";
  auto conn = Connection::connect(bg(), s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->authPlugin(), "caching_sha2_password");
}

TEST(Login, CachingSha2FullAuthOverUnixSendsClearPassword) {
  FakePeer peer([](PeerIo& io) {
    uint8_t seq = 0;
    requireFullAuth(io, seq);
    uint8_t seq2 = 0;
    auto pw = io.readPacket(&seq2);
    ASSERT_TRUE(pw);
    EXPECT_EQ(seq2, 3);
    // The clear password is ended by a zero byte, which is part of the payload and has to be sent
    // along.
    EXPECT_EQ(*pw, std::string("secret") + '\0');
    io.writePacket(okPacket(), 4);
  });
  ConnectionSettings s = peer.settings("unix");
  s.password = "secret";
  auto conn = Connection::connect(bg(), s);
  ASSERT_TRUE(conn) << conn.error().text();
}

// Full authentication over TCP to another machine without a verified
// certificate: the password is sealed with the server's RSA key, taken from
// the key file or, only when allowed, asked of the server; with neither the
// client refuses and sends nothing more. Over loopback it goes in clear.
TEST(Login, CachingSha2FullAuthOverTcpRoutes) {
  TestRsaKey key;
  ASSERT_TRUE(key.valid());
  const std::string pem = key.publicPem();
  std::string dir = (std::filesystem::temp_directory_path() / "vt-rsa-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs the string's writable buffer, and dir
  // holds the real directory name from here on. The key file path must therefore be built after
  // this call.
  ASSERT_NE(::mkdtemp(dir.data()), nullptr);
  const std::string keyFile = dir + "/server-key.pem";
  // The temporary stream is flushed and closed at the end of this statement, so the key is
  // complete on disk before a client opens it.
  std::ofstream(keyFile) << pem;
  // What the client is expected to do once full authentication is asked for. The script and the
  // checks after the connect both branch on it, so a new value needs handling in both places.
  enum class Expect { kAsksForKey, kSealsWithFile, kClear, kRefused };
  struct Case {
    std::string name;
    std::string address;
    std::string keyFile;
    bool getKey;
    Expect expect;
  } cases[] = {
      {"asks when allowed", "db.example:3306", "", true, Expect::kAsksForKey},
      {"key file first", "db.example:3306", keyFile, true, Expect::kSealsWithFile},
      {"neither", "10.1.2.3:3306", "", false, Expect::kRefused},
      {"loopback v4", "127.0.0.1:3306", "", false, Expect::kClear},
      {"loopback v6", "[::1]:3306", "", false, Expect::kClear},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A value no packet read produces here, so a script that never reached its read after the
    // request is told apart from a client that sent nothing.
    std::string afterRefusal = "unset";
    FakePeer peer([&](PeerIo& io) {
      uint8_t seq = 0;
      requireFullAuth(io, seq);
      // The wait is limited because a refusing client sends nothing at all. In that case the
      // missing packet becomes an empty string below, and no OK is written.
      auto next = io.readPacket(&seq, 1000);
      if (c.expect == Expect::kRefused) {
        afterRefusal = next.value_or("");
        return;
      }
      ASSERT_TRUE(next);
      if (c.expect == Expect::kClear) {
        EXPECT_EQ(*next, std::string("secret") + '\0');
      } else {
        // With a key file this first packet is already the sealed password. When the client asks
        // for the key, it is replaced below by the packet that follows the key.
        std::string sealed = *next;
        if (c.expect == Expect::kAsksForKey) {
          EXPECT_EQ(*next, "\x02") << "must ask for the public key, never send the password";
          // The key travels as further authentication data behind a 0x01 byte. On this route the
          // numbers run: request 2, question 3, key 4, sealed password 5, OK 6.
          io.writePacket("\x01" + pem, seq + 1);
          auto answer = io.readPacket(&seq);
          ASSERT_TRUE(answer);
          sealed = *answer;
        }
        // Sealing mixes the greeting's nonce into the password before the RSA step, so opening it
        // needs the same nonce. The zero byte at the end is sealed too.
        EXPECT_EQ(key.openSealedPassword(sealed, testNonce()), std::string("secret") + '\0');
      }
      // The number depends on the route taken: 4 after a clear password or one sealed from the
      // file, 6 after the key was asked for. Hence it is derived from the last packet read.
      io.writePacket(okPacket(), seq + 1);
    });
    ConnectionSettings s = peer.settings("tcp");
    // Replaces the address after the peer's settings were made. The login still has to reach the
    // fake peer, so the address serves here to choose how the password is sent, not where to
    // connect.
    s.address = c.address;
    s.password = "secret";
    s.serverPublicKey = c.keyFile;
    s.getServerPublicKey = c.getKey;
    auto conn = Connection::connect(bg(), s);
    if (c.expect == Expect::kRefused) {
      ASSERT_FALSE(conn);
      EXPECT_EQ(classifyConnectFailure(conn.error()), ConnectFailure::kAuthentication);
      // The message has to name the option that would let the login through, since a user has no
      // other hint about how to go on.
      EXPECT_NE(conn.error().text().find("--get-server-public-key"), std::string::npos)
          << conn.error().text();
      conn = base::Error("closed");  // drops the connection, so the peer reads its end
      // afterRefusal is written by the script, so the peer must be finished before it is compared.
      peer.join();
      EXPECT_EQ(afterRefusal, "");
    } else {
      EXPECT_TRUE(conn) << conn.error().text();
    }
  }
  std::filesystem::remove_all(dir);
}

// Which transports keep the password private.
TEST(Login, PrivateTransports) {
  struct Case {
    std::string network, address;
    bool verifiedTls, isPrivate;
  } cases[] = {
      {"unix", "/run/sql.sock", false, true},   {"tcp", "localhost:3306", false, true},
      {"tcp", "127.9.9.9:3306", false, true},   {"tcp", "[::1]:3306", false, true},
      {"tcp", "128.0.0.1:3306", false, false},  {"tcp", "[::2]:3306", false, false},
      {"tcp", "db.example:3306", false, false}, {"tcp", "db.example:3306", true, true},
  };
  for (const Case& c : cases) {
    ConnectionSettings s;
    s.network = c.network;
    s.address = c.address;
    EXPECT_EQ(privateTransport(s, c.verifiedTls), c.isPrivate) << c.address;
  }
}

TEST(Login, AuthSwitchToNativePassword) {
  // Differs from the nonce in the greeting, so an answer computed from the first nonce would fail
  // the comparison below.
  std::string nonce2(20, 'z');
  FakePeer peer([&](PeerIo& io) {
    io.writePacket(greeting("caching_sha2_password", testNonce()), 0);
    ASSERT_TRUE(io.readPacket());
    // A switch request is 0xfe, the plugin name up to a zero byte, then the new nonce. The zero
    // byte after the nonce is a terminator and must not enter the scramble.
    io.writePacket(
        "\xfe"
        "mysql_native_password" +
            std::string(1, '\0') + nonce2 + '\0',
        2);
    uint8_t seq = 0;
    auto answer = io.readPacket(&seq);
    ASSERT_TRUE(answer);
    EXPECT_EQ(seq, 3);
    // The answer to a switch is the bare scramble as the whole payload, without the length prefix
    // it has inside the handshake response.
    EXPECT_EQ(*answer, nativePasswordScramble("secret", nonce2));
    io.writePacket(okPacket(), 4);
  });
  ConnectionSettings s = peer.settings();
  s.password = "secret";
  auto conn = Connection::connect(bg(), s);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->authPlugin(), "mysql_native_password");
}

TEST(Login, RefusalsAndUnsupportedMethods) {
  // Each script plays one way for a login to fail. An ERR packet from the server gives a kServer
  // error with its code and state in the text; a refusal decided by the client itself is kPlain,
  // and a closed stream is kEndOfStream.
  struct Case {
    std::string name;
    std::function<void(PeerIo&)> script;
    bool allowNative;
    ErrorKind kind;
    std::string text;
  } cases[] = {
      {"wrong password",
       [](PeerIo& io) {
         io.writePacket(greeting("mysql_native_password", testNonce()), 0);
         (void)io.readPacket();
         io.writePacket(errPacket(1045, "28000", "Access denied for user 'root'@'localhost'"), 2);
       },
       true, ErrorKind::kServer, "Error 1045 (28000): Access denied for user 'root'@'localhost'"},
      {"switch to native refused",
       [](PeerIo& io) {
         io.writePacket(greeting("caching_sha2_password", testNonce()), 0);
         (void)io.readPacket();
         io.writePacket(
             "\xfe"
             "mysql_native_password" +
                 std::string(1, '\0') + testNonce(),
             2);
         (void)io.readPacket(nullptr, 500);
       },
       false, ErrorKind::kPlain,
       "this user requires mysql native password authentication, which the connection "
       "settings do not allow"},
      {"unknown plugin",
       [](PeerIo& io) {
         io.writePacket(greeting("mysql_native_password", testNonce()), 0);
         (void)io.readPacket();
         // The marker and the name are separate literals because a hex escape takes in every hex
         // digit that follows: written together, the d of "dialog" would become part of the
         // escape.
         io.writePacket(
             "\xfe"
             "dialog" +
                 std::string(1, '\0') + "Password: ",
             2);
         (void)io.readPacket(nullptr, 500);
       },
       true, ErrorKind::kPlain, "this authentication plugin is not supported: dialog"},
      {"peer hangs up",
       [](PeerIo& io) {
         io.writePacket(greeting("mysql_native_password", testNonce()), 0);
         (void)io.readPacket();
         // The stream ends on a packet boundary, with no part of a packet received, which is why a
         // plain end of stream is expected here.
         io.close();
       },
       true, ErrorKind::kEndOfStream, "EOF"},
  };
  for (Case& c : cases) {
    FakePeer peer(c.script);
    ConnectionSettings s = peer.settings();
    s.password = "secret";
    s.allowNativePasswords = c.allowNative;
    auto conn = Connection::connect(bg(), s);
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(conn.error().kind(), c.kind) << c.name;
    EXPECT_EQ(conn.error().text(), c.text) << c.name;
  }
}

TEST(Login, DialTimeoutBoundsTheDial) {
  ConnectionSettings s;
  s.dialTimeout = std::chrono::milliseconds(100);
  // Stands in for the network, so no peer is needed. The function must be handed a context that
  // already carries the dial timeout: the background context passed to connect has no deadline of
  // its own.
  s.dial = [](const base::Context& ctx, const std::string&,
              const std::string&) -> base::Result<std::unique_ptr<Stream>> {
    // A dial that never completes by itself.
    VT_TRY(ctx.sleep(std::chrono::seconds(30)));
    // Reached only if the 30 second sleep runs to its end. With the timeout in force the sleep
    // fails after about 100 ms and that error is returned instead.
    return base::errorf("dial outlived its timeout");
  };
  auto conn = Connection::connect(bg(), s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().has(ErrorKind::kDeadlineExceeded)) << conn.error().text();
}

// Connects through a peer that runs acceptLogin first.
std::unique_ptr<Connection> loggedIn(const ConnectionSettings& s) {
  // A failed login is recorded and gives a null pointer, as a fatal assertion cannot be used in a
  // function returning a value. Callers therefore assert on the pointer before they use it.
  auto conn = Connection::connect(bg(), s);
  EXPECT_TRUE(conn) << conn.error().text();
  return conn ? std::move(*conn) : nullptr;
}

TEST(Query, ResultSetColumnsRowsAndNulls) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    // Starts at a number the client should not send, so that the check for 0 proves the read has
    // set it. Each command starts its own sequence at 0.
    uint8_t seq = 9;
    auto q = io.readPacket(&seq);
    ASSERT_TRUE(q);
    EXPECT_EQ(seq, 0);
    // The leading 0x03 is the query command; the statement follows it without a terminator.
    EXPECT_EQ(*q, "\x03SELECT a, b FROM t");
    // The reply continues the command's sequence: column count 1, definitions 2 and 3, EOF 4, rows
    // 5 to 7 and the last EOF 8.
    uint8_t s = 1;
    for (const std::string& p : {columnCount(2), columnDef("a", 0x03), columnDef("b"), eofPacket(),
                                 textRow({"1", std::nullopt}), textRow({"", "x y"}),
                                 textRow({"3", "skip me"}), eofPacket(0x0022, 1)})
      io.writePacket(p, s++);
    auto ping = io.readPacket(&seq);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, "\x0e");
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  auto rows = conn->query(bg(), "SELECT a, b FROM t");
  ASSERT_TRUE(rows) << rows.error().text();
  ASSERT_EQ((*rows)->columns().size(), 2u);
  EXPECT_EQ((*rows)->columns()[0].name, "a");
  EXPECT_EQ((*rows)->columns()[0].type, 0x03);
  EXPECT_EQ((*rows)->columns()[1].schema, "test");
  EXPECT_EQ((*rows)->columns()[1].charset, 45);
  EXPECT_EQ((*rows)->columns()[1].length, 80u);
  Row row;
  // The fallback is the opposite of the expected value, so an error fails the check as surely as a
  // wrong answer does. The same is done with true where false is expected.
  ASSERT_EQ((*rows)->next(bg(), &row).value_or(false), true);
  EXPECT_EQ(row, (Row{"1", std::nullopt}));
  ASSERT_EQ((*rows)->next(bg(), &row).value_or(false), true);
  EXPECT_EQ(row, (Row{"", "x y"}));
  // A row consumed without decoding leaves the destination alone.
  ASSERT_EQ((*rows)->next(bg(), nullptr).value_or(false), true);
  EXPECT_EQ(row, (Row{"", "x y"}));
  auto end = (*rows)->next(bg(), &row);
  // The end of the rows is a successful result holding false, not an error, so both layers are
  // checked.
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end);
  // Warnings and status come from the EOF packet that ends the rows, so they are known only after
  // the last next. The same status also becomes the connection's own.
  EXPECT_EQ((*rows)->warnings(), 1);
  EXPECT_EQ((*rows)->statusFlags(), 0x0022);
  EXPECT_EQ(conn->statusFlags(), 0x0022);
  EXPECT_EQ((*rows)->nextResultSet(bg()).value_or(true), false);
  ASSERT_TRUE((*rows)->close(bg()));
  // The peer expects the ping as its very next packet with sequence 0, which shows that the result
  // was read to its end and nothing else was sent.
  ASSERT_TRUE(conn->ping(bg()));
}

// A row must hold exactly one field per column; anything else cannot be
// told apart from a reply out of step with the protocol.
TEST(Query, RowsWithTooFewOrTooManyFieldsAreProtocolFaults) {
  // Two columns are announced, so one row falls a field short and the other has one left over
  // after the last column is filled.
  for (const Row& bad : {Row{"1"}, Row{"1", "2", "3"}}) {
    SCOPED_TRACE(bad.size());
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      uint8_t s = 1;
      // The script stops at the bad row without a closing EOF: the client is expected to give up
      // there and cut itself off from further use.
      for (const std::string& p :
           {columnCount(2), columnDef("a"), columnDef("b"), eofPacket(), textRow(bad)})
        io.writePacket(p, s++);
    });
    auto conn = loggedIn(peer.settings());
    ASSERT_TRUE(conn);
    auto rows = conn->query(bg(), "SELECT a, b");
    ASSERT_TRUE(rows) << rows.error().text();
    Row row;
    auto next = (*rows)->next(bg(), &row);
    ASSERT_FALSE(next);
    EXPECT_EQ(next.error().kind(), ErrorKind::kBadConnection);
    EXPECT_EQ(next.error().text(), "malformed text row");
    EXPECT_FALSE(conn->usable());
  }
}

TEST(Query, MultipleResultsAndLateError) {
  // 0x0008 says that another result follows and 0x0002 is autocommit. The first bit is what lets
  // the client move past the OK packet and past the first EOF.
  constexpr uint16_t kMore = 0x000A;
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    // The same reply is served twice, first to be walked result by result and then to be drained
    // by exec. The ping after the loop finds both sides still in step.
    for (int round = 0; round < 2; ++round) {
      ASSERT_TRUE(io.readPacket());
      uint8_t s = 1;
      // The results of one command share one sequence: OK 1, column count 2, definition 3, EOF 4,
      // row 5, EOF 6, ERR 7. It does not start again between results.
      for (const std::string& p :
           {okPacket(3, kMore), columnCount(1), columnDef("x"), eofPacket(), textRow({"7"}),
            eofPacket(kMore), errPacket(1146, "42S02", "Table 'test.nope' doesn't exist")})
        io.writePacket(p, s++);
    }
    ASSERT_TRUE(io.readPacket());
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  auto rows = conn->query(bg(), "UPDATE t SET x=1; SELECT x FROM t; SELECT * FROM nope");
  ASSERT_TRUE(rows) << rows.error().text();
  // A statement without rows still counts as a result: no columns, an affected row count, and a
  // next that reports the end at once.
  EXPECT_TRUE((*rows)->columns().empty());
  EXPECT_EQ((*rows)->affectedRows(), 3u);
  EXPECT_EQ((*rows)->next(bg(), nullptr).value_or(true), false);
  ASSERT_EQ((*rows)->nextResultSet(bg()).value_or(false), true);
  ASSERT_EQ((*rows)->columns().size(), 1u);
  Row row;
  ASSERT_EQ((*rows)->next(bg(), &row).value_or(false), true);
  EXPECT_EQ(row, Row{"7"});
  // Only the row "7" was read, not the end of its result. Moving on has to read past the EOF first
  // and then meets the error that stands in place of the third result.
  auto third = (*rows)->nextResultSet(bg());
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().text(), "Error 1146 (42S02): Table 'test.nope' doesn't exist");
  // Gives up the rows before the next command on this thread, since open rows make other commands
  // wait.
  rows->reset();
  // exec drains the same reply and reports the error; the connection stays usable.
  auto st = conn->exec(bg(), "again");
  ASSERT_FALSE(st);
  // asServerError yields null for an error that did not come from an ERR packet, so it is checked
  // before the code is read.
  ASSERT_NE(asServerError(st.error()), nullptr);
  EXPECT_EQ(asServerError(st.error())->code, 1146);
  EXPECT_TRUE(conn->usable());
  EXPECT_TRUE(conn->ping(bg()));
}

TEST(Query, LocalInfileRequestIsRefused) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    // A reply starting with 0xfb asks the client to send the named file. The server can name any
    // path it likes, whatever the statement said.
    io.writePacket("\xfb/etc/passwd", 1);
    uint8_t seq = 0;
    auto answer = io.readPacket(&seq);
    ASSERT_TRUE(answer);
    // An empty packet is how a file transfer ends, so sending it alone answers the request with no
    // content. Staying silent would leave the server waiting and the two sides out of step.
    EXPECT_EQ(*answer, "") << "no file content may be sent";
    EXPECT_EQ(seq, 2);
    io.writePacket(errPacket(1148, "42000", "The used command is not allowed"), 3);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  auto st = conn->exec(bg(), "LOAD DATA LOCAL INFILE '/etc/passwd' INTO TABLE t");
  ASSERT_FALSE(st);
  ASSERT_NE(asServerError(st.error()), nullptr);
  EXPECT_EQ(asServerError(st.error())->code, 1148);
  EXPECT_TRUE(conn->usable());
}

TEST(Query, ErrPacketKeepsConnectionUsable) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    io.writePacket(errPacket(1064, "42000", "You have an error in your SQL syntax"), 1);
    // The next command arriving after the ERR packet shows that an error reply ends the exchange
    // completely and nothing has to be drained.
    ASSERT_TRUE(io.readPacket());
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  auto rows = conn->query(bg(), "SELEC 1");
  ASSERT_FALSE(rows);
  EXPECT_EQ(rows.error().kind(), ErrorKind::kServer);
  EXPECT_EQ(rows.error().text(), "Error 1064 (42000): You have an error in your SQL syntax");
  EXPECT_TRUE(conn->usable());
  EXPECT_TRUE(conn->ping(bg()));
}

TEST(Packets, SplitAtMaximumPayloadOnWriteAndRead) {
  const size_t max = kMaxPhysicalPayload;
  std::string big(max + 100, 'v');
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    // The command byte counts towards the payload: max - 1 characters make exactly max, and max +
    // 9 make max + 10. The parts are then {max, 0} and {max, 10}.
    for (size_t total : {max, max + 10}) {
      std::vector<size_t> parts;
      auto q = io.readLogical(&parts);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->size(), total);
      // A payload of exactly the maximum is ended by an empty packet.
      EXPECT_EQ(parts, (std::vector<size_t>{max, total - max}));
      // The parts used the numbers 0 and 1, so the reply has to be 2, which is the number of
      // parts.
      io.writePacket(okPacket(), static_cast<uint8_t>(parts.size()));
    }
    ASSERT_TRUE(io.readPacket());
    uint8_t s = 1;
    for (const std::string& p : {columnCount(1), columnDef("v"), eofPacket()})
      io.writePacket(p, s++);
    io.writePacket(textRow({big}), s);  // two physical packets
    // The row alone took two sequence numbers. After the three packets before it s is 4, the row
    // uses 4 and 5, and the EOF has to be 6.
    s += 2;
    io.writePacket(eofPacket(), s);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->exec(bg(), std::string(max - 1, 'q')));
  ASSERT_TRUE(conn->exec(bg(), std::string(max + 9, 'q')));
  auto rows = conn->query(bg(), "SELECT v");
  ASSERT_TRUE(rows) << rows.error().text();
  Row row;
  auto got = (*rows)->next(bg(), &row);
  ASSERT_TRUE(got) << got.error().text();
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], big);
  ASSERT_TRUE((*rows)->close(bg()));
}

TEST(Packets, LargestPacketBoundsReadsAndWrites) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());  // the ping after the refused write
    io.writePacket(okPacket(), 1);
    ASSERT_TRUE(io.readPacket());
    uint8_t s = 1;
    for (const std::string& p : {columnCount(1), columnDef("v"), eofPacket()})
      io.writePacket(p, s++);
    io.writePacket(textRow({std::string(2000, 'x')}), s);
  });
  ConnectionSettings settings = peer.settings();
  settings.maxPacket = 1000;
  auto conn = loggedIn(settings);
  ASSERT_TRUE(conn);
  // Too large to send: refused before anything is written, connection intact.
  auto refused = conn->exec(bg(), std::string(1000, 'q'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "packet of 1001 bytes is larger than the largest allowed size of 1000 bytes");
  ASSERT_TRUE(conn->ping(bg()));
  // Too large to accept: the reply is abandoned and the connection is unusable.
  auto rows = conn->query(bg(), "SELECT v");
  // The query itself succeeds because the column packets are small. The limit is met at the row of
  // over 2000 bytes, and it holds even when the row is skipped without decoding.
  ASSERT_TRUE(rows) << rows.error().text();
  auto got = (*rows)->next(bg(), nullptr);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::kBadConnection);
  EXPECT_FALSE(conn->usable());
  auto after = conn->ping(bg());
  ASSERT_FALSE(after);
  // The first failure names its cause; each later use reports only that the connection is invalid.
  EXPECT_EQ(after.error().kind(), ErrorKind::kInvalidConnection);
}

TEST(Failures, StreamEndsAndProtocolFaultsAreTold) {
  // The raw bytes start with a packet header: three length bytes, low byte first, then the
  // sequence number. 07 00 00 01 announces 7 bytes as packet 1, so two bytes after it end inside
  // the payload. The string lengths are given because the data contains zero bytes.
  struct Case {
    std::string name;
    std::string reply;  // raw bytes the peer sends to a ping before closing
    ErrorKind kind;
  } cases[] = {
      {"closed between packets", "", ErrorKind::kEndOfStream},
      {"closed inside a header", std::string("\x07\x00", 2), ErrorKind::kUnexpectedEndOfStream},
      {"closed inside a payload", std::string("\x07\x00\x00\x01\x00\x00", 6),
       ErrorKind::kUnexpectedEndOfStream},
      {"sequence out of order", std::string("\x07\x00\x00\x05", 4) + okPacket(),
       ErrorKind::kBadConnection},
      {"not an OK packet", std::string("\x01\x00\x00\x01\x42", 5), ErrorKind::kBadConnection},
      // Protocol 4.1 OK packets always carry status flags and warnings.
      {"OK packet without status and warnings",
       std::string("\x05\x00\x00\x01\x00\x00\x00\x02\x00", 9), ErrorKind::kBadConnection},
  };
  for (const Case& c : cases) {
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      // Written without framing, since the script needs broken headers and cut-off payloads that
      // writePacket would not produce.
      io.writeRaw(c.reply);
      io.close();
    });
    auto conn = loggedIn(peer.settings());
    ASSERT_TRUE(conn);
    auto st = conn->ping(bg());
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().kind(), c.kind) << c.name << ": " << st.error().text();
    EXPECT_FALSE(conn->usable()) << c.name;
    // Whatever the first failure was, the next command must be turned away with the same kind. The
    // peer has closed by then, so no reply could come.
    auto again = conn->query(bg(), "SELECT 1");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::kInvalidConnection) << c.name;
  }
}

// The reply record tells a read that failed in the stream (a lost
// connection) from a peer that broke the protocol.
TEST(Failures, ReplyRecordNotesFailedReadsOnly) {
  // The first two replies end before a whole packet has arrived. The last two arrive in full but
  // are wrong: one carries number 5 where 1 is due, the other is a lone 0x00 byte, too short for
  // an OK packet.
  struct Case {
    std::string name;
    std::string reply;  // raw bytes the peer sends to the query before closing
    bool readFailed;
  } cases[] = {
      {"closed before the reply", "", true},
      {"closed inside a payload", std::string("\x07\x00\x00\x01\x00\x00", 6), true},
      {"sequence out of order", std::string("\x07\x00\x00\x05", 4) + okPacket(), false},
      {"malformed result header", std::string("\x01\x00\x00\x01\x00", 5), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      io.writeRaw(c.reply);
      io.close();
    });
    auto conn = loggedIn(peer.settings());
    ASSERT_TRUE(conn);
    // The query gets a pointer to this record through its options, so the record must outlive the
    // call. It is how the reason stays readable although the query returned no rows object.
    ReplyRecord record;
    QueryOptions options;
    options.record = &record;
    auto rows = conn->query(bg(), "SELECT 1", std::move(options));
    ASSERT_FALSE(rows);
    EXPECT_EQ(record.readFailed, c.readFailed) << rows.error().text();
  }
}

// The hook runs once the query is written, before any of the reply is read:
// the peer answers only after it ran.
TEST(Query, OnSentRunsOnceTheRequestIsWritten) {
  // Atomic because the hook counts on the client's side while the script polls it on the peer's.
  std::atomic<int> sent{0};
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    // Waits at most 500 times 10 ms, about 5 seconds. If the hook never ran, the peer would answer
    // in the end and the count below would fail, instead of both sides waiting for each other.
    for (int i = 0; i < 500 && sent == 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  QueryOptions options;
  options.onSent = [&] { ++sent; };
  EXPECT_TRUE(conn->exec(bg(), "DO 1", std::move(options)));
  EXPECT_EQ(sent, 1);
  peer.join();
}

TEST(Failures, CancellationAndDeadlineEndABlockedRead) {
  // Both ways of ending a wait have to leave the connection in the same state; only the kind of
  // error differs.
  for (bool useDeadline : {false, true}) {
    FakePeer peer([](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      (void)io.readPacket(nullptr, 10000);  // never answers; waits for the hang-up
    });
    auto conn = loggedIn(peer.settings());
    ASSERT_TRUE(conn);
    base::Context ctx =
        useDeadline ? bg().withTimeout(std::chrono::milliseconds(100)) : bg().withCancel();
    std::thread canceller;
    // The deadline acts by itself, while a cancel needs a second thread as this one is blocked in
    // the query. The context is captured by copy, and cancelling the copy has to reach the query.
    if (!useDeadline)
      canceller = std::thread([ctx] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ctx.cancel();
      });
    auto rows = conn->query(ctx, "SELECT SLEEP(10)");
    // Joined before the fatal assertions: leaving the test with a joinable thread would terminate
    // the program.
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(rows);
    EXPECT_TRUE(rows.error().has(useDeadline ? ErrorKind::kDeadlineExceeded : ErrorKind::kCanceled))
        << rows.error().text();
    // The reply may still arrive after the wait was given up, and a later command would take it
    // for its own. The connection is therefore given up as well.
    EXPECT_FALSE(conn->usable());
    auto again = conn->ping(bg());
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), ErrorKind::kInvalidConnection);
    ASSERT_TRUE(conn->close());
  }
}

TEST(Lifecycle, CloseSendsQuitAndLaterUseIsClosedConnection) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    uint8_t seq = 9;
    auto quit = io.readPacket(&seq);
    ASSERT_TRUE(quit);
    // 0x01 is the quit command. The server sends no reply to it, so the script ends here and close
    // must not wait for one.
    EXPECT_EQ(*quit, "\x01");
    EXPECT_EQ(seq, 0);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  ASSERT_TRUE(conn->close());
  // Closing again succeeds without any effect the peer would have to answer.
  ASSERT_TRUE(conn->close());
  EXPECT_FALSE(conn->usable());
  // All three commands run while the list is built, before the first check. A connection closed by
  // its user is told as kClosedConnection, unlike the kInvalidConnection that follows a fault.
  for (auto st : {conn->ping(bg()), conn->exec(bg(), "SELECT 1"), conn->resetConnection(bg())}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::kClosedConnection);
  }
}

TEST(Lifecycle, UndrainedRowsLeaveConnectionUnusable) {
  FakePeer peer([](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    uint8_t s = 1;
    for (const std::string& p : {columnCount(1), columnDef("v"), eofPacket(), textRow({"1"})})
      io.writePacket(p, s++);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  {
    // The rows are dropped at the end of this block with one row unread and no EOF sent. Their
    // destruction has to return all the same, at the price of the connection.
    auto rows = conn->query(bg(), "SELECT v");
    ASSERT_TRUE(rows);
  }
  auto st = conn->ping(bg());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::kInvalidConnection);
}

TEST(Concurrency, PingWaitsForOpenRows) {
  std::atomic<bool> pingSeenEarly{false};
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    uint8_t s = 1;
    for (const std::string& p : {columnCount(1), columnDef("v"), eofPacket()})
      io.writePacket(p, s++);
    // While the rows are open nothing else may reach the wire.
    if (io.readPacket(nullptr, 300)) pingSeenEarly = true;
    // The silence must have lasted through the whole wait before the result is completed: row 4
    // and EOF 5 continue the numbers of the column packets.
    io.writePacket(textRow({"1"}), s++);
    io.writePacket(eofPacket(), s++);
    auto ping = io.readPacket();
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, "\x0e");
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  auto rows = conn->query(bg(), "SELECT v");
  ASSERT_TRUE(rows);
  // Starts as an error, so a ping that did not run cannot pass for a successful one.
  base::Status pinged = base::errorf("not run");
  std::thread pinger([&] { pinged = conn->ping(bg()); });
  // Longer than the 300 ms in which the peer listens, so the waiting ping has a real chance to
  // appear too early before the rows are closed.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  // The rows may be finished on another thread than the one that opened them.
  std::thread closer([&] { EXPECT_TRUE((*rows)->close(bg())); });
  // The ping can go ahead only once the rows are closed. After both joins its status may be read,
  // and the peer has settled its flag, since it sets that before it answers the ping.
  closer.join();
  pinger.join();
  EXPECT_FALSE(pingSeenEarly);
  EXPECT_TRUE(pinged) << pinged.error().text();
}

// A cut from another thread ends a query blocked on the server's reply; the
// connection is unusable after it and its close sends no goodbye.
TEST(Concurrency, ShutdownFromAnotherThreadEndsABlockedQuery) {
  std::atomic<bool> quitSeen{false};
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    ASSERT_TRUE(io.readPacket());
    // Never answers; anything more that arrives would be a COM_QUIT.
    if (io.readPacket(nullptr, 2000)) quitSeen = true;
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  // The delay lets the query be sent and block on the reply first. shutdown must therefore work
  // while another thread is inside a call on the same connection.
  std::thread cutter([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    conn->shutdown();
  });
  ReplyRecord record;
  QueryOptions options;
  options.record = &record;
  auto rows = conn->query(bg(), "SELECT SLEEP(10)", std::move(options));
  cutter.join();
  ASSERT_FALSE(rows);
  // A cut made on this side is still told as a network failure, not as a cancellation, because no
  // context was cancelled.
  EXPECT_EQ(rows.error().kind(), ErrorKind::kNetwork) << rows.error().text();
  EXPECT_TRUE(record.readFailed);  // as a lost connection
  EXPECT_FALSE(conn->usable());
  conn->shutdown();  // again: harmless
  auto again = conn->ping(bg());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::kInvalidConnection);
  EXPECT_TRUE(conn->close());
  // The peer may still be in its last read. Joining lets it settle quitSeen before the flag is
  // checked.
  peer.join();
  EXPECT_FALSE(quitSeen);
}

TEST(Commands, ResetAndChangeUserWithAuthSwitch) {
  // Used for the switch request, so the scramble has to come from this challenge and not from the
  // nonce of the login.
  const std::string challenge(20, 'n');
  FakePeer peer([&](PeerIo& io) {
    acceptLogin(io);
    uint8_t seq = 9;
    auto reset = io.readPacket(&seq);
    ASSERT_TRUE(reset);
    EXPECT_EQ(*reset, "\x1f");
    EXPECT_EQ(seq, 0);
    io.writePacket(okPacket(), 1);

    auto change = io.readPacket(&seq);
    ASSERT_TRUE(change);
    EXPECT_EQ(seq, 0);
    // After 0x11 come the user with its zero byte, an empty scramble (length 0), the database with
    // its zero byte, and the collation low byte first: 33 is 21 00. That makes 1 + 4 + 1 + 3 + 2 =
    // 11 bytes. The literal is split because the b of "bob" is a hex digit.
    EXPECT_TRUE(
        change->starts_with(std::string("\x11"
                                        "bob\0\0db\0\x21\x00",
                                        11)))
        << *change;
    // The length 23 is the marker, the 21 characters of the name and its zero byte; the challenge
    // and its terminator are added to that.
    io.writePacket(std::string("\xfemysql_native_password\0", 23) + challenge + '\0', 1);
    auto answer = io.readPacket(&seq);
    ASSERT_TRUE(answer);
    EXPECT_EQ(seq, 2);
    EXPECT_EQ(*answer, nativePasswordScramble("pw", challenge));
    io.writePacket(errPacket(1045, "28000", "Access denied"), 3);

    // The refusal left the connection in step: a ping follows.
    ASSERT_TRUE(io.readPacket());
    io.writePacket(okPacket(), 1);
  });
  auto conn = loggedIn(peer.settings());
  ASSERT_TRUE(conn);
  base::Status reset = conn->resetConnection(bg());
  ASSERT_TRUE(reset) << reset.error().text();
  base::Status refused = conn->changeUser(
      bg(), UserChange{.user = "bob", .password = "pw", .database = "db", .collation = 33});
  // A refused user change is an ordinary server error with code and state. The exchange ran to its
  // end, which is why the ping below still works.
  ASSERT_FALSE(refused);
  const ServerError* se = asServerError(refused.error());
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 1045);
  EXPECT_EQ(se->sqlState, "28000");
  EXPECT_TRUE(conn->ping(bg()));
}

// Replies that leave client and server out of step cut the connection; a
// complete reply that is neither OK nor ERR does not.
TEST(Commands, BrokenRepliesAreTold) {
  // Each reply answers a user change sent as packet 0, so 1 is the number due. The last field says
  // whether the connection must survive the reply.
  struct Case {
    std::string name;
    std::string reply;
    uint8_t seq;
    std::string want;
    bool usable;
  };
  const std::vector<Case> cases = {
      {"out of sequence", okPacket(), 2, "invalid MySQL command reply", false},
      {"empty", "", 1, "invalid MySQL command reply", false},
      {"other plugin's challenge",
       std::string("\xfe"
                   "caching_sha2_password\0",
                   22) +
           std::string(20, 'n'),
       1, "unsupported change_user authentication challenge", false},
      {"neither OK nor ERR", std::string("\x01\x03", 2), 1, "unexpected MySQL command reply", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakePeer peer([&](PeerIo& io) {
      acceptLogin(io);
      ASSERT_TRUE(io.readPacket());
      io.writePacket(c.reply, c.seq);
      io.readPacket(nullptr, 200);  // whatever follows, until the client stops
    });
    auto conn = loggedIn(peer.settings());
    ASSERT_TRUE(conn);
    base::Status st = conn->changeUser(bg(), UserChange{.user = "bob"});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.want);
    // The last reply is wrong in content but whole and in sequence, so the next command would
    // still find its own reply. The others give no such assurance.
    EXPECT_EQ(conn->usable(), c.usable);
  }
}

}  // namespace
}  // namespace vantrel::mysql
