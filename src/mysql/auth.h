// Authentication responses of the MySQL authentication plugins we speak.
//
// Pure functions over the password and the server's nonce, plus the RSA
// encryption that caching_sha2_password's full authentication needs over an
// unencrypted TCP connection.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::mysql {

inline constexpr std::string_view kNativePassword = "mysql_native_password";
inline constexpr std::string_view kCachingSha2Password = "caching_sha2_password";
// The pre-4.1 method, which servers still offer for accounts made with
// OLD_PASSWORD(): its scramble is weak, but it is still no clear password.
inline constexpr std::string_view kOldPassword = "mysql_old_password";

// SHA1(password) XOR SHA1(nonce[0:20] + SHA1(SHA1(password))); empty for an
// empty password. Only the first 20 bytes of the nonce are used.
std::string nativePasswordScramble(std::string_view password, std::string_view nonce);

// The pre-4.1 scramble of the password with the first 8 bytes of the nonce:
// 8 bytes and a terminating NUL; empty for an empty password.
std::string oldPasswordScramble(std::string_view password, std::string_view nonce);

// An authentication switch request (payload beginning 0xFE): the method the
// server asks for and its new nonce. A bare 0xFE is the old servers' request
// for the old method with the first nonce (`firstNonce`).
struct AuthSwitch {
  std::string plugin;
  std::string nonce;
};
AuthSwitch parseAuthSwitch(std::string_view payload, std::string_view firstNonce);

// The answer to a switch to `plugin` for the scramble methods, native and
// old; an AuthenticationFailure naming any other method.
base::Result<std::string> scrambledAnswer(std::string_view plugin, std::string_view password,
                                          std::string_view nonce);

// SHA256(password) XOR SHA256(SHA256(SHA256(password)) + nonce[0:20]); empty
// for an empty password.
std::string cachingSha2Scramble(std::string_view password, std::string_view nonce);

// Encrypts (password + NUL) XOR nonce (repeated) with the PEM public key,
// RSA_PKCS1_OAEP_PADDING. Errors name what failed (a bad key, for example).
base::Result<std::string> rsaEncryptPassword(std::string_view password, std::string_view nonce,
                                             std::string_view pemPublicKey);

// How caching_sha2_password's full authentication hands the password over.
enum class PasswordRoute {
  kClear,         // as it is, NUL-terminated: the transport is private
  kKeyFile,       // sealed with the key in settings.serverPublicKey
  kRequestedKey,  // sealed with the key the server sends when asked
};

// Whether the transport keeps what it carries private from everyone but the
// server: a Unix socket, TCP to a loopback address ("localhost", 127.0.0.0/8,
// ::1: the bytes never leave the machine, like a socket's), or TLS whose
// certificate was verified (`verifiedTls`). TLS without a certificate check
// is not: anyone in the path may be the peer.
bool privateTransport(const ConnectionSettings& settings, bool verifiedTls);

// The route for the password, or, when the transport is not private and the
// settings give no key file and do not allow asking the server for its key,
// an AuthenticationFailure saying how to allow it.
base::Result<PasswordRoute> passwordRoute(const ConnectionSettings& settings, bool verifiedTls);

}  // namespace vantrel::mysql
