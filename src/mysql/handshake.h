// The connection-phase packets of protocol 4.1: the server greeting
// (Handshake v10) and the client's HandshakeResponse41.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::mysql {

struct Greeting {
  uint8_t protocol = 0;
  std::string serverVersion;
  uint32_t connectionId = 0;
  std::string nonce;  // auth-plugin-data, without a trailing NUL
  uint32_t capabilities = 0;
  // MariaDB's extended capabilities; 0 from a server that sets CLIENT_MYSQL.
  uint32_t mariadbCapabilities = 0;
  uint8_t charset = 0;
  uint16_t status = 0;
  std::string authPlugin;  // empty when the server names none
};

// Parses a greeting payload. An ERR packet in its place is returned as
// ServerError; a protocol other than 10 or a truncated greeting is a
// kBadConnection error.
base::Result<Greeting> parseGreeting(std::string_view payload);

// The capability flags the client asks for, given the server's and the
// settings: protocol 4.1, secure connection, plugin auth (with length-encoded
// data), transactions, long password and flag, multi results, connection
// attributes, and connect with db / multi statements / session tracking /
// local files when the settings ask for them, each only when the server
// offers it. Never CLIENT_DEPRECATE_EOF; CLIENT_SSL is added by the
// connection when it upgrades to TLS.
// With MariaDB capabilities to ask for (`mariadbCaps` not 0), the client
// leaves out CLIENT_MYSQL, as a MariaDB client does.
uint32_t clientCapabilities(uint32_t serverCaps, const ConnectionSettings& settings,
                            uint32_t mariadbCaps = 0);

// The MariaDB capabilities the client asks for: extended metadata when the
// settings ask for it and the server offers it.
uint32_t mariadbCapabilities(uint32_t serverMariadbCaps, const ConnectionSettings& settings);

// The collation id the handshake announces for `settings.collation` when
// the server's greeting names `serverCollation`: utf8mb4_general_ci for the
// client default, and for the server's default when the greeting names none.
uint8_t announcedCollation(uint16_t collation, uint8_t serverCollation);

// The id of the default collation of character set `name` (case-insensitive;
// "utf8" is utf8mb3), for a connection that asks for it; nullopt for a name
// the protocol's one-byte ids do not cover.
std::optional<uint8_t> defaultCollationOf(std::string_view name);

// The HandshakeResponse41 payload (collation: announcedCollation of the
// settings, with the server's left to the caller to resolve), with the
// MariaDB capabilities in the last four reserved bytes and, when the
// capabilities hold CLIENT_CONNECT_ATTRS, the encoded connection attributes
// (encodeConnectAttributes) at the end.
std::string handshakeResponse(uint32_t clientCaps, const ConnectionSettings& settings,
                              std::string_view authResponse, std::string_view plugin,
                              uint32_t mariadbCaps = 0, std::string_view attributes = {});

// The SSL request: the fixed 32 bytes that begin the handshake response,
// sent alone (with CLIENT_SSL among `clientCaps`) before the TLS handshake.
std::string sslRequest(uint32_t clientCaps, const ConnectionSettings& settings,
                       uint32_t mariadbCaps = 0);

}  // namespace vantrel::mysql
