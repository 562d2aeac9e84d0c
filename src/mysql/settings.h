// Client settings of one MySQL connection.
//
// A plain value: every user copies the settings before changing them. The
// dial function, when set, is the only way the client opens its transport.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "mysql/stream.h"

namespace vantrel::mysql {

class TlsContext;

// When a connection upgrades to TLS, and what it checks of the server.
//   disabled         never
//   preferred        when the server offers it over TCP (a Unix socket is
//                    local and stays plain); no certificate check, except
//                    that with sslCa given it is verifyCa over TCP
//   required         always, a Unix socket included; the connection fails
//                    when the server does not offer it; no certificate check
//   verifyCa         required, and the certificate chain must lead to sslCa
//                    (to the system's authorities when sslCa is empty)
//   verifyIdentity   verifyCa, and the certificate must name the host dialled
//                    ("localhost" for a Unix socket)
enum class SslMode { kDisabled, kPreferred, kRequired, kVerifyCa, kVerifyIdentity };

// Opens the transport for (network, address). The context passed carries the
// settings' dial timeout as its deadline.
using DialFn = std::function<base::Result<std::unique_ptr<Stream>>(
    const base::Context&, const std::string& network, const std::string& address)>;

// Values of ConnectionSettings::collation besides a collation id.
inline constexpr uint16_t kClientDefaultCollation = 0;       // utf8mb4_general_ci
inline constexpr uint16_t kServerDefaultCollation = 0xFFFF;  // the server's, from its greeting

struct ConnectionSettings {
  std::string user;
  std::string password;
  std::string network = "unix";  // "unix" or "tcp"
  std::string address;           // socket path, or host:port ([v6]:port)
  std::string database;          // empty: no default database
  DialFn dial;                   // optional; dialStream when empty
  base::Duration dialTimeout = std::chrono::seconds(1);
  // Time zone for date values. The text protocol hands values over as the
  // server's text, so this is carried for callers and never applied.
  std::string timeZone = "UTC";
  // The character set the handshake announces, as the id of a collation
  // (1 to 255), or one of the k*DefaultCollation values above.
  uint16_t collation = kClientDefaultCollation;
  // Largest logical packet payload accepted or sent (a reply packet above it
  // is an error, so a hostile peer cannot make us allocate without bound).
  uint32_t maxPacket = 64u << 20;
  // mysql_native_password may be used; when false such a login is refused.
  bool allowNativePasswords = true;
  // Kept for callers that pool connections; a single Connection has no pool.
  bool checkConnLiveness = true;
  // Driver logging; the client writes no log lines of its own.
  bool logging = false;
  // One query text may hold several statements (CLIENT_MULTI_STATEMENTS).
  bool multiStatements = false;
  // Ask for CLIENT_SESSION_TRACK when the server offers it, so that OK
  // packets carry session-state tracker data (Rows::trackers, OkPacket).
  bool sessionTrack = false;
  // Offer CLIENT_LOCAL_FILES, so that LOAD DATA LOCAL INFILE can run. Even
  // then the client sends a file only when the query that is running names
  // it (QueryOptions::localFiles) and refuses every other request, so a
  // server cannot read the client's files at will.
  bool localInfile = false;
  // Ask a MariaDB server for its extended type information in column
  // definitions (ColumnInfo::extendedTypeName and extendedFormat), which a
  // case's metadata output shows.
  bool extendedMetadata = false;
  // TLS: the mode, and PEM files for the trusted authority and the client's
  // own certificate and key (empty: none).
  SslMode sslMode = SslMode::kPreferred;
  std::string sslCa;
  std::string sslCert;
  std::string sslKey;
  // Optional: the TLS context made from the files above once (prepareTls),
  // shared by every copy of the settings so that connections do not read
  // the files again. A connection that upgrades without one, or with one
  // made from other files, makes its own.
  std::shared_ptr<const TlsContext> tlsContext;
  // caching_sha2_password's full authentication over a transport that is
  // not private (see passwordRoute in auth.h) seals the password with the
  // server's RSA key: the PEM file named here, or, when
  // getServerPublicKey allows it, the key the server sends on request. With
  // neither such a login is refused rather than the password exposed.
  std::string serverPublicKey;
  bool getServerPublicKey = false;
};

// The settings' own dial, or else a plain dial of the network and address
// bounded by the dial timeout: what opens a connection's transport.
DialFn effectiveDial(const ConnectionSettings& settings);

}  // namespace vantrel::mysql
