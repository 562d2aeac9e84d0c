// When a connection upgrades to TLS, and what it checks of the server.
//
// Pure decisions from the settings and the server's greeting; the TLS work
// itself is in tls_context and tls_stream.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::mysql {

// "disabled", "preferred", "required", "verify-ca", "verify-identity".
std::string_view sslModeName(SslMode mode);

// The mode named by `text`: the names above, in any letter case and with
// "_" for "-" (the stock clients' VERIFY_CA reads as verify-ca). An unknown
// name is an error naming it and the accepted ones.
base::Result<SslMode> parseSslMode(std::string_view text);

struct TlsPlan {
  bool upgrade = false;      // send the SSL request and run the TLS handshake
  bool verifyChain = false;  // the certificate chain must lead to a trusted authority
  bool verifyHost = false;   // and the certificate must name `peerName`
  std::string peerName;      // the name the server is known by (see tlsPeerName)
};

// Decides the upgrade for a server whose greeting does or does not offer
// TLS. Over TCP, preferred upgrades when offered; with sslCa given it is
// verifyCa instead (a CA alone asks for the check). A Unix socket stays
// plain unless the mode is required or stricter: the socket is local, and
// asking for TLS explicitly gets it there too, as the stock clients do.
// A mode that demands TLS of a server that does not offer it is a TlsFailure
// naming the address.
base::Result<TlsPlan> planTls(const ConnectionSettings& settings, bool serverOffersTls);

// The name a server certificate must carry under verifyIdentity: the host
// part of a TCP address ("db.example" of "db.example:3306", "::1" of
// "[::1]:3306"), "localhost" for an empty host and for a Unix socket.
std::string tlsPeerName(std::string_view network, std::string_view address);

// Whether `host` is an IPv4 or IPv6 address rather than a host name.
bool isIpAddress(const std::string& host);

}  // namespace vantrel::mysql
