/*
 * Turns the parsed command line into what the connections need and refuses options that contradict
 * each other. The server list is worked out first, because the worker count is derived from it;
 * the TLS settings depend on neither. Nothing here connects or keeps state: results and errors go
 * back to the caller.
 */
#include "driver/config/connection_options.h"

#include <set>
#include <string>

#include <fmt/format.h>

namespace vantrel::driver {

base::Result<std::vector<ServerAddress>> checkServerOptions(const Options& o, bool queryMode) {
  std::vector<ServerAddress> servers;
  if (!o.wasGiven("server")) {
    // An empty list is a valid answer without --server, so this is the one combination refused on
    // that path.
    if (queryMode && o.wasGiven("password-file"))
      return base::Error("--password-file applies to cases, and to --query with --server");
    return servers;
  }
  if (o.wasGiven("dovrix")) {
    return base::Error(
        "--server and --dovrix exclude each other: vantrel either starts instances of --dovrix "
        "or runs on servers that run already");
  }
  if (o.wasGiven("parameter")) {
    return base::Error(
        "--parameter sets up the instances vantrel starts; a server given with --server runs "
        "with its own settings");
  }
  for (const std::string& text : o.servers) {
    VT_ASSIGN(ServerAddress server, parseServerAddress(text));
    servers.push_back(std::move(server));
  }
  if (queryMode && servers.size() > 1)
    return base::Error("--query runs on one server: give --server once");
  return servers;
}

base::Result<int64_t> workersOnServers(const Options& o, const std::vector<ServerAddress>& servers,
                                       bool shared) {
  // The same server twice would be shared without the suite saying so.
  std::set<std::string> seen;
  for (const ServerAddress& server : servers) {
    // The insert runs whether or not sharing is allowed; a repeat is recognised by its text()
    // form.
    if (!seen.insert(server.text()).second && !shared) {
      return base::errorf(
          "--server {} is given twice: workers would share it; set shared-server: true in "
          "vantrel.yaml if the cases may share one",
          server.text());
    }
  }
  // Repeats count too: one shared server listed twice gives two workers by default.
  const int64_t count = int64_t(servers.size());
  if (!o.wasGiven("j")) return count;
  // With two servers, -j 3 is refused unless they are shared, while -j 1 passes.
  if (o.workers > count && !shared) {
    return base::errorf(
        "-j {} with {} servers: each worker needs a server of its own; give as many --server "
        "options, or set shared-server: true in vantrel.yaml if the cases may share one",
        o.workers, count);
  }
  return o.workers;
}

base::Result<TlsOptions> tlsOptionsOf(const Options& o) {
  TlsOptions tls;
  VT_ASSIGN(tls.mode, parseSslMode(o.sslMode));
  tls.ca = o.sslCa;
  tls.cert = o.sslCert;
  tls.key = o.sslKey;
  tls.serverPublicKey = o.serverPublicKey;
  tls.getServerPublicKey = o.getServerPublicKey;
  // Comes after the assignments because the check reads the paths from the filled struct.
  VT_TRY(checkTlsFiles(tls));
  return tls;
}

}  // namespace vantrel::driver
