/*
 * Builds the OpenSSL client context that TLS connections share, from the PEM files named in the
 * settings. prepareTls() calls create(), which loads the authorities, then the certificate, then
 * its key, and stops at the first failure. Reasons come from OpenSSL's per-thread error queue,
 * which is emptied before the work and again once a failure has been reported. The finished
 * context remembers the three paths, so madeFor() can tell whether other settings may reuse it.
 */
#include "mysql/tls_context.h"

#include <openssl/err.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/text.h"
#include "mysql/connect_failure.h"

namespace vantrel::mysql {

namespace {

// An encrypted private key would make OpenSSL ask for its pass phrase on
// the terminal; answering with no pass phrase makes loading it fail instead.
int noPassphrase(char*, int, int, void*) { return 0; }

base::Error fileError(std::string_view what, const std::string& path, std::string reason) {
  return tlsError(base::ErrorKind::kPlain,
                  fmt::format("{} {}: {}", what, base::quote(path), std::move(reason)));
}

// The file must be readable; OpenSSL's own texts for a missing file say less.
base::Status checkReadable(std::string_view what, const std::string& path) {
  if (::access(path.c_str(), R_OK) != 0) return fileError(what, path, base::systemReason(errno));
  return base::ok();
}

}  // namespace

std::string openSslReason(const char* fallback) {
  // Peeking is enough: the whole queue is dropped below, after the text has been copied.
  const unsigned long code = ERR_peek_error();
  std::string reason = fallback;
  if (code != 0) {
    if (const char* text = ERR_reason_error_string(code)) {
      reason = text;
    } else {
      char buf[256];
      // Some codes have no reason text; this form spells out the code itself, cut to fit the
      // buffer.
      ERR_error_string_n(code, buf, sizeof buf);
      reason = buf;
    }
  }
  ERR_clear_error();
  return reason;
}

TlsContext::TlsContext(SSL_CTX* ctx, const ConnectionSettings& settings)
    : ctx_(ctx), ca_(settings.sslCa), cert_(settings.sslCert), key_(settings.sslKey) {}

// Drops one reference only: OpenSSL keeps the context alive for SSL objects still made from it.
TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

// Compares the paths as given, not the contents: a file rewritten under the same path still
// matches.
bool TlsContext::madeFor(const ConnectionSettings& settings) const {
  return ca_ == settings.sslCa && cert_ == settings.sslCert && key_ == settings.sslKey;
}

base::Result<std::shared_ptr<const TlsContext>> TlsContext::create(
    const ConnectionSettings& settings) {
  if (!settings.sslKey.empty() && settings.sslCert.empty())
    return tlsError(base::ErrorKind::kPlain, fmt::format("ssl key {} given without an ssl cert",
                                                         base::quote(settings.sslKey)));
  // openSslReason() reports the oldest error, so one left by earlier work on this thread would be
  // blamed for a failure here.
  ERR_clear_error();
  SSL_CTX* raw = SSL_CTX_new(TLS_client_method());
  if (!raw)
    return tlsError(base::ErrorKind::kPlain,
                    "cannot create a TLS context: " + openSslReason("out of memory"));
  // Owned from here on, so every way out frees it.
  std::shared_ptr<const TlsContext> context(new TlsContext(raw, settings));
  SSL_CTX_set_min_proto_version(raw, TLS1_2_VERSION);
  SSL_CTX_set_default_passwd_cb(raw, noPassphrase);
  if (!settings.sslCa.empty()) {
    VT_TRY(checkReadable("ssl ca", settings.sslCa));
    if (SSL_CTX_load_verify_locations(raw, settings.sslCa.c_str(), nullptr) != 1)
      return fileError("ssl ca", settings.sslCa, openSslReason("no certificate found"));
  } else if (SSL_CTX_set_default_verify_paths(raw) != 1) {
    return tlsError(base::ErrorKind::kPlain, "cannot use the system's trusted authorities: " +
                                                 openSslReason("unknown reason"));
  }
  if (!settings.sslCert.empty()) {
    const std::string& key = settings.sslKey.empty() ? settings.sslCert : settings.sslKey;
    VT_TRY(checkReadable("ssl cert", settings.sslCert));
    VT_TRY(checkReadable("ssl key", key));
    // The certificate must go in before the key, because loading the key is what compares the two.
    if (SSL_CTX_use_certificate_chain_file(raw, settings.sslCert.c_str()) != 1)
      return fileError("ssl cert", settings.sslCert, openSslReason("no certificate found"));
    const std::string mismatch =
        fmt::format("does not match ssl cert {}", base::quote(settings.sslCert));
    if (SSL_CTX_use_PrivateKey_file(raw, key.c_str(), SSL_FILETYPE_PEM) != 1) {
      // OpenSSL compares the key with the certificate as it loads it.
      if (ERR_GET_REASON(ERR_peek_error()) != X509_R_KEY_VALUES_MISMATCH)
        return fileError("ssl key", key, openSslReason("no private key found"));
      // The reason is fixed text here, so openSslReason() does not run and the queue has to be
      // emptied by hand.
      ERR_clear_error();
      return fileError("ssl key", key, mismatch);
    }
    if (SSL_CTX_check_private_key(raw) != 1) {
      ERR_clear_error();
      return fileError("ssl key", key, mismatch);
    }
  }
  return context;
}

base::Status prepareTls(ConnectionSettings& settings) {
  // Dropped first, so that a disabled mode or a failed create() leaves no context from earlier
  // settings.
  settings.tlsContext.reset();
  if (settings.sslMode == SslMode::kDisabled) return base::ok();
  VT_ASSIGN(settings.tlsContext, TlsContext::create(settings));
  return base::ok();
}

}  // namespace vantrel::mysql
