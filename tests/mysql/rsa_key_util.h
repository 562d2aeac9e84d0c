// A throw-away RSA key pair for tests of the caching_sha2_password exchange:
// the fake server hands out its public key and opens what the client sealed.
#pragma once

#include <openssl/evp.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::mysql::testing {

class TestRsaKey {
 public:
  TestRsaKey();  // a fresh 2048-bit key
  bool valid() const { return key_ != nullptr; }
  // The public key in PEM form, as a server sends it.
  std::string publicPem() const;
  // Decrypts an OAEP-sealed password and undoes the nonce XOR; nullopt when
  // it does not decrypt.
  std::optional<std::string> openSealedPassword(std::string_view sealed,
                                                std::string_view nonce) const;

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
};

}  // namespace vantrel::mysql::testing
