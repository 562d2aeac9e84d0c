// TLS and connection attributes against real MariaDB servers started
// through the dovrix adapter: one with a certificate from a test authority,
// one that also requires secure transport, one without TLS.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <thread>

#include <unistd.h>

#include "base/version.h"
#include "mysql/connect_failure.h"
#include "mysql/connection.h"
#include "mysql/tls_context.h"
#include "server_util.h"
#include "tls_fixture_util.h"

namespace vantrel::mysql {
namespace {

using base::ErrorKind;
using testing::TestServer;
using testing::TlsFixture;
using Row = std::vector<std::optional<std::string>>;

// One server per test program (each test runs in a program of its own),
// started with the parameters the subclass names.
class ServerFixture : public ::testing::Test {
 protected:
  // Failures land in startError_ instead of a gtest assertion, and SetUp reports them for each
  // test. port_ is set last, so a non-null port_ means that certificates, server and port lookup
  // all succeeded.
  static void startServer(std::vector<std::string> parameters, bool withCertificate) {
    auto certs = TlsFixture::create();
    if (!certs) {
      startError_ = new std::string(certs.error().text());
      return;
    }
    // The statics hold raw pointers, so ownership leaves the smart pointer here and ends in
    // TearDownTestSuite.
    certs_ = std::move(*certs).release();
    // The fixture is made even when the server gets no certificate, because tcpSettings() reads
    // caPath() from it in every suite.
    if (withCertificate) {
      for (std::string& p : certs_->serverParameters()) parameters.push_back(std::move(p));
    }
    auto s = TestServer::start(std::move(parameters));
    if (!s) {
      startError_ = new std::string(s.error().text());
      return;
    }
    server_ = std::move(*s).release();
    auto port = server_->tcpPort();
    if (!port) {
      startError_ = new std::string(port.error().text());
      return;
    }
    port_ = new std::string(*port);
  }
  // Deleting null does nothing, so this also works after a start that stopped halfway. The server
  // goes before the fixture whose certificate files it was started with.
  static void TearDownTestSuite() {
    delete server_;
    delete certs_;
    delete port_;
    delete startError_;
    server_ = nullptr;
    certs_ = nullptr;
    port_ = nullptr;
    startError_ = nullptr;
  }
  // A fatal failure in SetUp keeps gtest from running the test body, so tests may dereference
  // server_, certs_ and port_ without checking them.
  void SetUp() override { ASSERT_NE(port_, nullptr) << (startError_ ? *startError_ : "no server"); }

  const TlsFixture& certs() const { return *certs_; }
  ConnectionSettings unixSettings() const { return server_->settings(); }
  // Root over TCP to 127.0.0.1, checking the server's certificate fully.
  ConnectionSettings tcpSettings() const {
    // Starts from the server's own settings, so the user and other login fields carry over and
    // only the route and the TLS fields change.
    ConnectionSettings s = server_->settings();
    s.network = "tcp";
    s.address = "127.0.0.1:" + *port_;
    s.sslMode = SslMode::kVerifyIdentity;
    s.sslCa = certs_->caPath();
    return s;
  }

  // A failed connect is recorded as a non-fatal failure and returns null, so callers must assert
  // the pointer before they use it. Tests that expect a refusal call Connection::connect directly,
  // since this helper would fail them.
  std::unique_ptr<Connection> connect(const ConnectionSettings& s) {
    auto c = Connection::connect(ctx_, s);
    EXPECT_TRUE(c) << c.error().text();
    return c ? std::move(*c) : nullptr;
  }
  // Every row of the first result of `sql`.
  std::vector<Row> rows(Connection& conn, std::string_view sql) {
    std::vector<Row> out;
    auto r = conn.query(ctx_, sql);
    EXPECT_TRUE(r) << r.error().text();
    if (!r) return out;
    // One Row is refilled by each next() call, and push_back keeps a copy of it.
    Row row;
    for (;;) {
      auto more = (*r)->next(ctx_, &row);
      EXPECT_TRUE(more) << more.error().text();
      // An error and the end of the rows both stop the loop; the EXPECT above has already recorded
      // the error. Rows read before an error are still returned.
      if (!more || !*more) break;
      out.push_back(row);
    }
    EXPECT_TRUE((*r)->close(ctx_));
    return out;
  }
  // The value of a status variable of this connection's session.
  std::string status(Connection& conn, std::string_view name) {
    auto got = rows(conn, fmt::format("SHOW SESSION STATUS LIKE '{}'", name));
    // LIKE matches the whole name, so "Ssl_cipher" does not also bring Ssl_cipher_list. Each row
    // is a name and a value; "?" marks any other shape, so a missing variable cannot pass for an
    // empty value.
    return got.size() == 1 && got[0].size() == 2 ? got[0][1].value_or("NULL") : "?";
  }

