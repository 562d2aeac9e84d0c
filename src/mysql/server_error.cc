#include "mysql/server_error.h"

#include <fmt/format.h>

#include <cerrno>

#include "mysql/tls_policy.h"

namespace vantrel::mysql {

base::Error serverError(uint16_t code, std::string sqlState, std::string message) {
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

std::optional<base::Error> clientConnectError(const base::Error& dialError,
                                              std::string_view network, std::string_view address) {
  // These come only from connect(2): a read or write that fails later on a
  // connected socket reports a reset or a broken pipe instead.
  const int err = dialError.systemErrno();
  if (err != ECONNREFUSED && err != ENOENT && err != EHOSTUNREACH && err != ENETUNREACH)
    return std::nullopt;
  if (network == "unix")
    return serverError(
        kSocketConnectCode, "HY000",
        fmt::format("Can't connect to local server through socket '{}' ({})", address, err));
  return serverError(
      kHostConnectCode, "HY000",
      fmt::format("Can't connect to server on '{}' ({})", tlsPeerName(network, address), err));
}

const ServerError* asServerError(const base::Error& err) { return err.find<ServerError>(); }

}  // namespace vantrel::mysql
