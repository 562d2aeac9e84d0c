// A MariaDB server that a test starts itself through the dovrix adapter,
// the way an operator would start one: vantrel is then given only its
// address (--server), never the executable.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "e2e_util.h"
#include "instance/instance.h"

namespace vantrel::driver::testing {

class RunningServer {
 public:
  // Starts the adapter in `directory` (which must exist) with the extra
  // server `parameters` (name=value) and waits until it answers.
  static base::Result<std::unique_ptr<RunningServer>> start(
      const std::string& directory, const std::vector<std::string>& parameters = {});

  // Stops the server (it is killed: nothing of it stays).
  ~RunningServer();
  RunningServer(const RunningServer&) = delete;
  RunningServer& operator=(const RunningServer&) = delete;

  // Its TCP port on 127.0.0.1, and that address as --server takes it.
  const std::string& port() const { return port_; }
  std::string address() const { return "127.0.0.1:" + port_; }

  // Runs `statements` (several allowed) as root over the server's socket.
  base::Status sql(const std::string& statements) const;
  // The first value of `query`'s first row, run as root over the socket.
  base::Result<std::string> value(const std::string& query) const;

 private:
  explicit RunningServer(std::unique_ptr<instance::Instance> inst) : inst_(std::move(inst)) {}
  std::unique_ptr<instance::Instance> inst_;
  std::string port_;
};

// A TCP port on 127.0.0.1 where nothing listens (one just given up).
std::string unusedPort();

// The end-to-end fixture of case runs on servers the test started.
class ExternalRunTest : public CaseRunTest {
 protected:
  // The servers stop before the check for processes left behind: they are
  // the test's own.
  void TearDown() override;

  // Starts a server with the extra `parameters` and a table `visits` (c
  // VARCHAR(20)) in its database test; null, with a failure recorded, when
  // it does not start.
  RunningServer* startServer(const std::vector<std::string>& parameters = {});

  // A case run on servers: the run directory, the test root and `extra`.
  VantrelRun externalRun(const std::vector<std::string>& extra) const;

  // The rows of `visits` on `server` holding `mark` (-1 when unknown).
  static int visits(const RunningServer& server, const std::string& mark);

  std::vector<std::unique_ptr<RunningServer>> servers_;
};

}  // namespace vantrel::driver::testing