  // These live in the base class, so all suites derived from it share one set. That is why
  // TearDownTestSuite resets them to null.
  static TestServer* server_;
  static TlsFixture* certs_;
  static std::string* port_;
  static std::string* startError_;
  // gtest builds a new fixture object for each test, so every test gets its own 60 seconds,
  // counted from construction.
  base::Context ctx_ = base::Context::background().withTimeout(std::chrono::seconds(60));
};

TestServer* ServerFixture::server_ = nullptr;
TlsFixture* ServerFixture::certs_ = nullptr;
std::string* ServerFixture::port_ = nullptr;
std::string* ServerFixture::startError_ = nullptr;

class TlsServerTest : public ServerFixture {
 protected:
  static void SetUpTestSuite() { startServer({}, true); }
};

TEST_F(TlsServerTest, VerifiedTlsConnectsAndQueries) {
  auto conn = connect(tcpSettings());
  ASSERT_TRUE(conn);
  // Must hold before the comparison below: a plain session reports an empty Ssl_cipher, and two
  // empty strings would compare equal.
  ASSERT_FALSE(conn->tlsCipher().empty());
  // The server sees the very cipher and protocol the client negotiated.
  EXPECT_EQ(status(*conn, "Ssl_cipher"), conn->tlsCipher());
  EXPECT_EQ(status(*conn, "Ssl_version"), conn->tlsProtocol());
  // Replies and statements far larger than one TLS record.
  constexpr size_t kSize = 3 << 20;
  // 3 << 20 is 3145728 bytes. A TLS record carries at most 16384 bytes of plaintext, so the reply
  // spans at least 192 records.
  EXPECT_EQ(rows(*conn, fmt::format("SELECT LENGTH(REPEAT('y', {0})), REPEAT('y', {0})", kSize)),
            (std::vector<Row>{Row{std::to_string(kSize), std::string(kSize, 'y')}}));
  // The same size in the other direction: the statement is large and the reply is one short
  // number.
  EXPECT_EQ(rows(*conn, "SELECT LENGTH('" + std::string(kSize, 'z') + "')"),
            (std::vector<Row>{Row{std::to_string(kSize)}}));
  // A ping that succeeds after both transfers shows that no stray bytes were left in the stream.
  EXPECT_TRUE(conn->ping(ctx_));
}

// A shared context (prepareTls) serves every connection of its settings.
TEST_F(TlsServerTest, PreparedContextIsShared) {
  ConnectionSettings s = tcpSettings();
  ASSERT_TRUE(prepareTls(s));
  ASSERT_NE(s.tlsContext, nullptr);
  // Each connection is destroyed at the end of its pass, so the second and third also show that
  // the context outlives the connections that used it.
  for (int i = 0; i < 3; ++i) {
    auto conn = connect(s);
    ASSERT_TRUE(conn);
    EXPECT_FALSE(conn->tlsCipher().empty());
  }
  ConnectionSettings bad = tcpSettings();
  // No connection is attempted here: prepareTls itself reports the unreadable CA, and the error
  // counts as a TLS failure.
  bad.sslCa = certs().dir() + "/missing.pem";
  auto refused = prepareTls(bad);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(isTlsFailure(refused.error()));
  EXPECT_EQ(refused.error().text(), "ssl ca \"" + bad.sslCa + "\": no such file or directory");
}

TEST_F(TlsServerTest, UntrustedCertificatesAreRefused) {
  // Dials the server while the address names another host.
  auto elsewhere = [](ConnectionSettings s) {
    // `s` is a copy, so the caller's settings keep their address. The false host name is also what
    // the expected error text quotes.
    s.address = "wrong.example:" + *port_;
    // The dialer ignores the address it is given, so wrong.example is never resolved. The port is
    // copied into the closure, which therefore does not depend on port_.
    s.dial = [port = *port_](const base::Context& ctx, const std::string& network,
                             const std::string&) {
      return dialStream(ctx, network, "127.0.0.1:" + port, std::chrono::seconds(5));
    };
    return s;
  };
  struct Case {
    std::string name;
    ConnectionSettings settings;
    std::string reason;  // empty: the connection succeeds
  };
  // verify-ca leaves the host name out, so only the authority can cause this refusal.
  ConnectionSettings wrongCa = tcpSettings();
  wrongCa.sslMode = SslMode::kVerifyCa;
  wrongCa.sslCa = certs().otherCaPath();
  // Preferred mode with a CA set does verify the chain, and fails just like verify-ca. Tests that
  // want a plain or unverified preferred connection must therefore clear sslCa.
  ConnectionSettings caAlone = tcpSettings();
  caAlone.sslMode = SslMode::kPreferred;
  caAlone.sslCa = certs().otherCaPath();
  ConnectionSettings caOnly = tcpSettings();
  caOnly.sslMode = SslMode::kVerifyCa;
  // The same wrong CA as above, but an explicit required mode encrypts without checking the chain,
  // so this one connects.
  ConnectionSettings unverified = tcpSettings();
  unverified.sslMode = SslMode::kRequired;
  unverified.sslCa = certs().otherCaPath();
  // The server sends its authority along with its certificate.
  Case cases[] = {
      {"verify-ca with another authority", wrongCa,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"a CA alone verifies", caAlone,
       "certificate verify failed: self-signed certificate in certificate chain"},
      {"verify-identity with another host name", elsewhere(tcpSettings()),
       "certificate verify failed: hostname mismatch"},
      {"verify-ca does not check the host name", elsewhere(caOnly), ""},
      {"required checks no certificate", unverified, ""},
  };
  for (const Case& c : cases) {
    auto conn = Connection::connect(ctx_, c.settings);
    if (c.reason.empty()) {
      ASSERT_TRUE(conn) << c.name << ": " << conn.error().text();
      EXPECT_FALSE((*conn)->tlsCipher().empty()) << c.name;
      continue;
    }
    ASSERT_FALSE(conn) << c.name;
    EXPECT_EQ(classifyConnectFailure(conn.error()), ConnectFailure::kTls) << c.name;
    EXPECT_EQ(conn.error().text(),
              fmt::format("tls handshake with tcp {}: {}", c.settings.address, c.reason))
        << c.name;
  }
}

TEST_F(TlsServerTest, PreferredUpgradesOverTcpAndRequiredOverTheSocket) {
  struct Case {
    std::string name;
    std::string network;
    SslMode mode;
    bool tls;
  } cases[] = {
      {"preferred over TCP", "tcp", SslMode::kPreferred, true},
      {"disabled over TCP", "tcp", SslMode::kDisabled, false},
      {"preferred over the socket", "unix", SslMode::kPreferred, false},
      {"required over the socket", "unix", SslMode::kRequired, true},
      {"verify-identity over the socket names localhost", "unix", SslMode::kVerifyIdentity, true},
  };
  for (const Case& c : cases) {
    ConnectionSettings s = c.network == "tcp" ? tcpSettings() : unixSettings();
    s.sslMode = c.mode;
    // A CA left over from tcpSettings() would make preferred mode verify, so it is kept only for
    // the mode that needs it.
    s.sslCa = c.mode == SslMode::kVerifyIdentity ? certs().caPath() : "";
    auto conn = connect(s);
    ASSERT_TRUE(conn) << c.name;
    EXPECT_EQ(!conn->tlsCipher().empty(), c.tls) << c.name;
    // Asks the server as well, so both ends must agree; its cipher is empty for a session without
    // TLS.
    EXPECT_EQ(status(*conn, "Ssl_cipher"), c.tls ? conn->tlsCipher() : "") << c.name;
  }
}

TEST_F(TlsServerTest, ClientCertificateForAnAccountThatRequiresOne) {
  auto admin = connect(unixSettings());
  ASSERT_TRUE(admin);
  ASSERT_TRUE(admin->exec(ctx_, "CREATE USER 'certified'@'%' REQUIRE X509"));

  ConnectionSettings s = tcpSettings();
  s.user = "certified";
  // The TLS handshake succeeds without a client certificate. The server refuses at login, hence an
  // authentication failure and not a TLS one.
  auto without = Connection::connect(ctx_, s);
  ASSERT_FALSE(without);
  EXPECT_EQ(classifyConnectFailure(without.error()), ConnectFailure::kAuthentication)
      << without.error().text();

  s.sslCert = certs().clientCertPath();
  s.sslKey = certs().clientKeyPath();
  auto with = connect(s);
  ASSERT_TRUE(with);
  // CURRENT_USER() gives the account the server matched, with its host pattern "%", not the
  // address the client came from.
  EXPECT_EQ(rows(*with, "SELECT CURRENT_USER()"), (std::vector<Row>{Row{"certified@%"}}));

  // A key that belongs to another certificate is found before dialling.
  s.sslKey = certs().serverKeyPath();
  auto mismatch = Connection::connect(ctx_, s);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(classifyConnectFailure(mismatch.error()), ConnectFailure::kTls);
  EXPECT_EQ(mismatch.error().text(),
            fmt::format("ssl key \"{}\": does not match ssl cert \"{}\"", s.sslKey, s.sslCert));
}

// A statement blocked in the server: cancelling its context ends the TLS
// read it waits in, and the connection is given up.
TEST_F(TlsServerTest, CancelledQueryOverTlsReturnsPromptly) {
  auto conn = connect(tcpSettings());
  ASSERT_TRUE(conn);
  ASSERT_FALSE(conn->tlsCipher().empty());
  // A child of ctx_, so cancelling it leaves the test's own context alive.
  auto ctx = ctx_.withCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.cancel();
  });
  const auto start = std::chrono::steady_clock::now();
  auto result = conn->query(ctx, "SELECT SLEEP(10)");
  // Joined before any ASSERT: one that returned early would destroy a joinable thread, which calls
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().has(ErrorKind::kCanceled)) << result.error().text();
  // The cancel comes after about 100 ms and the statement would sleep for 10 s, so a result under
  // 5 s cannot come from waiting it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  // The abandoned statement's reply could still arrive and be taken for the answer to the next
  // one, so the connection must not be used again.
  EXPECT_FALSE(conn->usable());
}

