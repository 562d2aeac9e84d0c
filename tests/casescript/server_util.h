// A MariaDB stand-in shared by the session tests of one test binary.
#pragma once

#include <string>

#include "mysql/settings.h"

namespace vantrel::casescript::testing {

// Starts the adapter (VANTREL_DOVRIX) once per process in a temporary
// directory and stops it at exit. Returns null, with the reason in `why`,
// when it cannot be started.
class SharedServer {
 public:
  static SharedServer* get(std::string& why);

  // Root over the Unix socket, database "test", several statements allowed:
  // the settings of a case connection.
  mysql::ConnectionSettings unixSettings() const;
  // The same over TCP to 127.0.0.1 at the server's port.
  mysql::ConnectionSettings tcpSettings() const;
  const std::string& port() const { return port_; }

  struct State;
  explicit SharedServer(State* s) : state_(s) {}

 private:
  State* state_;
  std::string port_;
};

}  // namespace vantrel::casescript::testing
