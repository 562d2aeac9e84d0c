// MySQL server errors as error values.
//
// An ERR packet from the server becomes an Error of kind kServer carrying a
// ServerError detail; wrapping layers keep it findable with asServerError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vantrel::mysql {

struct ServerError : base::ErrorDetail {
  ServerError(uint16_t c, std::string state, std::string msg)
      : code(c), sqlState(std::move(state)), message(std::move(msg)) {}
  uint16_t code;
  std::string sqlState;  // five characters; empty when the server sent none
  std::string message;
};

// An error of kind kServer with text "Error 1064 (42000): You have an error..."
// ("Error 1064: ..." when `sqlState` is empty).
base::Error serverError(uint16_t code, std::string sqlState, std::string message);

// Client errors (CR_SERVER_GONE_ERROR, CR_SERVER_LOST): the numbers under
// which a script expects a connection that is gone, or that was lost while a
// statement ran.
inline constexpr uint16_t kServerGoneCode = 2006;
inline constexpr uint16_t kServerLostCode = 2013;

// Error 2006 (SQLSTATE HY000) "Tirnavale server has gone away".
base::Error serverGoneError();
// Error 2013 (SQLSTATE HY000) "Lost connection to MySQL server during query".
base::Error serverLostError();

// Client errors of a connection attempt that reached no server:
// CR_CONNECTION_ERROR (2002) through a Unix socket, CR_CONN_HOST_ERROR (2003)
// over TCP, CR_UNKNOWN_HOST (2005) for a host name that does not resolve.
inline constexpr uint16_t kSocketConnectCode = 2002;
inline constexpr uint16_t kHostConnectCode = 2003;
inline constexpr uint16_t kUnknownHostCode = 2005;

// When `connectError` (of Connection::connect to network and address) says
// that no server was reached, the client error a script can expect, as the
// server's own client reports it:
//   nobody listening, no such socket, no route, a dial that timed out:
//     2002 "Can't connect to local server through socket 'PATH' (ERRNO)"
//     or 2003 "Can't connect to server on 'HOST' (ERRNO)";
//   a host name that does not resolve: 2005 "Unknown server host 'HOST' (CODE)";
//   a server that hung up during the handshake (one shutting down): 2013
//     "Lost connection to server at 'handshake: reading initial
//     communication packet', system error: ERRNO".
// Otherwise (a refused login, TLS, an ended context) nullopt.
std::optional<base::Error> clientConnectError(const base::Error& connectError,
                                              std::string_view network, std::string_view address);

// The ServerError in `err` or in any error it wraps; nullptr when none.
const ServerError* asServerError(const base::Error& err);

}  // namespace vantrel::mysql
