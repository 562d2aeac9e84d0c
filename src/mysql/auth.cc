/*
 * Computes what the client sends to prove a password to a MySQL server: three hash scrambles keyed
 * by the server's nonce, and an RSA-sealed password for caching_sha2_password's full
 * authentication. A switch request goes through parseAuthSwitch, whose plugin and nonce then feed
 * scrambledAnswer. Before a full authentication, passwordRoute decides whether the password may
 * travel as it is or needs rsaEncryptPassword. The functions keep no state between calls.
 */
#include "mysql/auth.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <arpa/inet.h>

#include <cstdint>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "mysql/connect_failure.h"
#include "mysql/tls_policy.h"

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

// `b` must be at least as long as `a`, since only `a` bounds the loop; callers pass two digests of
// the same hash.
std::string xorInto(std::string a, std::string_view b) {
  for (size_t i = 0; i < a.size(); ++i) a[i] = static_cast<char>(a[i] ^ b[i]);
  return a;
}

// The text of OpenSSL's latest queued error, or `fallback`.
std::string opensslReason(const char* fallback) {
  unsigned long code = ERR_get_error();
  // Empties the rest of the thread's error queue, so that a later failure cannot report a leftover
  // entry.
  ERR_clear_error();
  if (code == 0) return fallback;
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// The pre-4.1 password hash: two 31-bit values.
std::pair<uint32_t, uint32_t> oldHash(std::string_view text) {
  uint32_t nr = 1345345333u, add = 7, nr2 = 0x12345671u;
  for (char ch : text) {
    if (ch == ' ' || ch == '\t') continue;  // the old method skips blanks
    // Goes through unsigned char because a sign-extended byte above 127 would change the hash.
    const uint32_t tmp = static_cast<unsigned char>(ch);
    // Wrapping at 32 bits is harmless: sums, products, left shifts and XOR never carry a bit
    // downward, so the 31 bits returned do not depend on the wider ones.
    nr ^= (((nr & 63) + add) * tmp) + (nr << 8);
    nr2 += (nr2 << 8) ^ nr;
    add += tmp;
  }
  return {nr & 0x7FFFFFFFu, nr2 & 0x7FFFFFFFu};
}

// The old method's pseudo-random sequence.
class OldRandom {
 public:
  OldRandom(uint32_t seed1, uint32_t seed2) : seed1_(seed1 % kMax), seed2_(seed2 % kMax) {}
  // The second seed is computed from the already updated first, so the two steps cannot be
  // swapped. Seeds 1 and 2 become 5 and 40, and the result is 5 / kMax. The remainder keeps every
  // result below 1.
  double next() {
    seed1_ = (seed1_ * 3 + seed2_) % kMax;
    seed2_ = (seed1_ + seed2_ + 33) % kMax;
    return static_cast<double>(seed1_) / static_cast<double>(kMax);
  }

 private:
  static constexpr uint64_t kMax = 0x3FFFFFFF;
  uint64_t seed1_, seed2_;
};

// Judges the text alone, without a lookup: a name other than "localhost" counts as remote even if
// it resolves to 127.0.0.1.
bool loopbackHost(const std::string& host) {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1)
    return (ntohl(v4.s_addr) >> 24) == 127;  // 127.0.0.0/8
  in6_addr v6{};
  return ::inet_pton(AF_INET6, host.c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

}  // namespace

bool privateTransport(const ConnectionSettings& settings, bool verifiedTls) {
  if (verifiedTls || settings.network == "unix") return true;
  return loopbackHost(tlsPeerName(settings.network, settings.address));
}

base::Result<PasswordRoute> passwordRoute(const ConnectionSettings& settings, bool verifiedTls) {
  // A private transport wins even when a key is configured; after that, a key file is preferred to
  // asking the server.
  if (privateTransport(settings, verifiedTls)) return PasswordRoute::kClear;
  if (!settings.serverPublicKey.empty()) return PasswordRoute::kKeyFile;
  if (settings.getServerPublicKey) return PasswordRoute::kRequestedKey;
  return authenticationError(
      "caching_sha2_password needs the password over a connection that is not private "
      "(plain TCP, or TLS without a certificate check): give the server's public key "
      "(--server-public-key FILE), allow asking the server for it "
      "(--get-server-public-key), or verify the server's certificate (--ssl-mode verify-ca)");
}

std::string nativePasswordScramble(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  std::string stage1 = sha1(password);
  std::string stage2 = sha1(stage1);
  std::string salted(nonce.substr(0, 20));
  salted += stage2;
  // The server can rebuild the mask from the nonce and its stored double hash, recover stage1 and
  // check that it hashes to the stored value.
  return xorInto(stage1, sha1(salted));
}

std::string oldPasswordScramble(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  constexpr size_t kOldScramble = 8;
  const auto [p1, p2] = oldHash(password);
  const auto [m1, m2] = oldHash(nonce.substr(0, kOldScramble));
  OldRandom rnd(p1 ^ m1, p2 ^ m2);
  std::string out(kOldScramble, '\0');
  // Each draw gives 0 to 30, so these bytes are 64 to 94. XOR with `extra`, the ninth draw,
  // touches only the low five bits and leaves 64 to 95: the terminator stays the only NUL.
  for (char& c : out) c = static_cast<char>(static_cast<int>(rnd.next() * 31) + 64);
  const auto extra = static_cast<char>(static_cast<int>(rnd.next() * 31));
  for (char& c : out) c = static_cast<char>(c ^ extra);
  out.push_back('\0');
  return out;
}

AuthSwitch parseAuthSwitch(std::string_view payload, std::string_view firstNonce) {
  std::string_view rest = payload.substr(payload.empty() ? 0 : 1);
  if (rest.empty()) return AuthSwitch{std::string(kOldPassword), std::string(firstNonce)};
  const size_t zero = rest.find('\0');
  AuthSwitch s;
  // Without a NUL, `zero` is npos: the whole rest is the plugin name and the nonce stays empty.
  s.plugin = std::string(rest.substr(0, zero));
  if (zero != std::string_view::npos) s.nonce = std::string(rest.substr(zero + 1));
  // Drops the one NUL that ends the challenge, so 21 bytes become 20. rsaEncryptPassword repeats
  // the nonce by its length, and a leftover NUL would shift every byte after the first round.
  if (!s.nonce.empty() && s.nonce.back() == '\0') s.nonce.pop_back();
  return s;
}

base::Result<std::string> scrambledAnswer(std::string_view plugin, std::string_view password,
                                          std::string_view nonce) {
  // The nonce's length is not checked here; changeUserAuthAnswer does that before calling.
  if (plugin == kNativePassword) return nativePasswordScramble(password, nonce);
  if (plugin == kOldPassword) return oldPasswordScramble(password, nonce);
  return authenticationError(
      fmt::format("this authentication plugin is not supported: {}", plugin));
}

std::string cachingSha2Scramble(std::string_view password, std::string_view nonce) {
  if (password.empty()) return {};
  std::string h1 = sha256(password);
  std::string h2 = sha256(h1);
  std::string salted = h2;
  // The nonce follows the hash here, while nativePasswordScramble puts it first.
  salted += nonce.substr(0, 20);
  return xorInto(h1, sha256(salted));
}

base::Result<std::string> rsaEncryptPassword(std::string_view password, std::string_view nonce,
                                             std::string_view pemPublicKey) {
  // An empty nonce would make the modulo below divide by zero.
  if (nonce.empty()) return base::errorf("caching_sha2_password: empty server nonce");
  std::string plain(password);
  // The NUL is added before the XOR, so it is masked too. With a 20-byte nonce, byte 20 of the
  // text meets nonce[0] again.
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
  // Short-circuiting keeps the order OpenSSL needs: init, padding, then a size query with a null
  // output, which encrypts nothing.
  if (!pctx || EVP_PKEY_encrypt_init(pctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(pctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_encrypt(pctx.get(), nullptr, &outLen, in, plain.size()) != 1)
    return base::errorf("caching_sha2_password: rsa encryption setup failed: {}",
                        opensslReason("unsupported key"));
  std::string out(outLen, '\0');
  // `outLen` goes in as the buffer's capacity and comes back as the bytes written, hence the
  // resize. OAEP limits the input: a 2048-bit key takes 256 - 42 = 214 bytes, the NUL included.
  if (EVP_PKEY_encrypt(pctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen, in,
                       plain.size()) != 1)
    return base::errorf("caching_sha2_password: rsa encryption failed: {}",
                        opensslReason("password too long for the key"));
  out.resize(outLen);
  return out;
}

}  // namespace vantrel::mysql
