// The address of a server that runs already (--server HOST:PORT).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace vantrel::driver {

// One --server value.
struct ServerAddress {
  std::string host;  // a name or an address; an IPv6 address without brackets
  std::string port;  // decimal, 1 to 65535

  // host:port, or [host]:port for an IPv6 address.
  std::string text() const;
};

// Parses HOST:PORT, or [ADDRESS]:PORT for IPv6. Errors name the value:
// `--server "x": expected HOST:PORT, or [ADDRESS]:PORT for IPv6` and
// `--server "h:0": the port must be a number from 1 to 65535`.
base::Result<ServerAddress> parseServerAddress(std::string_view text);

// "[SERVERS] external <address>,... (no instance started; retries ran on
// the same server)\n" for the end of a run; empty without servers.
std::string externalServersLine(const std::vector<ServerAddress>& servers);

}  // namespace vantrel::driver
