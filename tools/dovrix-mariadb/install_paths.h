// Where the MariaDB installation and the adapter's own files are, as the build
// configured them. The cache directory may be moved with the environment
// variable DOVRIX_MARIADB_CACHE.
#pragma once

#include <cstdlib>
#include <string>

#include "data_cache.h"

namespace dovrix_mariadb {

inline ServerInstall configuredInstall() {
  const char* cache = std::getenv("DOVRIX_MARIADB_CACHE");
  return ServerInstall{
      .server = DOVRIX_MARIADBD,
      .sqlDir = DOVRIX_MARIADB_SQL_DIR,
      .pluginDir = DOVRIX_MARIADB_PLUGIN_DIR,
      .portUdf = DOVRIX_PORT_UDF,
      .cacheRoot = cache != nullptr && *cache != '\0' ? cache : DOVRIX_MARIADB_CACHE_DIR,
      .toolDir = DOVRIX_MARIADB_TOOL_DIR,
  };
}

}  // namespace dovrix_mariadb
