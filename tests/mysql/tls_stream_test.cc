// The TLS upgrade against a scripted peer that answers TLS with a real
// OpenSSL server side: what travels inside TLS and what never leaves it,
// refusals before anything secret is sent, and cancellation of TLS reads.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/unique_fd.h"
#include "fake_peer_util.h"
#include "mysql/auth.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"
#include "mysql/tls_stream.h"
#include "mysql/wire.h"
#include "tls_fixture_util.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;
using namespace testing;

constexpr uint32_t kOffersTls = 0xFFFFFFFF & ~kClientDeprecateEof;

// Made once per test program; its directory goes at exit.
const TlsFixture& fixture() {
  static const std::unique_ptr<TlsFixture> f = [] {
    auto made = TlsFixture::create();
    if (!made) {
      ADD_FAILURE() << made.error().text();
      std::abort();
    }
    return std::move(*made);
  }();
  return *f;
}

// Settings that verify the peer's certificate fully: it names 127.0.0.1.
ConnectionSettings verifying(const FakePeer& peer) {
  ConnectionSettings s = peer.settings("tcp");
  s.sslMode = SslMode::kVerifyIdentity;
  s.sslCa = fixture().caPath();
  s.password = "secret";
  return s;
}

// caching_sha2_password asks for full authentication: the password goes
// out in clear, but only inside TLS, where the peer decrypts it. Anything
// the client sent in clear after the SSL request would break the TLS
// handshake or the records, so the exchange succeeding is the proof.
TEST(TlsLogin, CachingSha2FullAuthSendsThePasswordInsideTls) {
  FakePeer peer([](PeerIo& io) {
    io.writePacket(greeting("caching_sha2_password", testNonce(), kOffersTls), 0);
    uint8_t seq = 0;
    auto request = io.readPacket(&seq);
    ASSERT_TRUE(request);
    EXPECT_EQ(seq, 1);
    ASSERT_EQ(request->size(), 32u) << "the SSL request carries no credentials";
    EXPECT_TRUE(WireReader(*request).u32().value_or(0) & kClientSsl);
    TlsServerSide tls(fixture(), io.fd());
    ASSERT_TRUE(tls.accept()) << tls.error();
    auto response = tls.readPacket(&seq);
    ASSERT_TRUE(response);
    EXPECT_EQ(seq, 2);
    EXPECT_TRUE(WireReader(*response).u32().value_or(0) & kClientSsl);
    EXPECT_NE(response->find(cachingSha2Scramble("secret", testNonce())), std::string::npos);
    tls.writePacket(std::string("\x01\x04", 2), 3);
    auto password = tls.readPacket(&seq);
    ASSERT_TRUE(password);
    EXPECT_EQ(seq, 4);
    EXPECT_EQ(*password, std::string("secret") + '\0');
    tls.writePacket(okPacket(), 5);
    // Commands after the login travel inside TLS as well.
    auto ping = tls.readPacket(&seq);
    ASSERT_TRUE(ping);
    EXPECT_EQ(*ping, "\x0e");
    tls.writePacket(okPacket(), 1);
  });
  auto conn = Connection::connect(base::Context::background(), verifying(peer));
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ((*conn)->authPlugin(), "caching_sha2_password");
  EXPECT_FALSE((*conn)->tlsProtocol().empty());
  EXPECT_FALSE((*conn)->tlsCipher().empty());
  EXPECT_TRUE((*conn)->ping(base::Context::background()));
}

