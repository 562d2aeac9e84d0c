#include "mysql/server_error.h"

#include <fmt/format.h>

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

const ServerError* asServerError(const base::Error& err) { return err.find<ServerError>(); }

}  // namespace vantrel::mysql
