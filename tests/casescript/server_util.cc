/*
 * Starts one database server through the instance layer the first time a test asks for it and
 * builds the connection settings that reach it. A static State owns the temporary directory and
 * the running instance, and the SharedServer object only points at it. The settings methods read
 * the instance's options, so they need a get() that returned non-null.
 */
#include "server_util.h"

#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <memory>

#include "casescript/session/session.h"
#include "instance/instance.h"

namespace vantrel::casescript::testing {

struct SharedServer::State {
  std::string dir;
  std::unique_ptr<instance::Instance> inst;
  // The instance goes before the directory it was opened on. A state whose instance never opened
  // still removes its directory.
  ~State() {
    if (inst) (void)inst->close();
    inst.reset();
    if (!dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    }
  }
};

SharedServer* SharedServer::get(std::string& why) {
  static std::string failure;
  static std::unique_ptr<State> state;
  // The initialiser runs once per process, so a failure is kept as well: later calls return null
  // with the same reason and do not try again.
  static std::unique_ptr<SharedServer> server = [&]() -> std::unique_ptr<SharedServer> {
    std::string adapter = VANTREL_DOVRIX;
    if (adapter.empty() || !std::filesystem::exists(adapter)) {
      failure = "no server adapter at \"" + adapter + "\"";
      return nullptr;
    }
    std::string tmpl = (std::filesystem::temp_directory_path() / "vantrel-session-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) {
      failure = "mkdtemp failed";
      return nullptr;
    }
    state = std::make_unique<State>();
    state->dir = tmpl;
    base::Context ctx = base::Context::background().withTimeout(std::chrono::seconds(120));
    // The shared server reads and writes the sandboxes of many tests, all
    // over the temporary directory, so it runs unconfined.
    ::setenv("VANTREL_LANDLOCK", "off", 1);
    auto inst = instance::openWithParameters(ctx, adapter, tmpl, {});
    ::unsetenv("VANTREL_LANDLOCK");
    if (!inst) {
      failure = inst.error().text();
      state.reset();
      return nullptr;
    }
    state->inst = std::move(*inst);
    mysql::ConnectionSettings s = state->inst->options();
    auto port = sqlPort(ctx, s);
    if (!port) {
      failure = "SQLPort: " + port.error().text();
      state.reset();
      return nullptr;
    }
    auto server = std::make_unique<SharedServer>(state.get());
    server->port_ = *port;
    return server;
  }();
  why = failure;
  return server.get();
}

mysql::ConnectionSettings SharedServer::unixSettings() const {
  mysql::ConnectionSettings s = state_->inst->options();
  s.database = "test";
  s.multiStatements = true;
  return s;
}

mysql::ConnectionSettings SharedServer::tcpSettings() const {
  mysql::ConnectionSettings s = unixSettings();
  s.network = "tcp";
  s.address = "127.0.0.1:" + port_;
  return s;
}

}  // namespace vantrel::casescript::testing
