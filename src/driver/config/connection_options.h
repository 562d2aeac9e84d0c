// The options that say which server the cases run on and how the runner
// connects to it: --server against --dovrix, the worker count on running
// servers, and the TLS options, each checked before anything starts.
#pragma once

#include <cstdint>
#include <vector>

#include "base/result.h"
#include "driver/config/options.h"
#include "driver/config/server_address.h"
#include "driver/config/tls_options.h"

namespace vantrel::driver {

// The servers of --server (empty without it), checked against the options
// they exclude: --dovrix, --parameter, and in query mode more than one
// server; without --server, --password-file in query mode. Errors name the
// option at fault, or the address (parseServerAddress).
base::Result<std::vector<ServerAddress>> checkServerOptions(const Options& o, bool queryMode);

// The workers of a case run on `servers` (not empty): -j when given, else
// one per server. More workers than servers, or a server given twice, need
// `shared` (shared-server in vantrel.yaml), since cases on a shared server
// may see each other's changes. Errors: "-j %d with %d servers: each worker
// needs a server of its own; give as many --server options, or set
// shared-server: true in vantrel.yaml if the cases may share one";
// "--server %s is given twice: workers would share it; set shared-server:
// true in vantrel.yaml if the cases may share one".
base::Result<int64_t> workersOnServers(const Options& o, const std::vector<ServerAddress>& servers,
                                       bool shared);

// The TLS options of the command line, with the mode parsed and the files
// checked (checkTlsFiles).
base::Result<TlsOptions> tlsOptionsOf(const Options& o);

}  // namespace vantrel::driver