class SecureTransportServerTest : public ServerFixture {
 protected:
  static void SetUpTestSuite() { startServer({"require_secure_transport=ON"}, true); }
};

TEST_F(SecureTransportServerTest, PlainTcpIsRefusedByTheServer) {
  ConnectionSettings plain = tcpSettings();
  plain.sslMode = SslMode::kDisabled;
  auto refused = Connection::connect(ctx_, plain);
  ASSERT_FALSE(refused);
  // Null unless the error came from the server, so this tells a refusal by the server from one
  // raised in the client.
  const ServerError* se = asServerError(refused.error());
  ASSERT_NE(se, nullptr) << refused.error().text();
  EXPECT_EQ(se->code, 1045) << refused.error().text();

  // The same server accepts the same login over TLS, so the missing encryption alone caused the
  // refusal.
  auto tls = connect(tcpSettings());
  ASSERT_TRUE(tls);
  EXPECT_FALSE(tls->tlsCipher().empty());
}

class PlainServerTest : public ServerFixture {
 protected:
  // session_connect_attrs is read by ConnectionAttributesNameVantrel and is filled only with the
  // performance schema on.
  static void SetUpTestSuite() { startServer({"performance_schema=ON"}, false); }
};

TEST_F(PlainServerTest, RequiredTlsIsRefusedWhenNotOffered) {
  ConnectionSettings s = tcpSettings();
  for (SslMode mode : {SslMode::kRequired, SslMode::kVerifyIdentity}) {
    s.sslMode = mode;
    auto conn = Connection::connect(ctx_, s);
    ASSERT_FALSE(conn);
    EXPECT_EQ(classifyConnectFailure(conn.error()), ConnectFailure::kTls);
    EXPECT_EQ(conn.error().text(),
              fmt::format("server at tcp {} does not offer TLS (ssl mode {})", s.address,
                          mode == SslMode::kRequired ? "required" : "verify-identity"));
  }
  // Preferred (without a CA) stays plain.
  s.sslMode = SslMode::kPreferred;
  s.sslCa.clear();
  auto plain = connect(s);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->tlsCipher().empty());
}

