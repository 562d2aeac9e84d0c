// Authentication scrambles, greeting parsing and handshake-response layout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>

#include "base/version.h"
#include "fake_peer_util.h"
#include "mysql/auth.h"
#include "mysql/connect_attributes.h"
#include "mysql/handshake.h"
#include "mysql/server_error.h"
#include "mysql/wire.h"
#include "rsa_key_util.h"

namespace vantrel::mysql {
namespace {

using testing::testNonce;
using testing::TestRsaKey;

// Each byte is widened as unsigned char, so 0xb3 prints as "b3" and is never taken for a negative
// number; the zero padding keeps two digits per byte, so a 20-byte scramble gives 40 digits.
std::string hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02x}", c);
  return out;
}

TEST(Scramble, KnownVectors) {
  // Reference values computed independently with Python's hashlib.
  EXPECT_EQ(hex(nativePasswordScramble("secret", testNonce())),
            "b32bb3a583e1340c0a1108d58b1be49781ad8c2f");
  // This plugin's scramble is a SHA-256 value of 32 bytes, hence 64 digits, against the 20 SHA-1
  // bytes above.
  EXPECT_EQ(hex(cachingSha2Scramble("secret", testNonce())),
            "746ebe205d56a0707acb3e796e834e0dd7b1d61743b26bd5202c7a623230c7c9");
  // Only the first 20 nonce bytes count (servers may send a trailing byte).
  EXPECT_EQ(nativePasswordScramble("secret", testNonce() + "x"),
            nativePasswordScramble("secret", testNonce()));
  // An empty password gives an empty answer, not the hash of an empty string; that is how the
  // protocol says "no password".
  EXPECT_EQ(nativePasswordScramble("", testNonce()), "");
  EXPECT_EQ(cachingSha2Scramble("", testNonce()), "");
}

// The password holds a two-byte UTF-8 character, so the round trip also shows that bytes are
// sealed unchanged. The opened text ends in a NUL, which is therefore part of what gets encrypted,
// and opening needs the same nonce that sealing used.
TEST(Scramble, RsaEncryptionRoundTrips) {
  TestRsaKey key;
  ASSERT_TRUE(key.valid());
  auto sealed = rsaEncryptPassword("pässword", testNonce(), key.publicPem());
  ASSERT_TRUE(sealed) << sealed.error().text();
  EXPECT_EQ(key.openSealedPassword(*sealed, testNonce()), std::string("pässword") + '\0');

  // A key that does not parse must come back as an error value. Only the words "public key" are
  // checked, so the rest of the message may change.
  auto bad = rsaEncryptPassword("x", testNonce(), "not a key");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("public key"), std::string::npos) << bad.error().text();
}

TEST(Greeting, ParsesFields) {
  // The builder writes the nonce as 8 bytes near the front and 12 bytes after the reserved block,
  // and the capabilities as two separate 16-bit halves, so the parser has to join both again to
  // pass.
  auto g = parseGreeting(testing::greeting("caching_sha2_password", testNonce()));
  ASSERT_TRUE(g) << g.error().text();
  EXPECT_EQ(g->protocol, 10);
  EXPECT_EQ(g->serverVersion, "10.11.99-fake");
  EXPECT_EQ(g->connectionId, 42u);
  EXPECT_EQ(g->nonce, testNonce());
  EXPECT_EQ(g->authPlugin, "caching_sha2_password");
  EXPECT_EQ(g->status, 0x0002);
  // Both flags sit in the upper capability half. The builder's default mask leaves the first one
  // set and clears the second, so a parser that dropped or misplaced that half would fail here.
  EXPECT_TRUE(g->capabilities & kClientSessionTrack);
  EXPECT_FALSE(g->capabilities & kClientDeprecateEof);
}