// A certificate that does not verify ends the connection in the TLS
// handshake: the handshake response, with the user and the scramble, is
// never sent.
TEST(TlsLogin, UntrustedPeerGetsNoCredentials) {
  std::string afterRefusal = "unset";
  FakePeer peer([&](PeerIo& io) {
    io.writePacket(greeting("caching_sha2_password", testNonce(), kOffersTls), 0);
    ASSERT_TRUE(io.readPacket());
    TlsServerSide tls(fixture(), io.fd());
    EXPECT_FALSE(tls.accept());
    afterRefusal = tls.readPacket().value_or("");
  });
  ConnectionSettings s = verifying(peer);
  s.sslCa = fixture().otherCaPath();
  auto conn = Connection::connect(base::Context::background(), s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(isTlsFailure(conn.error())) << conn.error().text();
  EXPECT_EQ(classifyConnectFailure(conn.error()), ConnectFailure::kTls);
  EXPECT_EQ(conn.error().text(),
            "tls handshake with tcp 127.0.0.1:3306: certificate verify failed: unable to get "
            "local issuer certificate");
  peer.join();
  EXPECT_EQ(afterRefusal, "");
}

// A peer that takes the SSL request and then says nothing: the TLS
// handshake ends with the caller's context.
TEST(TlsLogin, SilentPeerEndsWithTheContext) {
  FakePeer peer([](PeerIo& io) {
    io.writePacket(greeting("mysql_native_password", testNonce(), kOffersTls), 0);
    (void)io.readPacket();
    (void)io.readPacket(nullptr, 30000);  // waits for the client to give up
  });
  ConnectionSettings s = peer.settings("tcp");
  s.sslMode = SslMode::kRequired;
  auto ctx = base::Context::background().withTimeout(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  auto conn = Connection::connect(ctx, s);
  ASSERT_FALSE(conn);
  EXPECT_TRUE(conn.error().has(ErrorKind::kDeadlineExceeded)) << conn.error().text();
  EXPECT_EQ(classifyConnectFailure(conn.error()), ConnectFailure::kCanceled);
  // Well before the peer would give up, with room for a loaded machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
}

// A TLS stream over one end of a socket pair whose other end runs the
// fixture's server side until the client goes away.
struct TlsPair {
  TlsPair() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
    serverFd.reset(fds[1]);
    server = std::thread([this] {
      TlsServerSide side(fixture(), serverFd.get());
      if (!side.accept()) return;
      while (side.readPacket()) {
      }
    });
    ConnectionSettings s;
    s.sslCa = fixture().caPath();
    auto context = TlsContext::create(s);
    EXPECT_TRUE(context) << context.error().text();
    TlsPlan plan;
    plan.upgrade = plan.verifyChain = true;
    stream = std::make_unique<TlsStream>(
        *context, streamFromFd(base::UniqueFd(fds[0]), "unix", "pair"), plan, "unix", "pair");
  }
  ~TlsPair() {
    (void)stream->close();
    ::shutdown(serverFd.get(), SHUT_RDWR);
    server.join();
  }
  base::UniqueFd serverFd;
  std::thread server;
  std::unique_ptr<TlsStream> stream;
};

// Like a plain read, a TLS read blocked in the kernel ends promptly when
// its context is cancelled or its deadline passes, or when the stream is
// closed from another thread.
TEST(TlsStream, BlockedReadEndsWithTheContextOrClose) {
  enum class End { kCancel, kDeadline, kClose };
  for (End end : {End::kCancel, End::kDeadline, End::kClose}) {
    TlsPair pair;
    ASSERT_TRUE(pair.stream->handshake(base::Context::background()));
    auto ctx = end == End::kDeadline
                   ? base::Context::background().withTimeout(std::chrono::milliseconds(100))
                   : base::Context::background().withCancel();
    std::thread stopper([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (end == End::kClose) (void)pair.stream->close();
      if (end == End::kCancel) ctx.cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    char buf[16];
    auto r = pair.stream->read(ctx, buf, sizeof buf);
    stopper.join();
    ASSERT_FALSE(r);
    // Nothing else would end the read; the bound leaves room for a loaded
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
    switch (end) {
      case End::kCancel:
        EXPECT_EQ(r.error().kind(), ErrorKind::kCanceled) << r.error().text();
        break;
      case End::kDeadline:
        EXPECT_EQ(r.error().kind(), ErrorKind::kDeadlineExceeded) << r.error().text();
        break;
      case End::kClose:
        EXPECT_TRUE(r.error().has(ErrorKind::kNetwork)) << r.error().text();
        break;
    }
    // A read under an ended context fails at once, and after a close every
    // read and write does.
    auto again = pair.stream->read(ctx, buf, sizeof buf);
    EXPECT_FALSE(again);
    if (end == End::kClose) {
      EXPECT_FALSE(pair.stream->write(base::Context::background(), "x"));
      EXPECT_EQ(pair.stream->read(base::Context::background(), buf, 1).error().text(),
                "read unix pair: use of closed network connection");
    }
  }
}

}  // namespace
}  // namespace vantrel::mysql
