/*
 * Plays the server's part of an RSA password exchange with OpenSSL: one key pair is made at
 * construction, its public half goes out as PEM text, and its private half opens what was sealed
 * with it.
 */
#include "rsa_key_util.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

namespace vantrel::mysql::testing {

// Generation can fail and leave a null key, which valid() reports.
TestRsaKey::TestRsaKey() : key_(EVP_RSA_gen(2048), &EVP_PKEY_free) {}

std::string TestRsaKey::publicPem() const {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
  if (!bio || PEM_write_bio_PUBKEY(bio.get(), key_.get()) != 1) return "";
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  // The bytes belong to the BIO, so they are copied before it is freed.
  return std::string(data, static_cast<size_t>(n));
}

std::optional<std::string> TestRsaKey::openSealedPassword(std::string_view sealed,
                                                          std::string_view nonce) const {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(
      EVP_PKEY_CTX_new(key_.get(), nullptr), &EVP_PKEY_CTX_free);
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1) {
    return std::nullopt;
  }
  // Ample for a 2048-bit key, whose blocks have 256 bytes.
  std::string plain(512, '\0');
  size_t len = plain.size();
  if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                       reinterpret_cast<const unsigned char*>(sealed.data()), sealed.size()) != 1) {
    return std::nullopt;
  }
  plain.resize(len);
  // The nonce repeats over the password; an empty one skips the loop, which would otherwise divide
  // by zero.
  for (size_t i = 0; i < plain.size() && !nonce.empty(); ++i) plain[i] ^= nonce[i % nonce.size()];
  return plain;
}

}  // namespace vantrel::mysql::testing
