// dovrix-mariadb: a stand-in for the dovrix server executable.
//
// It accepts the dovrix command line, prepares a MariaDB instance in the base
// directory and replaces itself with mariadbd. See README.md.

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "adapter_options.h"
#include "data_cache.h"
#include "server_launch.h"

namespace {

std::string envOr(const char* name, const char* fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  auto options = dovrix_mariadb::parseCommandLine(args);
  if (!options) {
    std::fprintf(stderr, "dovrix-mariadb: %s\n%s\n", options.error().text().c_str(),
                 dovrix_mariadb::usageText());
    return 2;
  }
  const dovrix_mariadb::ServerInstall install{
      .server = DOVRIX_MARIADBD,
      .sqlDir = DOVRIX_MARIADB_SQL_DIR,
      .pluginDir = DOVRIX_MARIADB_PLUGIN_DIR,
      .portUdf = DOVRIX_PORT_UDF,
      .cacheRoot = envOr("DOVRIX_MARIADB_CACHE", DOVRIX_MARIADB_CACHE_DIR),
  };
  const auto launched = dovrix_mariadb::launchServer(*options, install);
  // launchServer returns only when it could not exec the server.
  std::fprintf(stderr, "dovrix-mariadb: %s\n", launched.error().text().c_str());
  return 1;
}
