/*
 * Produces throwaway keys and certificates for one test with the openssl command line. makeTestCa
 * writes the extension file and runs its steps in order, stopping at the first failure;
 * tlsParameters turns the resulting paths into server options.
 */
#include "test_ca_util.h"

#include <sys/wait.h>

#include <cstdlib>
#include <fstream>

namespace vantrel::driver::testing {
namespace {

// Runs `command` through the shell in `directory`; its output goes to
// `log` there. Returns whether it succeeded.
bool run(const std::string& directory, const std::string& command) {
  // The parentheses make the redirection cover the whole step, and >> keeps the output of earlier
  // steps in the log.
  const std::string line = "cd '" + directory + "' && (" + command + ") >>openssl.log 2>&1";
  const int status = std::system(line.c_str());
  return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

TestCa makeTestCa(const std::string& directory, std::string& why) {
  {
    // The enclosing block closes the stream, so the file is complete before openssl reads it.
    std::ofstream ext(directory + "/server.ext");
    ext << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
  }
  // The third step signs server.csr with ca.key, so it must follow the first two.
  const char* steps[] = {
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -days 2 "
      "-subj '/CN=vantrel test CA'",
      "openssl req -newkey rsa:2048 -nodes -keyout server.key -out server.csr "
      "-subj '/CN=127.0.0.1'",
      "openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial "
      "-out server.pem -days 2 -extfile server.ext",
      "openssl req -x509 -newkey rsa:2048 -nodes -keyout other.key -out other-ca.pem -days 2 "
      "-subj '/CN=another test CA'",
  };
  for (const char* step : steps) {
    if (!run(directory, step)) {
      why = std::string("failed: ") + step + " (see " + directory + "/openssl.log)";
      return {};
    }
  }
  return {directory + "/ca.pem", directory + "/server.pem", directory + "/server.key",
          directory + "/other-ca.pem"};
}

std::vector<std::string> tlsParameters(const TestCa& ca) {
  return {"ssl_ca=" + ca.caCert, "ssl_cert=" + ca.serverCert, "ssl_key=" + ca.serverKey};
}

}  // namespace vantrel::driver::testing
