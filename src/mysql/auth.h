// Authentication responses of the MySQL authentication plugins we speak.
//
// Pure functions over the password and the server's nonce, plus the RSA
// encryption that caching_sha2_password's full authentication needs over an
// unencrypted TCP connection.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace vantrel::mysql {

inline constexpr std::string_view kNativePassword = "mysql_native_password";
inline constexpr std::string_view kCachingSha2Password = "caching_sha2_password";

// SHA1(password) XOR SHA1(nonce[0:20] + SHA1(SHA1(password))); empty for an
// empty password. Only the first 20 bytes of the nonce are used.
std::string nativePasswordScramble(std::string_view password, std::string_view nonce);

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce[0:20]); empty
// for an empty password.
std::string cachingSha2Scramble(std::string_view password, std::string_view nonce);

// Encrypts (password + NUL) XOR nonce (repeated) with the PEM public key,
// RSA_PKCS1_OAEP_PADDING. Errors name what failed (a bad key, for example).
base::Result<std::string> rsaEncryptPassword(std::string_view password, std::string_view nonce,
                                             std::string_view pemPublicKey);

}  // namespace vantrel::mysql
