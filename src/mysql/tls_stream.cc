#include "mysql/tls_stream.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>

#include <fmt/format.h>

#include "mysql/connect_failure.h"

namespace vantrel::mysql {

namespace {

// Room on each side of the BIO pair: one TLS record and then some.
constexpr size_t kBioBufferSize = 17 * 1024;

}  // namespace

TlsStream::TlsStream(std::shared_ptr<const TlsContext> context, std::unique_ptr<Stream> inner,
                     TlsPlan plan, std::string network, std::string address)
    : context_(std::move(context)),
      inner_(std::move(inner)),
      plan_(std::move(plan)),
      network_(std::move(network)),
      address_(std::move(address)) {}

TlsStream::~TlsStream() = default;

base::Status TlsStream::handshake(const base::Context& ctx) {
  std::lock_guard lock(io_);
  const std::string what = fmt::format("tls handshake with {} {}", network_, address_);
  ERR_clear_error();
  ssl_.reset(SSL_new(context_->native()));
  BIO* inside = nullptr;
  BIO* outside = nullptr;
  if (!ssl_ || BIO_new_bio_pair(&inside, kBioBufferSize, &outside, kBioBufferSize) != 1)
    return tlsError(base::ErrorKind::kPlain, what + ": " + openSslReason("out of memory"));
  SSL_set_bio(ssl_.get(), inside, inside);
  networkBio_.reset(outside);
  SSL_set_connect_state(ssl_.get());
  // Writes may end part way (the pair has room for about one record), and
  // write() resumes them with the rest of the buffer.
  SSL_set_mode(ssl_.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);

  const bool ip = isIpAddress(plan_.peerName);
  // Server name indication is for host names only.
  if (!plan_.peerName.empty() && !ip) SSL_set_tlsext_host_name(ssl_.get(), plan_.peerName.c_str());
  SSL_set_verify(ssl_.get(), plan_.verifyChain ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
  if (plan_.verifyHost) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl_.get());
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    const int set = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, plan_.peerName.c_str())
                       : X509_VERIFY_PARAM_set1_host(param, plan_.peerName.c_str(), 0);
    if (set != 1)
      return tlsError(
          base::ErrorKind::kPlain,
          fmt::format("{}: cannot check the certificate for host {}", what, plan_.peerName));
  }

  base::Status st = drive(ctx, what, [&] { return SSL_connect(ssl_.get()); });
  if (st) return st;
  base::Error err = std::move(st).error();
  if (isTlsFailure(err)) return err;
  if (err.has(base::ErrorKind::kCanceled) || err.has(base::ErrorKind::kDeadlineExceeded))
    return base::wrapPrefix(err, what + ": ");
  // The server hung up or the socket failed half way through the
  // handshake: a server that refuses our TLS does exactly that.
  return tlsError(base::ErrorKind::kNetwork, fmt::format("{}: {}", what, err.text()));
}

std::string TlsStream::protocol() const {
  return ssl_ ? SSL_get_version(ssl_.get()) : std::string();
}

std::string TlsStream::cipher() const {
  const char* name = ssl_ ? SSL_get_cipher_name(ssl_.get()) : nullptr;
  return name ? name : std::string();
}

base::Result<size_t> TlsStream::read(const base::Context& ctx, char* buf, size_t len) {
  if (len == 0) return size_t{0};
  // Decrypted bytes may already wait inside OpenSSL; the context still
  // decides first.
  if (auto e = ctx.err()) return *e;
  std::lock_guard lock(io_);
  if (cut_ || !ssl_) return closedError("read");
  size_t got = 0;
  VT_TRY(drive(ctx, fmt::format("tls read {} {}", network_, address_),
               [&] { return SSL_read_ex(ssl_.get(), buf, len, &got); }));
  return got;
}

base::Status TlsStream::write(const base::Context& ctx, std::string_view data) {
  if (auto e = ctx.err()) return *e;
  std::lock_guard lock(io_);
  if (cut_ || !ssl_) return closedError("write");
  const std::string what = fmt::format("tls write {} {}", network_, address_);
  while (!data.empty()) {
    size_t written = 0;
    VT_TRY(drive(ctx, what,
                 [&] { return SSL_write_ex(ssl_.get(), data.data(), data.size(), &written); }));
    data.remove_prefix(written);
  }
  return base::ok();
}

void TlsStream::shutdown() {
  cut_ = true;
  inner_->shutdown();
}

base::Status TlsStream::close() {
  cut_ = true;
  // No close_notify: the MySQL session has ended with COM_QUIT (or is being
  // cut), and sending would race a read still running on another thread.
  return inner_->close();
}

template <class Call>
base::Status TlsStream::drive(const base::Context& ctx, std::string_view what, Call call) {
  for (;;) {
    ERR_clear_error();
    const int ret = call();
    const int sslError = ret == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl_.get(), ret);
    if (sslError == SSL_ERROR_SSL || sslError == SSL_ERROR_SYSCALL) {
      base::Error err = failure(what, sslError);
      // The alert OpenSSL queued tells the server why; best effort.
      (void)flushOut(ctx);
      return err;
    }
    VT_TRY(flushOut(ctx));
    switch (sslError) {
      case SSL_ERROR_NONE:
        return base::ok();
      case SSL_ERROR_WANT_READ:
        VT_TRY(fillIn(ctx));
        break;
      case SSL_ERROR_WANT_WRITE:
        break;  // flushed above
      case SSL_ERROR_ZERO_RETURN:
        return base::Error(base::ErrorKind::kEndOfStream, "EOF");
      default:
        return failure(what, sslError);
    }
  }
}

base::Status TlsStream::flushOut(const base::Context& ctx) {
  while (BIO_ctrl_pending(networkBio_.get()) > 0) {
    const int n = BIO_read(networkBio_.get(), transfer_.data(), static_cast<int>(transfer_.size()));
    if (n <= 0) break;
    VT_TRY(inner_->write(ctx, std::string_view(transfer_.data(), static_cast<size_t>(n))));
  }
  return base::ok();
}

base::Status TlsStream::fillIn(const base::Context& ctx) {
  const size_t room = std::min(BIO_ctrl_get_write_guarantee(networkBio_.get()), transfer_.size());
  // OpenSSL waits for bytes it has no room for: it cannot make progress.
  if (room == 0)
    return tlsError(base::ErrorKind::kNetwork,
                    fmt::format("tls read {} {}: no room for incoming data", network_, address_));
  VT_ASSIGN(size_t n, inner_->read(ctx, transfer_.data(), room));
  if (BIO_write(networkBio_.get(), transfer_.data(), static_cast<int>(n)) != static_cast<int>(n))
    return tlsError(
        base::ErrorKind::kNetwork,
        fmt::format("tls read {} {}: cannot pass on incoming data", network_, address_));
  return base::ok();
}

base::Error TlsStream::failure(std::string_view what, int sslError) {
  std::string reason =
      openSslReason(sslError == SSL_ERROR_SYSCALL ? "connection ended" : "tls protocol error");
  // Without the check the verifier's verdict is not what failed.
  const long verified = plan_.verifyChain ? SSL_get_verify_result(ssl_.get()) : X509_V_OK;
  if (verified != X509_V_OK) reason += fmt::format(": {}", X509_verify_cert_error_string(verified));
  return tlsError(base::ErrorKind::kNetwork, fmt::format("{}: {}", what, reason));
}

base::Error TlsStream::closedError(std::string_view op) const {
  return base::Error(
      base::ErrorKind::kNetwork,
      fmt::format("{} {} {}: use of closed network connection", op, network_, address_));
}

}  // namespace vantrel::mysql
