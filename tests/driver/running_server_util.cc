/*
 * Starts servers for tests and talks to them over short-lived connections. RunningServer::start
 * opens the instance, then asks the server itself for its port through the same value() that tests
 * call later. sql() and value() connect anew on each call, so session state such as user variables
 * does not carry over between calls. ExternalRunTest owns the started servers in servers_ until
 * TearDown.
 */
#include "running_server_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>

#include "mysql/connection.h"

namespace vantrel::driver::testing {
namespace {

// The 60 seconds run from this call; within sql() or value(), connecting and running the
// statements share one limit.
base::Context bounded() {
  return base::Context::background().withTimeout(std::chrono::seconds(60));
}

}  // namespace

base::Result<std::unique_ptr<RunningServer>> RunningServer::start(
    const std::string& directory, const std::vector<std::string>& parameters) {
  VT_ASSIGN(std::unique_ptr<instance::Instance> inst,
            instance::openWithParameters(bounded(), VANTREL_DOVRIX, directory, parameters));
  // Wrapped before the port is read: if that query fails, the early return destroys the wrapper,
  // whose destructor closes the instance.
  std::unique_ptr<RunningServer> server(new RunningServer(std::move(inst)));
  VT_ASSIGN(server->port_, server->value("SELECT @@port"));
  return server;
}

RunningServer::~RunningServer() { (void)inst_->close(); }

base::Status RunningServer::sql(const std::string& statements) const {
  mysql::ConnectionSettings s = inst_->options();
  s.multiStatements = true;
  const base::Context ctx = bounded();
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn, mysql::Connection::connect(ctx, s));
  base::Status st = conn->exec(ctx, statements);
  base::Status closed = conn->close();
  return base::joinErrors({st.optionalError(), closed.optionalError()});
}

base::Result<std::string> RunningServer::value(const std::string& query) const {
  const base::Context ctx = bounded();
  VT_ASSIGN(std::unique_ptr<mysql::Connection> conn,
            mysql::Connection::connect(ctx, inst_->options()));
  // The lambda confines the early returns of the VT_ macros, so the connection is closed below
  // even when the query fails. A query error then takes precedence over a close error.
  auto first = [&]() -> base::Result<std::string> {
    VT_ASSIGN(std::unique_ptr<mysql::Rows> rows, conn->query(ctx, query));
    std::vector<std::optional<std::string>> row;
    VT_ASSIGN(bool got, rows->next(ctx, &row));
    VT_TRY(rows->close(ctx));
    // An SQL NULL in the first column counts as no value, just like an empty result.
    if (!got || row.empty() || !row[0]) return base::errorf("{}: no value", query);
    return *row[0];
  }();
  base::Status closed = conn->close();
  if (!first) return first;
  if (!closed) return closed.error();
  return first;
}

void ExternalRunTest::TearDown() {
  servers_.clear();
  CaseRunTest::TearDown();
}

RunningServer* ExternalRunTest::startServer(const std::vector<std::string>& parameters) {
  const std::string dir = tree_.mkdir("server-" + std::to_string(servers_.size() + 1));
  auto server = RunningServer::start(dir, parameters);
  if (!server) {
    ADD_FAILURE() << server.error().text();
    return nullptr;
  }
  if (auto st = (*server)->sql("CREATE TABLE test.visits (c VARCHAR(20))"); !st) {
    ADD_FAILURE() << st.error().text();
    return nullptr;
  }
  // Only a server whose table exists is kept; on the failures above the local owner stops it. The
  // vector holds pointers, so those handed out earlier stay valid as it grows.
  servers_.push_back(std::move(*server));
  return servers_.back().get();
}

VantrelRun ExternalRunTest::externalRun(const std::vector<std::string>& extra) const {
  VantrelRun run;
  run.args = {"--run-dir", runs_, "--test-root", tree_.path()};
  run.args.insert(run.args.end(), extra.begin(), extra.end());
  return run;
}

int ExternalRunTest::visits(const RunningServer& server, const std::string& mark) {
  auto n = server.value("SELECT COUNT(*) FROM test.visits WHERE c = '" + mark + "'");
  EXPECT_TRUE(n) << n.error().text();
  return n ? std::stoi(*n) : -1;
}

std::string unusedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // The zeroed address asks for port 0, which makes the kernel pick a free port; getsockname then
  // reads back its number. The socket never listens.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return "1";  // a privileged port nobody serves MySQL on
  }
  ::close(fd);
  return std::to_string(ntohs(addr.sin_port));
}

}  // namespace vantrel::driver::testing
