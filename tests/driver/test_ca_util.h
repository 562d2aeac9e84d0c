// A certificate authority made for one test with the openssl command: its
// certificate, a server certificate it signed for 127.0.0.1 and localhost,
// and an unrelated authority that must not be trusted for that server.
#pragma once

#include <string>
#include <vector>

namespace vantrel::driver::testing {

struct TestCa {
  std::string caCert;      // the authority's certificate (PEM)
  std::string serverCert;  // signed by it, for IP 127.0.0.1 and DNS localhost
  std::string serverKey;
  std::string otherCaCert;  // another authority, which signed nothing here
};

// Makes the files in `directory` (which must exist). Returns an empty
// caCert, with the reason in `why`, when openssl fails.
TestCa makeTestCa(const std::string& directory, std::string& why);

// The server parameters (name=value) that make a MariaDB started through
// the adapter offer TLS with `ca`'s server certificate.
std::vector<std::string> tlsParameters(const TestCa& ca);

}  // namespace vantrel::driver::testing
