/*
 * Turns the configured mode, the address and the server's offer into a TlsPlan, without any I/O.
 * planTls() first settles the cases that may stay plain, then treats what is left as demanding TLS
 * and takes the peer's name from tlsPeerName(). One table serves both parsing and printing of mode
 * names, so the two cannot drift apart.
 */
#include "mysql/tls_policy.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <array>
#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "base/text.h"
#include "mysql/connect_failure.h"

namespace vantrel::mysql {

namespace {

constexpr std::array<std::pair<SslMode, std::string_view>, 5> kModeNames = {{
    {SslMode::kDisabled, "disabled"},
    {SslMode::kPreferred, "preferred"},
    {SslMode::kRequired, "required"},
    {SslMode::kVerifyCa, "verify-ca"},
    {SslMode::kVerifyIdentity, "verify-identity"},
}};

}  // namespace

std::string_view sslModeName(SslMode mode) {
  for (const auto& [m, name] : kModeNames)
    if (m == mode) return name;
  return "unknown";
}

base::Result<SslMode> parseSslMode(std::string_view text) {
  std::string normal(text);
  // tolower() is undefined for negative values other than EOF, hence the cast through unsigned
  // char.
  for (char& c : normal)
    c = c == '_' ? '-' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [mode, name] : kModeNames)
    if (normal == name) return mode;
  return base::errorf(
      "invalid ssl mode {}: expected disabled, preferred, required, verify-ca or verify-identity",
      base::quote(text));
}

base::Result<TlsPlan> planTls(const ConnectionSettings& settings, bool serverOffersTls) {
  SslMode mode = settings.sslMode;
  const bool socket = settings.network == "unix";
  TlsPlan plan;
  if (mode == SslMode::kDisabled) return plan;
  if (mode == SslMode::kPreferred) {
    if (socket) return plan;
    if (settings.sslCa.empty()) {
      plan.upgrade = serverOffersTls;
      return plan;
    }
    // From here on it counts as verify-ca, so a server without TLS is an error instead of a plain
    // connection, and that error names verify-ca.
    mode = SslMode::kVerifyCa;
  }
  if (!serverOffersTls)
    return tlsError(base::ErrorKind::kPlain,
                    fmt::format("server at {} {} does not offer TLS (ssl mode {})",
                                settings.network, settings.address, sslModeName(mode)));
  plan.upgrade = true;
  plan.verifyChain = mode == SslMode::kVerifyCa || mode == SslMode::kVerifyIdentity;
  plan.verifyHost = mode == SslMode::kVerifyIdentity;
  // Filled in without a host check too, since the handshake also sends it as the server name.
  plan.peerName = tlsPeerName(settings.network, settings.address);
  return plan;
}

std::string tlsPeerName(std::string_view network, std::string_view address) {
  if (network == "unix") return "localhost";
  std::string_view host;
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    // In "[::1]:3306" the bracket closes at 4, so 3 characters from 1 give "::1"; without a
    // closing bracket the whole rest is taken.
    host = address.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1);
  } else {
    // Without a colon rfind() gives npos, and the whole address is the host.
    host = address.substr(0, address.rfind(':'));
  }
  return host.empty() ? "localhost" : std::string(host);
}

bool isIpAddress(const std::string& host) {
  in6_addr v6{};
  in_addr v4{};
  return ::inet_pton(AF_INET, host.c_str(), &v4) == 1 ||
         ::inet_pton(AF_INET6, host.c_str(), &v6) == 1;
}

}  // namespace vantrel::mysql
