// The TLS options of the command line (--ssl-mode, --ssl-ca, --ssl-cert,
// --ssl-key) and how they reach the connections the runner opens.
//
// The modes are those of the stock MySQL and MariaDB clients, spelt as they
// spell them; the client (mysql/settings.h) says what each one checks.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::driver {

struct TlsOptions {
  mysql::SslMode mode = mysql::SslMode::kPreferred;
  std::string ca;    // PEM file of the trusted authority; empty for none
  std::string cert;  // PEM file of the client's certificate; empty for none
  std::string key;   // PEM file of the client's private key; empty for none
  // caching_sha2_password over a transport that is not private: the PEM file
  // of the server's RSA key, or leave to ask the server for it.
  std::string serverPublicKey;
  bool getServerPublicKey = false;
  // The TLS context made once from the files above (prepareTlsContext), so
  // that the run's connections share it instead of reading the files again.
  std::shared_ptr<const mysql::TlsContext> context;
};

// The mode named `text`, spelt exactly as mysql::sslModeName spells it:
// disabled, preferred, required, verify-ca or verify-identity. Error:
// `--ssl-mode "x": unknown mode; use disabled, preferred, required,
// verify-ca or verify-identity`.
base::Result<mysql::SslMode> parseSslMode(std::string_view text);

// Every file named in `tls` is a readable regular file, a certificate comes
// with its key, and a verifying mode has its authority (--ssl-ca). Errors
// name the option and the file, such as `--ssl-ca "/x/ca.pem": no such file
// or directory`.
base::Status checkTlsFiles(const TlsOptions& tls);

// Makes the TLS context of `tls` once, when any TLS option was given, so that
// a certificate file that cannot be used is found before anything starts.
// Errors: the client's TLS errors, naming the file.
base::Status prepareTlsContext(TlsOptions& tls);

// `settings` with the TLS mode, files and prepared context of `tls`.
mysql::ConnectionSettings withTls(mysql::ConnectionSettings settings, const TlsOptions& tls);

}  // namespace vantrel::driver
