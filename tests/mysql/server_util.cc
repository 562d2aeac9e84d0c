/*
 * Runs the adapter as a child process and ties its lifetime to one object. start() fills dir_ and
 * pid_ as soon as each resource exists, so the destructor can undo a start that stops halfway as
 * well as a finished one. After the fork it alternates between checking the child for an early
 * exit and trying a login, until one works or the time is up. settings() depends on dir_ alone, so
 * start() probes with the same settings that tcpPort() uses later.
 */
#include "server_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "mysql/connection.h"

namespace vantrel::mysql::testing {

base::Result<std::unique_ptr<TestServer>> TestServer::start(std::vector<std::string> parameters) {
  const std::string adapter = VANTREL_DOVRIX;
  if (::access(adapter.c_str(), X_OK) != 0) return base::errorf("adapter {} is not built", adapter);
  std::unique_ptr<TestServer> server(new TestServer());
  std::string tmpl = (std::filesystem::temp_directory_path() / "vt-mysql-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return base::systemError("mkdtemp", errno);
  server->dir_ = tmpl;
  if (::mkdir((tmpl + "/run").c_str(), 0700) != 0) return base::systemError("mkdir run", errno);

  std::vector<std::string> args = {adapter,
                                   "--embedded",
                                   "--nodaemon",
                                   "--base-dir",
                                   server->dir_,
                                   "--parameter",
                                   "mysql_port_mode=random"};
  for (const std::string& p : parameters) {
    args.push_back("--parameter");
    args.push_back(p);
  }
  std::vector<char*> argv;
  // The pointers aim into the strings of args, so args must not change after this loop. Building
  // argv before fork() leaves the child no memory to allocate.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string console = server->dir_ + "/console.log";
  pid_t pid = ::fork();
  if (pid < 0) return base::systemError("fork", errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    ::chdir(server->dir_.c_str());
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  server->pid_ = pid;

  // Ready when a login and ping succeed; the server's start is bounded.
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(60));
  std::optional<base::Error> last;
  for (;;) {
    int status = 0;
    // This is the raw wait status: a failed exec, which ends in _exit(127), shows as 127 * 256 =
    // 32512. The child is reaped here, so pid_ returns to -1 and the destructor cannot signal a
    // process that reuses the number.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      server->pid_ = -1;
      return base::errorf("adapter exited before readiness (status {}), see {}", status, console);
    }
    auto conn = Connection::connect(ctx, server->settings());
    if (conn && (*conn)->ping(ctx)) return server;
    if (!conn) last = conn.error();
    if (auto st = ctx.sleep(std::chrono::milliseconds(50)); !st)
      return base::errorf("server not ready: {} (last error: {})", st.error().text(),
                          last ? last->text() : "none");
  }
}

TestServer::~TestServer() {
  // The group kill misses a child that has not reached setpgid yet, hence the second kill. Waiting
  // comes before the directory is removed, so the killed process no longer uses it.
  if (pid_ > 0) {
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  if (!dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
}

ConnectionSettings TestServer::settings() const {
  ConnectionSettings s;
  s.user = "root";
  s.network = "unix";
  s.address = socketPath();
  return s;
}

base::Result<std::string> TestServer::tcpPort() const {
  auto ctx = base::Context::background().withTimeout(std::chrono::seconds(10));
  VT_ASSIGN(auto conn, Connection::connect(ctx, settings()));
  VT_ASSIGN(auto rows, conn->query(ctx, "SELECT mysql_port()"));
  std::vector<std::optional<std::string>> row;
  VT_ASSIGN(bool got, rows->next(ctx, &row));
  // Covers an empty result, a row of another width and a NULL value.
  if (!got || row.size() != 1 || !row[0]) return base::errorf("SELECT mysql_port() gave no value");
  VT_TRY(rows->close(ctx));
  return *row[0];
}

}  // namespace vantrel::mysql::testing
