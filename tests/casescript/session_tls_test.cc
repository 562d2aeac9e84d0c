// Sessions over TLS against a MariaDB server with a certificate from a test
// authority: change_user's raw exchange and a reconnect both go through the
// TLS stream, and the reconnected session is verified again.
#include <gtest/gtest.h>

#include <chrono>

#include "casescript/session/session.h"
#include "mysql/server_util.h"
#include "mysql/tls_fixture_util.h"

namespace vantrel::casescript {
namespace {

using Row = std::vector<std::optional<std::string>>;

class SessionTlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto certs = mysql::testing::TlsFixture::create();
    ASSERT_TRUE(certs) << certs.error().text();
    certs_ = std::move(*certs);
    auto server = mysql::testing::TestServer::start(certs_->serverParameters());
    ASSERT_TRUE(server) << server.error().text();
    server_ = std::move(*server);
    auto port = server_->tcpPort();
    ASSERT_TRUE(port) << port.error().text();
    settings_ = server_->settings();
    settings_.network = "tcp";
    settings_.address = "127.0.0.1:" + *port;
    settings_.database = "test";
    settings_.sslMode = mysql::SslMode::kVerifyIdentity;
    settings_.sslCa = certs_->caPath();
  }

  // The single value of `sql`, or a text saying what went wrong.
  std::string single(mysql::Connection& conn, std::string_view sql) {
    auto rows = conn.query(ctx_, sql);
    if (!rows) return "error: " + rows.error().text();
    Row row;
    auto more = (*rows)->next(ctx_, &row);
    (void)(*rows)->close(ctx_);
    if (!more || !*more || row.empty()) return "no value";
    return row.back().value_or("NULL");
  }

  std::unique_ptr<mysql::testing::TlsFixture> certs_;
  std::unique_ptr<mysql::testing::TestServer> server_;
  mysql::ConnectionSettings settings_;
  base::Context ctx_ = base::Context::background().withTimeout(std::chrono::seconds(60));
};

TEST_F(SessionTlsTest, ChangeUserAndReconnectStayOnTls) {
  auto admin = mysql::Connection::connect(ctx_, server_->settings());
  ASSERT_TRUE(admin) << admin.error().text();
  ASSERT_TRUE((*admin)->exec(ctx_, "CREATE USER 'tls_bob'@'%' IDENTIFIED BY 'pw'"));
  ASSERT_TRUE((*admin)->exec(ctx_, "GRANT ALL ON test.* TO 'tls_bob'@'%'"));

  auto session = openSession(ctx_, settings_);
  ASSERT_TRUE(session) << session.error().text();
  Session& s = **session;
  const std::string cipher = s.conn->tlsCipher();
  ASSERT_FALSE(cipher.empty());
  EXPECT_EQ(single(*s.conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), cipher);

  auto changed = s.changeUser(ctx_, "tls_bob", "pw", "test");
  ASSERT_TRUE(changed) << changed.error().text();
  EXPECT_EQ(single(*s.conn, "SELECT CURRENT_USER()"), "tls_bob@%");
  EXPECT_EQ(single(*s.conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), cipher);

  // The server ends the connection; the reconnect opens a new one over TLS
  // with the user change_user left in the settings.
  const std::string oldId = single(*s.conn, "SELECT CONNECTION_ID()");
  ASSERT_TRUE((*admin)->exec(ctx_, "KILL " + oldId));
  s.reconnect = true;
  ASSERT_TRUE(s.ensureConnected(ctx_));
  EXPECT_NE(single(*s.conn, "SELECT CONNECTION_ID()"), oldId);
  EXPECT_EQ(single(*s.conn, "SELECT CURRENT_USER()"), "tls_bob@%");
  EXPECT_FALSE(s.conn->tlsCipher().empty());
  EXPECT_EQ(single(*s.conn, "SHOW SESSION STATUS LIKE 'Ssl_cipher'"), s.conn->tlsCipher());

  // The server's refusal arrives through TLS as its own error.
  const auto wrong = s.changeUser(ctx_, "root", "wrong", "test");
  ASSERT_FALSE(wrong);
  ASSERT_NE(mysql::asServerError(wrong.error()), nullptr) << wrong.error().text();
  EXPECT_EQ(mysql::asServerError(wrong.error())->code, 1045);
}

}  // namespace
}  // namespace vantrel::casescript
