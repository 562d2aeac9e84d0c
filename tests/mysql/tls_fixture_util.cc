/*
 * Builds a small certificate hierarchy on disk and plays the server end of a TLS connection with
 * it. create() makes the keys and certificates in memory, the authority first because the server
 * and client certificates are signed with its key, and then writes them as PEM files under dir_.
 * TlsServerSide loads the server pair from those files, so the fixture's directory must still
 * exist when it is constructed. After that, accept() has to succeed before packets are read or
 * written. A failed setup leaves ssl_ null, which accept(), readPacket() and writePacket() check
 * first.
 */
#include "tls_fixture_util.h"

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <csignal>

#include <cstdlib>
#include <filesystem>

#include "mysql/wire.h"

namespace vantrel::mysql::testing {

namespace {

using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using CertPtr = std::unique_ptr<X509, decltype(&X509_free)>;

// A certificate with its key.
struct Signed {
  KeyPtr key{nullptr, &EVP_PKEY_free};
  CertPtr cert{nullptr, &X509_free};
};

// Takes the oldest entry of this thread's OpenSSL error queue and drops the rest, so that a later
// failure does not report a leftover reason.
std::string sslReason() {
  char buf[256];
  ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A null issuer means self signed, so the certificate stands in as its own issuer in the context.
// X509_add_ext stores a copy, which is why the extension is freed here whether or not it was
// added.
bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return added;
}

// A P-256 key and a certificate for `commonName`, signed by `issuer` (self
// signed when null). An authority gets the CA constraint; any other
// certificate the subject alternative names `altNames` ("DNS:..,IP:..").
base::Result<Signed> makeCertificate(const char* commonName, long serial, const Signed* issuer,
                                     bool authority, const char* altNames) {
  Signed out;
  out.key.reset(EVP_EC_gen("P-256"));
  out.cert.reset(X509_new());
  if (!out.key || !out.cert) return base::errorf("make {}: {}", commonName, sslReason());
  X509* cert = out.cert.get();
  // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Validity starts an hour in the past, so a slightly slow clock still accepts the certificate,
  // and ends 30 days from now.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 30L * 24 * 3600);
  // The public key must be set before the extensions: the "hash" subject key identifier is
  // computed from it.
  X509_set_pubkey(cert, out.key.get());
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("vantrel tests"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
  // The name is copied, so for a self-signed certificate both of its entries must already have
  // been added above.
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509* issuerCert = issuer ? issuer->cert.get() : nullptr;
  bool ok = true;
  if (authority) {
    ok = addExtension(cert, issuerCert, NID_basic_constraints, "critical,CA:TRUE") &&
         addExtension(cert, issuerCert, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         addExtension(cert, issuerCert, NID_subject_key_identifier, "hash");
  } else {
    // altNames must not be null on this path; create() passes null only for authorities.
    ok = addExtension(cert, issuerCert, NID_basic_constraints, "CA:FALSE") &&
         addExtension(cert, issuerCert, NID_subject_alt_name, altNames);
  }
  // Signing comes last because the signature covers every field and extension set above.
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  if (!ok || X509_sign(cert, signer, EVP_sha256()) == 0)
    return base::errorf("sign {}: {}", commonName, sslReason());
  return out;
}

// Writes the certificate if one is given, otherwise the key. The key is written without a cipher,
// so loading it asks for no passphrase.
base::Status writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_file(path.c_str(), "w"), &BIO_free);
  if (!bio) return base::errorf("write {}: {}", path, sslReason());
  const bool ok =
      cert ? PEM_write_bio_X509(bio.get(), cert) == 1
           : PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  if (!ok) return base::errorf("write {}: {}", path, sslReason());
  return base::ok();
}

base::Status writePair(const std::string& certPath, const std::string& keyPath, const Signed& s) {
  VT_TRY(writePem(certPath, s.cert.get(), nullptr));
  // An empty keyPath skips the key. The two authorities are written this way, so their keys exist
  // only in memory and are gone when create() returns.
  if (!keyPath.empty()) VT_TRY(writePem(keyPath, nullptr, s.key.get()));
  return base::ok();
}

}  // namespace

base::Result<std::unique_ptr<TlsFixture>> TlsFixture::create() {
  std::unique_ptr<TlsFixture> f(new TlsFixture());
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-tls-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::systemError("mkdtemp", errno);
  // Set before any certificate is made, so that a failure in a later step still removes the
  // directory through the destructor.
  f->dir_ = tmpl;
  VT_ASSIGN(Signed ca, makeCertificate("vantrel test CA", 1, nullptr, true, nullptr));
  VT_ASSIGN(Signed server,
            makeCertificate("localhost", 2, &ca, false, "DNS:localhost,IP:127.0.0.1"));
  VT_ASSIGN(Signed client, makeCertificate("vantrel client", 3, &ca, false, "DNS:vantrel.client"));
  VT_ASSIGN(Signed other, makeCertificate("unrelated test CA", 4, nullptr, true, nullptr));
  VT_TRY(writePair(f->caPath(), "", ca));
  VT_TRY(writePair(f->serverCertPath(), f->serverKeyPath(), server));
  VT_TRY(writePair(f->clientCertPath(), f->clientKeyPath(), client));
  VT_TRY(writePair(f->otherCaPath(), "", other));
  return f;
}

TlsFixture::~TlsFixture() {
  if (dir_.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> TlsFixture::serverParameters() const {
  return {"ssl_ca=" + caPath(), "ssl_cert=" + serverCertPath(), "ssl_key=" + serverKeyPath()};
}

TlsServerSide::TlsServerSide(const TlsFixture& fixture, int fd) {
  // OpenSSL writes with write(): a client that went away must fail the
  // write, not kill the test with SIGPIPE. Blocked for this thread only.
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
  timeval limit{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  // If loading fails, ssl_ stays null and accept() returns false without touching error_, which
  // keeps the reason found here. The certificate is loaded before the key so that OpenSSL can
  // check that the two match.
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_ ||
      SSL_CTX_use_certificate_file(ctx_, fixture.serverCertPath().c_str(), SSL_FILETYPE_PEM) != 1 ||
      SSL_CTX_use_PrivateKey_file(ctx_, fixture.serverKeyPath().c_str(), SSL_FILETYPE_PEM) != 1) {
    error_ = sslReason();
    return;
  }
  // No session tickets: nothing is written but what a script asks for.
  SSL_CTX_set_num_tickets(ctx_, 0);
  ssl_ = SSL_new(ctx_);
  if (ssl_) SSL_set_fd(ssl_, fd);
}

TlsServerSide::~TlsServerSide() {
  // Both calls accept null, so a half-built object is fine. SSL_set_fd does not take ownership:
  // the caller still has to close the descriptor. No close_notify is sent.
  SSL_free(ssl_);
  SSL_CTX_free(ctx_);
}

bool TlsServerSide::accept() {
  if (!ssl_) return false;
  if (SSL_accept(ssl_) == 1) return true;
  error_ = sslReason();
  return false;
}

bool TlsServerSide::readExact(char* out, size_t n) {
  size_t got = 0;
  // One read returns at most the rest of one TLS record, so a packet may take several. A close, an
  // error or a timeout gives false, and the bytes read so far are lost to the caller.
  while (got < n) {
    size_t k = 0;
    if (SSL_read_ex(ssl_, out + got, n - got, &k) != 1) return false;
    got += k;
  }
  return true;
}

std::optional<std::string> TlsServerSide::readPacket(uint8_t* seq) {
  char h[4];
  if (!ssl_ || !readExact(h, 4)) return std::nullopt;
  // The length is three bytes, low byte first, followed by the sequence number: 05 01 00 02 means
  // 5 + 256 = 261 bytes with sequence 2. The casts keep bytes from 0x80 up from turning negative
  // where char is signed.
  size_t len = static_cast<uint8_t>(h[0]) | static_cast<uint8_t>(h[1]) << 8 |
               static_cast<uint8_t>(h[2]) << 16;
  if (seq) *seq = static_cast<uint8_t>(h[3]);
  std::string payload(len, '\0');
  // A zero length yields an empty string, which differs from the nullopt of a failed read. By now
  // *seq is already set, even if the payload fails to arrive.
  if (len && !readExact(payload.data(), len)) return std::nullopt;
  return payload;
}

void TlsServerSide::writePacket(std::string_view payload, uint8_t seq) {
  if (!ssl_) return;
  // Header and payload go out in a single write. The payload is never split, so its size must fit
  // the three-byte length, at most 16777215.
  std::string frame;
  putU24(frame, static_cast<uint32_t>(payload.size()));
  putU8(frame, seq);
  frame.append(payload);
  // The result is dropped on purpose: a script learns of a lost client from its next read, not
  // from here.
  size_t written = 0;
  (void)SSL_write_ex(ssl_, frame.data(), frame.size(), &written);
}

}  // namespace vantrel::mysql::testing
