/*
 * Builds error values that pair a readable text with a ServerError detail holding the code,
 * SQLSTATE and message separately. The fixed client errors and the translated connect failures all
 * go through serverError, so asServerError finds them just as it finds errors sent by a server.
 */
#include "mysql/server_error.h"

#include <fmt/format.h>

#include "mysql/connect_failure.h"
#include "mysql/tls_policy.h"

namespace vantrel::mysql {

base::Error serverError(uint16_t code, std::string sqlState, std::string message) {
  // Formatted before the return below moves sqlState and message into the detail; after that both
  // strings would be spent.
  std::string text = sqlState.empty() ? fmt::format("Error {}: {}", code, message)
                                      : fmt::format("Error {} ({}): {}", code, sqlState, message);
  return base::Error(base::ErrorKind::kServer, std::move(text),
                     std::make_shared<ServerError>(code, std::move(sqlState), std::move(message)));
}

base::Error serverGoneError() {
  return serverError(kServerGoneCode, "HY000", "Tirnavale server has gone away");
}

base::Error serverLostError() {
  return serverError(kServerLostCode, "HY000", "Lost connection to MySQL server during query");
}

std::optional<base::Error> clientConnectError(const base::Error& connectError,
                                              std::string_view network, std::string_view address) {
  // Checked ahead of the failure detail, so a canceled attempt yields nullopt whatever else the
  // error carries.
  if (classifyConnectFailure(connectError) == ConnectFailure::kCanceled) return std::nullopt;
  const ConnectFailureDetail* failed = findConnectFailure(connectError);
  if (failed == nullptr) return std::nullopt;
  switch (failed->failure) {
    case ConnectFailure::kRefused:
    case ConnectFailure::kNoSocket:
    case ConnectFailure::kUnreachable:
    case ConnectFailure::kTimedOut:
      // A refused dial of /run/db.sock on Linux, errno 111, gives "Error 2002 (HY000): Can't
      // connect to local server through socket '/run/db.sock' (111)".
      if (network == "unix")
        return serverError(kSocketConnectCode, "HY000",
                           fmt::format("Can't connect to local server through socket '{}' ({})",
                                       address, failed->code));
      return serverError(kHostConnectCode, "HY000",
                         fmt::format("Can't connect to server on '{}' ({})",
                                     tlsPeerName(network, address), failed->code));
    case ConnectFailure::kUnknownHost:
      // The code here is getaddrinfo's result as dialTcp recorded it, not an errno.
      return serverError(kUnknownHostCode, "HY000",
                         fmt::format("Unknown server host '{}' ({})", tlsPeerName(network, address),
                                     failed->code));
    case ConnectFailure::kClosedDuringHandshake:
      return serverError(kServerLostCode, "HY000",
                         fmt::format("Lost connection to server at 'handshake: reading initial "
                                     "communication packet', system error: {}",
                                     failed->code));
    // Includes kOther, which the dial assigns to errnos it does not classify, such as EACCES.
    default:
      return std::nullopt;
  }
}

const ServerError* asServerError(const base::Error& err) { return err.find<ServerError>(); }

}  // namespace vantrel::mysql
