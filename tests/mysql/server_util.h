// A private MariaDB instance for integration tests, started through the
// dovrix adapter (VANTREL_DOVRIX) the way the runner starts one.
//
// TestServer::start creates a temporary base directory with its `run`
// subdirectory, starts `<adapter> --embedded --nodaemon --base-dir DIR
// --parameter mysql_port_mode=random ...`, waits for run/sql.sock and a
// successful login as root with an empty password. The destructor kills the
// server (the adapter replaces itself with it) and removes the directory.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "mysql/settings.h"

namespace vantrel::mysql::testing {

class TestServer {
 public:
  // `parameters` are extra name=value server parameters.
  static base::Result<std::unique_ptr<TestServer>> start(std::vector<std::string> parameters = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  const std::string& dir() const { return dir_; }
  std::string socketPath() const { return dir_ + "/run/sql.sock"; }
  // Unix socket, user root, empty password, no database.
  ConnectionSettings settings() const;
  // The server's TCP port, from SELECT mysql_port().
  base::Result<std::string> tcpPort() const;

 private:
  TestServer() = default;
  std::string dir_;
  pid_t pid_ = -1;
};

}  // namespace vantrel::mysql::testing
