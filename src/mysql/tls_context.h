// The client's TLS configuration: OpenSSL's context with the trusted
// authority and the client's own certificate loaded from the settings' PEM
// files.
//
// Made once and shared: an OpenSSL context may start any number of
// connections on any threads once it is set up, and is never changed after
// create() returns, so sharing one saves every connection from reading the
// files again. Connections that find none in their settings make their own
// at the first upgrade, so plain connections never make one.
#pragma once

#include <openssl/ssl.h>

#include <memory>
#include <string>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::mysql {

class TlsContext {
 public:
  // Loads sslCa (when empty, the system's trusted authorities), sslCert and
  // sslKey (the key defaults to the certificate's file, which may hold
  // both). TLS 1.2 or later. Errors carry TlsFailure and name the file:
  // "ssl ca \"/x/ca.pem\": no such file or directory".
  static base::Result<std::shared_ptr<const TlsContext>> create(const ConnectionSettings& settings);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;

  // Whether this context was made from the same files as `settings` name.
  bool madeFor(const ConnectionSettings& settings) const;
  SSL_CTX* native() const { return ctx_; }

 private:
  TlsContext(SSL_CTX* ctx, const ConnectionSettings& settings);
  SSL_CTX* ctx_;
  std::string ca_, cert_, key_;
};

// Makes the TLS context for `settings` and keeps it in settings.tlsContext,
// so that every copy of the settings shares it, when the mode may use TLS;
// nothing otherwise. Also the place to find bad certificate files before the
// first connection: the error is create()'s.
base::Status prepareTls(ConnectionSettings& settings);

// The reason of the oldest error in OpenSSL's queue of this thread (the
// root cause, e.g. "certificate verify failed"), or `fallback` when the queue
// is empty. Empties the queue.
std::string openSslReason(const char* fallback);

}  // namespace vantrel::mysql
