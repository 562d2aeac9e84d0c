// dovrix-mariadb-prepare: builds the adapter's cached data directory ahead of
// time, so that no instance start pays for it. The build runs it after the
// adapter; when the cache is current it only checks and exits.

#include <cstdio>

#include "data_cache.h"
#include "install_paths.h"

int main(int argc, char** /*argv*/) {
  if (argc != 1) {
    std::fprintf(stderr, "usage: dovrix-mariadb-prepare\n");
    return 2;
  }
  const auto prepared = dovrix_mariadb::prepareData(dovrix_mariadb::configuredInstall());
  if (!prepared) {
    std::fprintf(stderr, "dovrix-mariadb-prepare: %s\n", prepared.error().text().c_str());
    return 1;
  }
  return 0;
}
