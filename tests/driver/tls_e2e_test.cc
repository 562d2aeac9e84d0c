// Cases against an instance that offers TLS: the case connections, over
// TCP, upgrade by default, and change_user runs inside TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e_util.h"
#include "mysql/tls_fixture_util.h"

namespace vantrel::driver {
namespace {

using ::testing::HasSubstr;
using TlsCaseTest = testing::CaseRunTest;

TEST_F(TlsCaseTest, CasesRunOverTlsWhenTheInstanceOffersIt) {
  auto certs = mysql::testing::TlsFixture::create();
  ASSERT_TRUE(certs) << certs.error().text();
  const std::string check =
      "SELECT VARIABLE_VALUE <> '' AS tls FROM information_schema.SESSION_STATUS "
      "WHERE VARIABLE_NAME = 'Ssl_cipher';\n";
  addCase("s", "tls", "--disable_query_log\n" + check + "change_user root,,test;\n" + check,
          "tls\n1\ntls\n1\n");
  std::vector<std::string> args;
  for (const std::string& p : (*certs)->serverParameters()) {
    args.push_back("--parameter");
    args.push_back(p);
  }
  testing::Outcome o = testing::runVantrel(caseRun(args));
  EXPECT_EQ(o.status, 0) << o.err;
  EXPECT_THAT(o.err, HasSubstr("[PASS] [worker=1 s.tls attempt=1]"));

  // The same case against an instance without TLS fails its comparison.
  testing::Outcome plain = testing::runVantrel(caseRun({"--retries", "0"}));
  EXPECT_EQ(plain.status, 1) << plain.err;
  EXPECT_THAT(plain.err, HasSubstr("@@ -1,4 +1,4 @@\n tls\n-1\n+0\n tls\n-1\n+0\n"));
}

}  // namespace
}  // namespace vantrel::driver