// The first byte is the protocol version, so changing it to 9 is enough to make an unsupported
// greeting. The cut at 20 bytes ends one byte into the nonce (1 version, 14 server version with
// its NUL, 4 connection id, 1 nonce); the cut at 40 ends inside the ten reserved bytes. The last
// case is an ERR packet sent in place of a greeting: 0x10 0x04 is 1040 in little-endian order, and
// as it has no '#' state marker, the text shows no SQL state.
TEST(Greeting, RejectsBrokenInput) {
  std::string full = testing::greeting("mysql_native_password", testNonce());
  std::string v9 = full;
  v9[0] = 9;
  struct Case {
    std::string payload;
    base::ErrorKind kind;
    std::string text;
  } cases[] = {
      {"", base::ErrorKind::kBadConnection, "malformed server greeting: empty packet"},
      {v9, base::ErrorKind::kBadConnection, "unsupported protocol version 9"},
      {full.substr(0, 20), base::ErrorKind::kBadConnection,
       "malformed server greeting: truncated packet"},
      {full.substr(0, 40), base::ErrorKind::kBadConnection,
       "malformed server greeting: truncated packet"},
      {std::string("\xff\x10\x04Too many connections", 23), base::ErrorKind::kServer,
       "Error 1040: Too many connections"},
  };
  // The kind is compared as well as the text, because an ERR from the server must be told apart
  // from a greeting that could not be read.
  for (const Case& c : cases) {
    auto g = parseGreeting(c.payload);
    ASSERT_FALSE(g) << c.text;
    EXPECT_EQ(g.error().kind(), c.kind) << c.text;
    EXPECT_EQ(g.error().text(), c.text);
  }
}