TEST_F(PlainServerTest, ConnectionAttributesNameVantrel) {
  ConnectionSettings s = tcpSettings();
  s.sslMode = SslMode::kPreferred;
  s.sslCa.clear();
  auto conn = connect(s);
  ASSERT_TRUE(conn);
  std::map<std::string, std::string> attributes;
  for (const Row& row :
       rows(*conn,
            "SELECT ATTR_NAME, ATTR_VALUE FROM performance_schema.session_connect_attrs "
            "WHERE PROCESSLIST_ID = CONNECTION_ID()"))
    attributes[row[0].value_or("NULL")] = row[1].value_or("NULL");
  // Checked before the lookups below, because operator[] inserts an empty entry for a missing name
  // and would change the size.
  EXPECT_EQ(attributes.size(), 6u);
  EXPECT_EQ(attributes["_client_name"], "vantrel");
  EXPECT_EQ(attributes["program_name"], "vantrel");
  EXPECT_EQ(attributes["_client_version"], base::kVersion);
  EXPECT_EQ(attributes["_os"], "Linux");
  // The client runs inside the test process, so the process id it sends is this one.
  EXPECT_EQ(attributes["_pid"], std::to_string(::getpid()));
  // A missing attribute would read as empty here, so this checks its presence too.
  EXPECT_FALSE(attributes["_platform"].empty());
}

}  // namespace
}  // namespace vantrel::mysql
