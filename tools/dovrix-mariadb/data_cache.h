// The cached, initialised MariaDB data directory.
//
// Initialising a MariaDB data directory takes seconds; copying one takes
// milliseconds. The first start builds the data directory once (system tables,
// root without a password, the databases "test" and "tirnavale", the
// mysql_port() function) together with a plugin directory that holds our
// mysql_port() library beside links to the server's own plugins. Later starts
// copy the data directory. The cache entry is keyed by the server binary, the
// SQL scripts, our library and the layout options, so an upgraded server or a
// rebuilt library gets a fresh entry; stale entries are removed.
//
// Several adapters may start at once: the entry is built in a temporary
// directory under an exclusive lock and renamed into place, so a reader sees a
// complete entry or none.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dovrix_mariadb {

// Where the parts of the MariaDB installation and our own files are.
struct ServerInstall {
  std::string server;     // the mariadbd executable
  std::string sqlDir;     // the directory of the system-table SQL scripts
  std::string pluginDir;  // the server's own plugin directory
  std::string portUdf;    // our shared library with mysql_port()
  std::string cacheRoot;  // the directory holding cache entries
  std::string toolDir;    // the client programs named in client-tools
};

// A complete cache entry.
struct PreparedData {
  std::string dataDir;    // the initialised data directory, to be copied
  std::string pluginDir;  // the plugin directory to start the server with
};

// The server options that fix the on-disk layout of the data directory. They
// are used when the directory is built and on every start, since InnoDB
// refuses or rebuilds files whose layout differs. The InnoDB page size is
// among them: a data directory serves only servers of its own page size.
inline constexpr const char* kDefaultPageSize = "16K";
std::vector<std::string> layoutOptions(const std::string& pageSize = kDefaultPageSize);

// The InnoDB page size the server options ask for (the last
// --innodb-page-size, in any spelling), else kDefaultPageSize.
std::string innodbPageSize(const std::vector<std::string>& serverOptions);

// "--user=root" when running as root (mariadbd refuses to run as root
// otherwise), else nothing.
std::vector<std::string> identityOptions();

// Returns the cache entry for this installation, building it first when it is
// missing. When the entry is missing and the cache cannot be written (a
// start confined by the runner), the entry is built in `privateRoot` instead,
// unless that is empty. Errors name the failing path or step; a failed
// bootstrap includes the tail of the server's output.
// Each page size has its own entry.
vantrel::base::Result<PreparedData> prepareData(const ServerInstall& install,
                                                const std::string& privateRoot = "",
                                                const std::string& pageSize = kDefaultPageSize);

}  // namespace dovrix_mariadb
