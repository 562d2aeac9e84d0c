// Case runs over TLS on a server the test started with a certificate of a
// test authority and require_secure_transport=ON: a suite passes over
// verified TLS (cases, their own connections and the init files), and the
// start-up check refuses a wrong authority, a plain connection to the
// TLS-only server and a server that offers no TLS when it is required.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "mysql/tls_fixture_util.h"
#include "running_server_util.h"
#include "vantrel_process_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing::Outcome;
using testing::RunningServer;

// Whether the session's connection is encrypted, as a result column.
constexpr std::string_view kCipherQuery =
    "SELECT VARIABLE_VALUE <> '' AS {} FROM information_schema.SESSION_STATUS WHERE "
    "VARIABLE_NAME = 'Ssl_cipher';\n";

std::string cipherQuery(std::string_view column) {
  std::string q(kCipherQuery);
  q.replace(q.find("{}"), 2, column);
  return q;
}

class ExternalTlsTest : public testing::ExternalRunTest {
 protected:
  void SetUp() override {
    ExternalRunTest::SetUp();
    auto fixture = mysql::testing::TlsFixture::create();
    ASSERT_TRUE(fixture) << fixture.error().text();
    ca_ = std::move(*fixture);
  }

  // A server that accepts TCP logins over TLS only.
  RunningServer* startTlsOnlyServer() {
    std::vector<std::string> parameters = ca_->serverParameters();
    parameters.push_back("require_secure_transport=ON");
    return startServer(parameters);
  }

  std::unique_ptr<mysql::testing::TlsFixture> ca_;
};

TEST_F(ExternalTlsTest, ASuitePassesOverVerifiedTls) {
  RunningServer* server = startTlsOnlyServer();
  ASSERT_NE(server, nullptr);
  tree_.write("init.sql", "CREATE TABLE IF NOT EXISTS by_init (a INT);\n");
  tree_.write("vantrel.yaml", "init-files: [init.sql]\ninit-database: test\n");
  addCase("s", "tls",
          "--disable_query_log\n" + cipherQuery("tls") + "connect (c1,localhost,root,,);\n" +
              cipherQuery("c1_tls") + "SELECT COUNT(*) AS n FROM test.by_init;\n",
          "tls\n1\nc1_tls\n1\nn\n0\n");
  for (const std::vector<std::string>& tls : std::vector<std::vector<std::string>>{
           {"--ssl-mode", "verify-ca", "--ssl-ca", ca_->caPath()},
           {"--ssl-mode", "verify-identity", "--ssl-ca", ca_->caPath()},
           {"--ssl-ca", ca_->caPath()},  // an authority alone verifies
       }) {
    std::vector<std::string> args = {"--server", server->address()};
    args.insert(args.end(), tls.begin(), tls.end());
    Outcome o = testing::runVantrel(externalRun(args));
    EXPECT_EQ(o.status, 0) << tls[1] << "\n" << o.err;
    EXPECT_THAT(o.err, HasSubstr("[SUMMARY] total=1 passed=1 failed=0"));
  }
}

// The certificate is checked before any login: an authority that did not
// sign it ends the start-up check as a TLS failure.
TEST_F(ExternalTlsTest, AWrongAuthorityIsRefused) {
  RunningServer* server = startTlsOnlyServer();
  ASSERT_NE(server, nullptr);
  addCase("s", "a", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n1\n");
  Outcome o = testing::runVantrel(externalRun(
      {"--server", server->address(), "--ssl-mode", "verify-ca", "--ssl-ca", ca_->otherCaPath()}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + server->address() +
                               ": TLS failed (check --ssl-mode and --ssl-ca): "));
  EXPECT_THAT(o.err, HasSubstr("certificate verify failed"));
  EXPECT_TRUE(runsEmpty());
}

// MariaDB refuses a plain login to a TLS-only server as it refuses a wrong
// password, so the message names the login and points at the mode.
TEST_F(ExternalTlsTest, APlainConnectionToATlsOnlyServerIsRefused) {
  RunningServer* server = startTlsOnlyServer();
  ASSERT_NE(server, nullptr);
  addCase("s", "a", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n1\n");
  Outcome o =
      testing::runVantrel(externalRun({"--server", server->address(), "--ssl-mode", "disabled"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + server->address() +
                               ": authentication failed (check --user and the password, and, "
                               "with --ssl-mode disabled, whether the server requires TLS): "
                               "Error 1045 (28000): Access denied for user 'root'"));
}

TEST_F(ExternalTlsTest, RequiredTlsIsRefusedByAServerWithout) {
  RunningServer* server = startServer();
  ASSERT_NE(server, nullptr);
  addCase("s", "a", "SELECT 1 AS x;\n", "SELECT 1 AS x;\nx\n1\n");
  Outcome o =
      testing::runVantrel(externalRun({"--server", server->address(), "--ssl-mode", "required"}));
  EXPECT_EQ(o.status, 1);
  EXPECT_THAT(o.err, HasSubstr("vantrel: server " + server->address() +
                               ": TLS failed (check --ssl-mode and --ssl-ca): "));
}

// The same options hold for instances of our own:
// their case sessions run over TCP, verified against the authority.
TEST_F(ExternalTlsTest, OwnInstancesTakeTheSameTlsOptions) {
  addCase("s", "tls", "--disable_query_log\n" + cipherQuery("tls"), "tls\n1\n");
  std::vector<std::string> args = {"--ssl-mode", "verify-ca", "--ssl-ca", ca_->caPath()};
  for (const std::string& p : ca_->serverParameters()) {
    args.push_back("--parameter");
    args.push_back(p);
  }
  Outcome o = testing::runVantrel(caseRun(args));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.tls attempt=1]"));
}

// The certificate files are read once, before the run: one that is no
// certificate stops the run before any server or instance is touched.
TEST_F(ExternalTlsTest, AnUnusableAuthorityFileStopsTheRunBeforeItBegins) {
  addCase("s", "x", "SELECT 1 AS a;\n", "a\n1\n");
  const std::string bogus = tree_.write("bogus.pem", "not a certificate\n");
  Outcome o = testing::runVantrel(caseRun({"--ssl-mode", "verify-ca", "--ssl-ca", bogus}));
  EXPECT_NE(o.status, 0);
  EXPECT_THAT(o.err, HasSubstr("\"" + bogus + "\""));
  EXPECT_THAT(o.err, Not(HasSubstr("run directory:")));
}

}  // namespace
}  // namespace vantrel::driver
