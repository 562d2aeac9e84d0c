// Query mode: start one instance in the run directory, run one statement over
// its Unix socket, print the rows to standard output, stop the instance; or
// run the statement on a server that runs already (--server).
#pragma once

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "driver/config/run_request.h"
#include "mysql/connection.h"

namespace vantrel::driver {

// Starts an instance of the request's executable in its run directory with
// the setup's server parameters, prints "vantrel: endpoint=<socket path>
// directory=<runDir>" to `err`, runs the request's query and prints its rows
// to `out` (see printQueryRows). The instance is closed on every way out
// after it started; its close error is joined to the result, one per line.
// Errors: the instance's start error, the client's connect or query error (a
// ServerError for a refused statement), a row read error, or a failure to
// write the output.
// With request.servers (one), no instance starts: the query runs on that
// server over TCP, as the setup's user with its password and TLS options,
// after "vantrel: endpoint=<host:port> (external server)"; a failed
// connection is named as the start-up check of a case run names it.
base::Status runQueryMode(const RunRequest& request, std::ostream& out, std::ostream& err);

// Sends `statement` as one plain text query on `conn` and writes each row of
// its result to `out`: the values as the server sent them, separated by one
// tab, NULL as "NULL", each row ended by a line break; no header. A statement
// without a result set writes nothing. Errors: the query's error as is, a row
// read error, or "write output: ..." when `out` fails.
base::Status printQueryRows(const base::Context& ctx, mysql::Connection& conn,
                            std::string_view statement, std::ostream& out);

}  // namespace vantrel::driver