TEST(HandshakeResponse, CapabilitiesAndLayout) {
  ConnectionSettings s;
  s.user = "alice";
  s.database = "test";
  s.multiStatements = true;
  // The server side offers every bit here, so whatever is absent from the result was left out by
  // the client's own choice.
  uint32_t caps = clientCapabilities(0xFFFFFFFF, s);
  for (uint32_t want :
       {kClientProtocol41, kClientSecureConnection, kClientPluginAuth,
        kClientPluginAuthLenencClientData, kClientConnectWithDb, kClientMultiStatements,
        kClientMultiResults, kClientPsMultiResults, kClientTransactions, kClientLongPassword,
        kClientLongFlag, kClientConnectAttrs})
    EXPECT_TRUE(caps & want) << std::hex << want;
  // Offered by the server but not requested with these settings. The SSL bit is added by the
  // caller, as the SSL request below does, and the local-files bit depends on the localInfile
  // setting, which is off here.
  for (uint32_t never : {kClientDeprecateEof, kClientSessionTrack, kClientSsl, kClientLocalFiles})
    EXPECT_FALSE(caps & never) << std::hex << never;

  // Without a database or multi statements those bits stay off, and bits the
  // server lacks are never requested.
  ConnectionSettings plain;
  // Two bits are held back by the plain settings and the third by the server's offer, so one call
  // covers both reasons for leaving a bit out.
  uint32_t fewer = clientCapabilities(0xFFFFFFFF & ~kClientPluginAuthLenencClientData, plain);
  EXPECT_FALSE(fewer &
               (kClientConnectWithDb | kClientMultiStatements | kClientPluginAuthLenencClientData));

  const std::string attributes = encodeConnectAttributes({{"_client_name", "vantrel"}});
  std::string resp = handshakeResponse(caps, s, "AUTH", "mysql_native_password", 0, attributes);
  // The reads must follow the wire order, since each one moves the reader on. The fixed part is 4
  // + 4 + 1 + 23 = 32 bytes; after it the user, database and plugin end in NUL, the auth answer
  // carries a length prefix, and the attributes take whatever is left.
  WireReader r(resp);
  EXPECT_EQ(r.u32(), caps);
  // The packet size limit the client announces, 64 MiB or 67108864 bytes.
  EXPECT_EQ(r.u32(), 64u << 20);
  EXPECT_EQ(r.u8(), 45);
  EXPECT_EQ(r.bytes(23), std::string(23, '\0'));
  EXPECT_EQ(r.nulString(), "alice");
  EXPECT_EQ(r.lenencString(), "AUTH");
  EXPECT_EQ(r.nulString(), "test");
  EXPECT_EQ(r.nulString(), "mysql_native_password");
  EXPECT_EQ(r.rest(), attributes);
  // The SSL request is the response's fixed first 32 bytes, sent alone.
  const std::string request = sslRequest(caps | kClientSsl, s);
  EXPECT_EQ(request.size(), 32u);
  // User, auth answer and plugin all lie past byte 32, so the different plugin name does not
  // affect the comparison.
  EXPECT_EQ(request, handshakeResponse(caps | kClientSsl, s, "AUTH", "x").substr(0, 32));
  EXPECT_EQ(WireReader(request).u32(), caps | kClientSsl);

  // The attributes a stock client sends, naming vantrel.
  ConnectAttributes ours = clientConnectAttributes();
  std::map<std::string, std::string> named(ours.begin(), ours.end());
  // The six names checked below make up the full set, so an added attribute fails here. A name
  // that is absent fails on its own line, because the map lookup then yields an empty string.
  EXPECT_EQ(ours.size(), 6u);
  EXPECT_EQ(named["_client_name"], "vantrel");
  EXPECT_EQ(named["program_name"], "vantrel");
  EXPECT_EQ(named["_client_version"], base::kVersion);
  EXPECT_EQ(named["_os"], "Linux");
  EXPECT_EQ(named["_pid"], std::to_string(::getpid()));
  EXPECT_FALSE(named["_platform"].empty());
  // Length-prefixed as a whole, each name and value length-prefixed.
  EXPECT_EQ(encodeConnectAttributes({{"a", "bc"}, {"", "d"}}), std::string("\x08\x01"
                                                                           "a\x02"
                                                                           "bc\x00\x01"
                                                                           "d",
                                                                           9));

  // MariaDB's extended capabilities: asked for only when offered and wanted;
  // they go into the last four reserved bytes, and CLIENT_MYSQL is left out.
  ConnectionSettings extended = s;
  extended.extendedMetadata = true;
  // 0x1D offers four bits, of which only the wanted one may come back. The next two lines take
  // away the offer and then the wish, and each alone gives 0.
  EXPECT_EQ(mariadbCapabilities(0x1D, extended), kMariadbClientExtendedMetadata);
  EXPECT_EQ(mariadbCapabilities(0x1D & ~kMariadbClientExtendedMetadata, extended), 0u);
  EXPECT_EQ(mariadbCapabilities(0x1D, s), 0u);
  uint32_t mariadbCaps = mariadbCapabilities(0x1D, extended);
  uint32_t asMariadb = clientCapabilities(0xFFFFFFFF, extended, mariadbCaps);
  EXPECT_EQ(asMariadb, caps & ~kClientMysql);
  const std::string asMariadbResp =
      handshakeResponse(asMariadb, extended, "AUTH", "mysql_native_password", mariadbCaps);
  WireReader e(asMariadbResp);
  EXPECT_EQ(e.u32(), asMariadb);
  // Skips the packet size limit and the collation byte, which were checked above. The 19 zero
  // bytes and the 4 capability bytes then fill the same 23 bytes as before, so the user name still
  // starts at byte 32.
  e.skip(4 + 1);
  EXPECT_EQ(e.bytes(19), std::string(19, '\0'));
  EXPECT_EQ(e.u32(), kMariadbClientExtendedMetadata);
  EXPECT_EQ(e.nulString(), "alice");
}

