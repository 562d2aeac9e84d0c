// Certificates for TLS tests, and the server side of TLS for scripted peers.
//
// TlsFixture makes, at test time and with the OpenSSL API, a test authority
// (CA), a server certificate it signs for localhost and 127.0.0.1, a client
// certificate it signs, and a second, unrelated authority whose trust must
// be refused. The files are PEM files in a temporary directory whose path
// holds only characters the dovrix adapter passes on, so a MariaDB server
// can be started with serverParameters().
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::mysql::testing {

class TlsFixture {
 public:
  static base::Result<std::unique_ptr<TlsFixture>> create();
  ~TlsFixture();  // removes the directory
  TlsFixture(const TlsFixture&) = delete;
  TlsFixture& operator=(const TlsFixture&) = delete;

  const std::string& dir() const { return dir_; }
  std::string caPath() const { return dir_ + "/ca.pem"; }
  std::string serverCertPath() const { return dir_ + "/server-cert.pem"; }
  std::string serverKeyPath() const { return dir_ + "/server-key.pem"; }
  std::string clientCertPath() const { return dir_ + "/client-cert.pem"; }
  std::string clientKeyPath() const { return dir_ + "/client-key.pem"; }
  // An authority that signed none of the certificates above.
  std::string otherCaPath() const { return dir_ + "/other-ca.pem"; }

  // ssl_ca=..., ssl_cert=..., ssl_key=...: a server with our certificate.
  std::vector<std::string> serverParameters() const;

 private:
  TlsFixture() = default;
  std::string dir_;
};

// The server end of TLS over a connected socket, blocking, for a scripted
// peer's thread: accept() runs the handshake with the fixture's server
// certificate, then MySQL packets travel inside TLS. Every wait is bounded
// (five seconds), so a client that never answers fails the test instead of
// hanging it.
class TlsServerSide {
 public:
  TlsServerSide(const TlsFixture& fixture, int fd);
  ~TlsServerSide();
  TlsServerSide(const TlsServerSide&) = delete;
  TlsServerSide& operator=(const TlsServerSide&) = delete;

  // False, with OpenSSL's reason in error(), when the handshake fails.
  bool accept();
  const std::string& error() const { return error_; }
  // One packet's payload from inside TLS, or nullopt.
  std::optional<std::string> readPacket(uint8_t* seq = nullptr);
  void writePacket(std::string_view payload, uint8_t seq);

 private:
  bool readExact(char* out, size_t n);
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string error_;
};

}  // namespace vantrel::mysql::testing
