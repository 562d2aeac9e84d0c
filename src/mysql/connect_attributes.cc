/*
 * Collects the attributes that describe this client process and machine, and encodes them for the
 * handshake response.
 */
#include "mysql/connect_attributes.h"

#include <sys/utsname.h>
#include <unistd.h>

#include "base/version.h"
#include "mysql/wire.h"

namespace vantrel::mysql {

ConnectAttributes clientConnectAttributes() {
  utsname host{};
  // If uname fails, fixed texts stand in, so the list keeps its six entries.
  const bool named = ::uname(&host) == 0;
  return {
      {"_os", named ? host.sysname : "Linux"},
      {"_client_name", "vantrel"},
      {"_pid", std::to_string(::getpid())},
      {"_client_version", std::string(base::kVersion)},
      {"_platform", named ? host.machine : "unknown"},
      {"program_name", "vantrel"},
  };
}

std::string encodeConnectAttributes(const ConnectAttributes& attributes) {
  std::string pairs;
  for (const auto& [name, value] : attributes) {
    putLenencString(pairs, name);
    putLenencString(pairs, value);
  }
  // The outer length counts the inner length bytes too: _os=Linux alone gives 1+3+1+5 = 10.
  std::string out;
  putLenencString(out, pairs);
  return out;
}

}  // namespace vantrel::mysql