TEST(Wire, LenencRoundTripAndTruncation) {
  // The values sit on both sides of each change in encoded size: up to 250 takes 1 byte, 251 to
  // 0xFFFF takes 3, 0x10000 to 0xFFFFFF takes 4, and anything larger takes 9.
  for (uint64_t v : {uint64_t{0}, uint64_t{250}, uint64_t{251}, uint64_t{0xFFFF}, uint64_t{0x10000},
                     uint64_t{0xFFFFFF}, uint64_t{0x1000000}, uint64_t{0xFFFFFFFFFFFFFFFF}}) {
    std::string b;
    putLenenc(b, v);
    WireReader r(b);
    EXPECT_EQ(r.lenenc(), v);
    EXPECT_TRUE(r.empty());
    // Every strict prefix is truncated, and a failed read does not move.
    for (size_t cut = 0; cut < b.size(); ++cut) {
      WireReader t(std::string_view(b).substr(0, cut));
      EXPECT_FALSE(t.lenenc());
      EXPECT_EQ(t.remaining(), cut);
    }
  }
  // 0xfb marks NULL in a text row, so it must not be read as the length 251.
  WireReader nul(std::string_view("\xfb", 1));
  EXPECT_FALSE(nul.lenenc());
  // The prefix promises 5 bytes but 3 follow. The failed read also has to give back the prefix,
  // leaving all 4 bytes.
  WireReader shortString(
      std::string_view("\x05"
                       "abc",
                       4));
  EXPECT_FALSE(shortString.lenencString());
  EXPECT_EQ(shortString.remaining(), 4u);
}

TEST(ServerErrorValue, TextAndLookupThroughWrapping) {
  base::Error e = serverError(1064, "42000", "You have an error");
  EXPECT_EQ(e.text(), "Error 1064 (42000): You have an error");
  EXPECT_EQ(e.kind(), base::ErrorKind::kServer);
  // The error is passed twice, once as the wrapped cause and once as text for the message. The
  // lookup has to find the typed value through the cause, with its fields unchanged.
  base::Error wrapped = base::wrapf(e, "line 3: {}", e);
  const ServerError* se = asServerError(wrapped);
  ASSERT_NE(se, nullptr);
  EXPECT_EQ(se->code, 1064);
  EXPECT_EQ(se->sqlState, "42000");
  EXPECT_EQ(se->message, "You have an error");
  // An error that never came from a server gives null, so callers have to test the pointer before
  // using it.
  EXPECT_EQ(asServerError(base::errorf("plain")), nullptr);
}

}  // namespace
}  // namespace vantrel::mysql

namespace vantrel::mysql {
namespace {

// The old method: 8 scrambled bytes of 64..126 and a NUL, nothing for an
// empty password; a bare switch request asks for it with the first nonce.
TEST(OldPassword, ScrambleAndSwitch) {
  // Only the first 8 bytes matter to the old method; the 12 further bytes are there to show that
  // they are ignored.
  const std::string nonce = "abcdefgh" + std::string(12, 'x');
  EXPECT_EQ(oldPasswordScramble("", nonce), "");
  const std::string s = oldPasswordScramble("pw", nonce);
  ASSERT_EQ(s.size(), 9u);
  EXPECT_EQ(s.back(), '\0');
  EXPECT_EQ(s, oldPasswordScramble("p w", nonce.substr(0, 8))) << "blanks and bytes past 8 ignored";
  EXPECT_NE(s, oldPasswordScramble("pv", nonce));

  // A lone 0xfe names neither plugin nor nonce, so the parser falls back to the old method and the
  // nonce passed in.
  AuthSwitch bare = parseAuthSwitch("\xfe", nonce);
  EXPECT_EQ(bare.plugin, kOldPassword);
  EXPECT_EQ(bare.nonce, nonce);
  // The 29 bytes are 1 + 18 for the name + NUL + 8 for the nonce + NUL; the closing NUL must not
  // end up in the nonce.
  AuthSwitch named = parseAuthSwitch(std::string("\xfemysql_old_password\0nonce123\0", 29), nonce);
  EXPECT_EQ(named.plugin, kOldPassword);
  EXPECT_EQ(named.nonce, "nonce123");
  auto answer = scrambledAnswer(named.plugin, "pw", named.nonce);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, oldPasswordScramble("pw", "nonce123"));
  // A plugin with no scramble of its own gives no answer, which differs from the empty answer to
  // an empty password.
  EXPECT_FALSE(scrambledAnswer("dialog", "pw", "n"));
}

}  // namespace
}  // namespace vantrel::mysql
