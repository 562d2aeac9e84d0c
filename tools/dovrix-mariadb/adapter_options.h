// Command line of the dovrix-mariadb adapter.
//
// The adapter is started exactly like the dovrix server:
//   dovrix-mariadb --embedded --nodaemon --base-dir DIR [--parameter name=value]...
// This module checks that form and turns the parameters into what the MariaDB
// server understands. The dovrix parameters (cpu_count, memory_budget,
// datafile_size, log_disk_size, mysql_port_mode) are checked for a sensible
// value; every other parameter becomes the server option "--name=value", or
// "--name" for a parameter without a value (a switch such as loose-innodb).
#pragma once

#include <string>
#include <vector>

#include "base/result.h"

namespace dovrix_mariadb {

struct AdapterOptions {
  // The instance directory, absolute and lexically clean.
  std::string baseDir;
  // Pass-through server options ("--name=value"), in command-line order.
  std::vector<std::string> serverOptions;
  // The TCP port to listen on (mysql_port=N); 0 lets the kernel pick one.
  int port = 0;
  // Start on the data directory the instance has already (data_mode=keep),
  // as a restart of the same instance does, instead of a fresh copy.
  bool keepData = false;
  // The server's temporary directory when a parameter chose one inside the
  // instance or its file area (tmpdir=...); empty for the adapter's own.
  std::string tmpDir;
  // The server's time zone, set as TZ in its environment (timezone=...);
  // empty to leave the environment's.
  std::string timeZone;
};

// The one-line usage text printed after a command-line error.
const char* usageText();

// Parses the arguments after the program name. Errors name the offending
// argument: a missing or misplaced fixed argument, a parameter that is not
// name=value with a safe name, a dovrix parameter with an unusable value, or a
// server option the adapter sets itself (datadir, socket, port, ..., also
// behind the loose-/skip-/enable-/disable- prefixes and with "-" or "_"), or a
// value naming a path outside the instance directory. Three placing options
// are taken with their effect instead of passed on: bind_address with a
// loopback value (the adapter listens on 127.0.0.1 itself), tmpdir inside the
// instance or its file area, and timezone (the server's TZ).
vantrel::base::Result<AdapterOptions> parseCommandLine(const std::vector<std::string>& args);

}  // namespace dovrix_mariadb
