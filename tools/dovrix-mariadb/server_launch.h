// Turning the adapter into the MariaDB server of one instance.
//
// The adapter prepares the instance directory (a copy of the cached data
// directory), opens the listening sockets itself and then replaces itself with
// mariadbd, handing the sockets over through systemd-style socket activation
// (LISTEN_FDS). Binding the TCP socket here lets the kernel pick a free port
// with no race between instances started at once, and binding the Unix socket
// here works for directories whose socket path is too long for MariaDB's own
// --socket. Because the adapter execs, the process the runner started is the
// server: SIGKILL of that pid ends the server and leaves nothing behind.
//
// Instance layout under the base directory:
//   data/            the server's data directory (a private copy)
//   run/sql.sock     the Unix socket
//   run/mariadbd.pid the server's pid file
#pragma once

#include "adapter_options.h"
#include "base/result.h"
#include "data_cache.h"

namespace dovrix_mariadb {

// The environment variable through which mysql_port() learns the TCP port.
inline constexpr const char* kPortEnvironment = "DOVRIX_MARIADB_PORT";

// Prepares the instance and execs mariadbd. Returns only on failure, with an
// error naming the failing step or path; sockets opened so far are closed.
vantrel::base::Status launchServer(const AdapterOptions& options, const ServerInstall& install);

}  // namespace dovrix_mariadb
