// A TLS client stream over another Stream.
//
// OpenSSL works on a memory BIO pair here, never on the socket: every byte
// it wants to send or needs to receive goes through the inner stream's own
// write and read under the caller's context. So a TLS read blocks exactly
// where a plain read blocks, in the inner stream, and ends the same way when
// its context ends (the inner stream's read watch cuts the socket); a dial
// hook's stream (a socket pair in tests) carries TLS like any socket.
#pragma once

#include <openssl/ssl.h>

#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "mysql/stream.h"
#include "mysql/tls_context.h"
#include "mysql/tls_policy.h"

namespace vantrel::mysql {

class TlsStream final : public Stream {
 public:
  // Takes over `inner`; `network` and `address` name the peer in error
  // texts. No I/O happens until handshake().
  TlsStream(std::shared_ptr<const TlsContext> context, std::unique_ptr<Stream> inner, TlsPlan plan,
            std::string network, std::string address);
  ~TlsStream() override;
  TlsStream(const TlsStream&) = delete;
  TlsStream& operator=(const TlsStream&) = delete;

  // Runs the client side of the TLS handshake, checking the certificate as
  // the plan says. Failures carry TlsFailure, with OpenSSL's reason and, for
  // a rejected certificate, the verifier's: "tls handshake with tcp
  // 127.0.0.1:3306: certificate verify failed: unable to get local issuer
  // certificate". An ended context is returned as the context's error.
  base::Status handshake(const base::Context& ctx);

  // The negotiated protocol and cipher ("TLSv1.3", "TLS_AES_256_GCM_SHA384");
  // empty before the handshake.
  std::string protocol() const;
  std::string cipher() const;

  // Decrypted bytes. Errors: the inner stream's (end of stream, the
  // context's), kEndOfStream when the server ended TLS, a kNetwork
  // TlsFailure for a broken record.
  base::Result<size_t> read(const base::Context& ctx, char* buf, size_t len) override;
  base::Status write(const base::Context& ctx, std::string_view data) override;
  // Cut and close the inner stream; OpenSSL's state is freed with the
  // stream, so a read that the cut ends on another thread still finds it.
  void shutdown() override;
  base::Status close() override;

 private:
  struct SslFree {
    void operator()(SSL* ssl) const { SSL_free(ssl); }
  };
  struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
  };

  // Runs one OpenSSL call (returning 1 on success) until it completes,
  // sending what it produced and feeding it what it waits for. `what`
  // names the operation in errors.
  template <class Call>
  base::Status drive(const base::Context& ctx, std::string_view what, Call call);
  // Sends every byte OpenSSL has produced.
  base::Status flushOut(const base::Context& ctx);
  // Reads what the inner stream has (at least one byte) into OpenSSL.
  base::Status fillIn(const base::Context& ctx);
  base::Error failure(std::string_view what, int sslError);
  base::Error closedError(std::string_view op) const;

  std::shared_ptr<const TlsContext> context_;
  std::unique_ptr<Stream> inner_;
  TlsPlan plan_;
  std::string network_, address_;
  std::mutex io_;  // one OpenSSL call at a time
  std::atomic<bool> cut_{false};
  // Declared after inner_ so that they are freed before it.
  std::unique_ptr<BIO, BioFree> networkBio_;
  std::unique_ptr<SSL, SslFree> ssl_;
  std::array<char, 16 * 1024> transfer_{};  // bytes on their way to or from inner_
};

}  // namespace vantrel::mysql
