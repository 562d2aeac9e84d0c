// MySQL server errors as error values.
//
// An ERR packet from the server becomes an Error of kind kServer carrying a
// ServerError detail; wrapping layers keep it findable with asServerError.
#pragma once

#include <cstdint>
#include <string>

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

// The ServerError in `err` or in any error it wraps; nullptr when none.
const ServerError* asServerError(const base::Error& err);

}  // namespace vantrel::mysql
