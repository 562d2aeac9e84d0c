#include "mysql/auth.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <memory>

namespace vantrel::mysql {

namespace {

std::string digest(const EVP_MD* md, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, md, nullptr) != 1) std::abort();
  return std::string(reinterpret_cast<const char*>(out), len);
}

std::string sha1(std::string_view d) { return digest(EVP_sha1(), d); }
std::string sha256(std::string_view d) { return digest(EVP_sha256(), d); }

std::string xorInto(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// The text of OpenSSL's latest queued error, or `fallback`.
std::string opensslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

}  // namespace

std::string nativePasswordScramble(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  std::string stage1 = sha1(password);
  std::string stage2 = sha1(stage1);
  std::string salted(nonce.substr(0, 20));
  salted += stage2;
  return xorInto(stage1, sha1(salted));
}

std::string cachingSha2Scramble(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  std::string h1 = sha256(password);
  std::string h2 = sha256(h1);
  std::string salted = h2;
  salted += nonce.substr(0, 20);
  return xorInto(h1, sha256(salted));
}

base::Result<std::string> rsaEncryptPassword(std::string_view password, std::string_view nonce,
                                             std::string_view pemPublicKey) {
  if (nonce.empty()) return base::errorf("caching_sha2_password: empty server nonce");
  std::string plain(password);
  plain.push_back('\0');
  for (size_t i = 0; i < plain.size(); ++i)
    plain[i] = static_cast<char>(plain[i] ^ nonce[i % nonce.size()]);

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pemPublicKey.data(), static_cast<int>(pemPublicKey.size())), &BIO_free);
  if (!bio) return base::errorf("caching_sha2_password: out of memory");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PUBKEY(bio.get(), nullptr, nullptr, nullptr), &EVP_PKEY_free);
  if (!key)
    return base::errorf("caching_sha2_password: cannot read the server's public key: {}",
                        opensslReason("not a PEM public key"));
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> pctx(
      EVP_PKEY_CTX_new(key.get(), nullptr), &EVP_PKEY_CTX_free);
  size_t outLen = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(plain.data());
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &outLen, in, plain.size()) != 1)
    return base::errorf("caching_sha2_password: rsa encryption setup failed: {}",
                        opensslReason("unsupported key"));
  std::string out(outLen, '\0');
  if (EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       plain.size()) != 1)
    return base::errorf("caching_sha2_password: rsa encryption failed: {}",
                        opensslReason("password too long for the key"));
  out.resize(outLen);
  return out;
}

}  // namespace vantrel::mysql
