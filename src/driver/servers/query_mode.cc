#include "driver/servers/query_mode.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <ostream>

#include "driver/config/tls_options.h"
#include "driver/files/confinement_note.h"
#include "driver/servers/external_server.h"
#include "instance/instance.h"

namespace vantrel::driver {
namespace {

base::Status checkStream(std::ostream& s) {
  if (!s) return base::Error("write output: stream failed");
  return base::ok();
}

// The part of query mode that runs while the instance is up: connect, query,
// print, with the connection closed on every way out.
base::Status queryInstance(const base::Context& ctx, const mysql::ConnectionSettings& settings,
                           std::string_view statement, std::ostream& out) {
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, settings));
  base::Status result = printQueryRows(ctx, *conn, statement, out);
  base::Status closed = conn->close();
  return base::joinErrors({result.optionalError(), closed.optionalError()});
}

// Query mode on a server given with --server.
base::Status queryExternal(const RunRequest& request, std::ostream& out, std::ostream& err) {
  const ServerAddress& server = request.servers.front();
  mysql::ConnectionSettings client;
  client.user = request.setup.user;
  client.password = request.setup.password;
  const mysql::ConnectionSettings settings =
      externalSettings(server, withTls(std::move(client), request.setup.tls));
  err << fmt::format("vantrel: endpoint={} (external server)\n", server.text());
  err.flush();
  base::Context bounded =
      request.ctx.withTimeout(std::min(request.setup.timeout, kExternalCheckTimeout));
  auto conn = mysql::Connection::connect(bounded, settings);
  bounded.cancel();
  if (!conn) {
    if (request.ctx.done()) return conn.error();
    return namedConnectFailure(server, conn.error(), settings.sslMode);
  }
  base::Status result = printQueryRows(request.ctx, **conn, request.query, out);
  base::Status closed = (*conn)->close();
  return base::joinErrors({result.optionalError(), closed.optionalError()});
}

}  // namespace

base::Status printQueryRows(const base::Context& ctx, mysql::Connection& conn,
                            std::string_view statement, std::ostream& out) {
  VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn.query(ctx, statement));
  std::optional<base::Error> failure;
  std::vector<std::optional<std::string>> values;
  std::string line;
  while (!rows->columns().empty()) {
    auto more = rows->next(ctx, &values);
    if (!more) {
      failure = more.error();
      break;
    }
    if (!*more) break;
    line.clear();
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) line += '\t';
      line += values[i] ? *values[i] : "NULL";
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    if (auto st = checkStream(out); !st) {
      failure = st.error();
      break;
    }
  }
  // Closing drains whatever is left of the reply; after the last row it
  // reports the error of the result, if any.
  base::Status closed = rows->close(ctx);
  if (failure) return *failure;
  if (!closed) return closed;
  out.flush();
  return checkStream(out);
}

base::Status runQueryMode(const RunRequest& request, std::ostream& out, std::ostream& err) {
  if (!request.servers.empty()) return queryExternal(request, out, err);
  // The run directory is the instance's file area, as a worker's directory
  // is in case mode; the limit comes last, so that no parameter widens it.
  std::vector<std::string> parameters = request.setup.parameters;
  parameters.push_back("secure_file_priv=" + request.runDir);
  VT_ASSIGN(
      std::unique_ptr<instance::Instance> inst,
      instance::openWithParameters(request.ctx, request.executable, request.runDir, parameters));
  mysql::ConnectionSettings settings = withTls(inst->options(), request.setup.tls);
  err << unconfinedNote();
  err << fmt::format("vantrel: endpoint={} directory={}\n", settings.address, request.runDir);
  err.flush();
  base::Status result = queryInstance(request.ctx, settings, request.query, out);
  base::Status closed = inst->close();
  return base::joinErrors({result.optionalError(), closed.optionalError()});
}

}  // namespace vantrel::driver
