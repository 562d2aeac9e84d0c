#include "server_launch.h"

#include "client_tools.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/paths.h"
#include "base/unique_fd.h"
#include "tree_copy.h"

namespace dovrix_mariadb {

using vantrel::base::errorf;
using vantrel::base::joinPath;
using vantrel::base::Result;
using vantrel::base::Status;
using vantrel::base::systemError;
using vantrel::base::UniqueFd;

namespace {

// The longest path a sockaddr_un holds with its terminating NUL.
constexpr size_t kMaxSocketPath = sizeof(sockaddr_un::sun_path) - 1;

// Socket activation passes the sockets as descriptors 3, 4, ...
constexpr int kFirstListenFd = 3;

struct TcpListener {
  UniqueFd fd;
  int port = 0;
};

// A listening socket on 127.0.0.1 at `port`, or at a port the kernel chose
// when `port` is 0. A given port is the one of an earlier run of the same
// instance, so connections of that run may linger in TIME_WAIT on it:
// SO_REUSEADDR lets the new listener bind all the same.
Result<TcpListener> listenTcp(int port) {
  TcpListener listener;
  listener.fd.reset(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.fd) return systemError("socket", errno);
  const int on = 1;
  if (port != 0 && setsockopt(listener.fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    return systemError("setsockopt SO_REUSEADDR", errno);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (bind(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return systemError("bind 127.0.0.1:" + std::to_string(port), errno);
  }
  socklen_t len = sizeof addr;
  if (getsockname(listener.fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return systemError("getsockname", errno);
  }
  listener.port = ntohs(addr.sin_port);
  if (listen(listener.fd.get(), SOMAXCONN) != 0) {
    return systemError("listen 127.0.0.1:" + std::to_string(listener.port), errno);
  }
  return listener;
}

// A listening Unix socket named `name` in `dir`. It is bound relative to the
// directory so that the full path may exceed what sockaddr_un holds.
Result<UniqueFd> listenUnix(const std::string& dir, const std::string& name) {
  const std::string path = joinPath(dir, name);
  UniqueFd fd(socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return systemError("socket", errno);
  UniqueFd cwd(open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!cwd) return systemError("open current directory", errno);
  if (chdir(dir.c_str()) != 0) return systemError("chdir " + dir, errno);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, name.c_str(), name.size() + 1);
  const int bound = bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  const int bindErrno = errno;
  if (fchdir(cwd.get()) != 0) return systemError("chdir back", errno);
  if (bound != 0) return systemError("bind " + path, bindErrno);
  if (listen(fd.get(), SOMAXCONN) != 0) return systemError("listen " + path, errno);
  return fd;
}

Status ensureRunDir(const std::string& runDir) {
  if (mkdir(runDir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  return systemError("mkdir " + runDir, errno);
}

// The data directory of a start with data_mode=keep: the one an earlier run
// of this instance left, which must be there.
Status checkKeptData(const std::string& dataDir) {
  struct stat st {};
  if (stat(dataDir.c_str(), &st) != 0) return systemError("data_mode=keep: stat " + dataDir, errno);
  if (!S_ISDIR(st.st_mode)) return errorf("data_mode=keep: {} is not a directory", dataDir);
  return {};
}

// Creates `dir` and its missing parents (0700 for those it creates). A
// case's own temporary directory may lie below folders of its file area that
// do not exist yet.
Status ensureDirTree(const std::string& dir) {
  const std::string parent = vantrel::base::dirName(dir);
  if (parent != dir && access(parent.c_str(), F_OK) != 0) VT_TRY(ensureDirTree(parent));
  return ensureRunDir(dir);
}

// Tuning for a throw-away instance: nothing needs to survive a crash, so
// durability work is off, and the start skips work it does not need. Character
// sets, storage engine and SQL behaviour stay stock. Parameters come after
// these and may override them.
const std::vector<std::string>& tuningOptions() {
  static const std::vector<std::string> options = {
      "--skip-name-resolve",
      "--innodb-buffer-pool-size=64M",
      // The MyISAM key cache, the Aria page cache and the InnoDB log buffer
      // are zeroed at start; at their stock sizes (128M, 128M, 16M) that costs
      // more than the rest of the start.
      "--key-buffer-size=4M",
      "--aria-pagecache-buffer-size=8M",
      "--innodb-log-buffer-size=2M",
      "--innodb-flush-log-at-trx-commit=0",
      "--innodb-doublewrite=0",
      "--innodb-flush-method=nosync",
      "--innodb-fast-shutdown=2",
      "--innodb-buffer-pool-load-at-startup=0",
      "--innodb-buffer-pool-dump-at-shutdown=0",
      "--innodb-temp-data-file-path=ibtmp1:1M:autoextend",
      "--innodb-autoextend-increment=8",
      "--skip-log-bin",
      "--performance-schema=OFF",
      "--sync-frm=0",
  };
  return options;
}

// Moves the listeners to descriptors 3 and 4 for socket activation. Both are
// first moved above the target range so that neither overwrites the other.
Status installListenFds(std::vector<UniqueFd>& listeners) {
  std::vector<UniqueFd> high;
  for (auto& fd : listeners) {
    high.emplace_back(fcntl(fd.get(), F_DUPFD_CLOEXEC, kFirstListenFd + 16));
    if (!high.back()) return systemError("dup socket", errno);
    fd.reset();
  }
  for (size_t i = 0; i < high.size(); ++i) {
    // dup2 clears close-on-exec on the new descriptor, which is what we want.
    if (dup2(high[i].get(), kFirstListenFd + static_cast<int>(i)) < 0) {
      return systemError("dup2 socket", errno);
    }
  }
  return {};
}

}  // namespace

Status launchServer(const AdapterOptions& options, const ServerInstall& install) {
  const std::string runDir = joinPath(options.baseDir, "run");
  const std::string dataDir = joinPath(options.baseDir, "data");
  const std::string socketPath = joinPath(runDir, "sql.sock");

  const std::string pageSize = innodbPageSize(options.serverOptions);
  VT_ASSIGN(const PreparedData prepared,
            prepareData(install, joinPath(options.baseDir, "data-cache"), pageSize));
  VT_TRY(ensureRunDir(runDir));
  // A private temporary directory: instances must not share /tmp for their
  // temporary tables with each other or with anything else on the machine.
  // By default it is named after the instance directory (tmp/mysqld.1 for
  // mysqld.1), as test scripts derive the name of their harness's files for
  // this server from the last component of @@tmpdir; a parameter may choose
  // another inside the instance or its file area.
  const std::string tmpDir =
      options.tmpDir.empty()
          ? joinPath(joinPath(options.baseDir, "tmp"), vantrel::base::baseName(options.baseDir))
          : options.tmpDir;
  VT_TRY(ensureDirTree(tmpDir));
  // The sockets open before the data is copied: a client that connects now
  // waits in the backlog until the server takes over, instead of polling.
  VT_ASSIGN(TcpListener tcp, listenTcp(options.port));
  VT_ASSIGN(UniqueFd unixSocket, listenUnix(runDir, "sql.sock"));
  if (options.keepData) {
    VT_TRY(checkKeptData(dataDir));
  } else {
    VT_TRY(copyTree(prepared.dataDir, dataDir));
  }
  VT_TRY(writeClientTools(options.baseDir, installedClientTools(install.toolDir, install.sqlDir)));

  // Without prefix matching an option name must be spelt in full, so that
  // the adapter's check of the names it reserves cannot be passed by an
  // abbreviation ("--datad=...").
  std::vector<std::string> args = {install.server, "--no-defaults",
                                   "--skip-getopt-prefix-matching"};
  for (const auto& option : identityOptions()) args.push_back(option);
  for (const auto& option : layoutOptions(pageSize)) args.push_back(option);
  for (const auto& option : tuningOptions()) args.push_back(option);
  for (const auto& option : options.serverOptions) args.push_back(option);
  // Placement comes last so that nothing before can move it.
  args.push_back("--datadir=" + dataDir);
  args.push_back("--plugin-dir=" + prepared.pluginDir);
  args.push_back("--pid-file=" + joinPath(runDir, "mariadbd.pid"));
  args.push_back("--tmpdir=" + tmpDir);
  args.push_back("--bind-address=127.0.0.1");
  args.push_back("--port=" + std::to_string(tcp.port));
  // Only informative (the socket is handed over); MariaDB refuses a longer one.
  if (socketPath.size() <= kMaxSocketPath) args.push_back("--socket=" + socketPath);

  std::vector<UniqueFd> listeners;
  listeners.push_back(std::move(tcp.fd));
  listeners.push_back(std::move(unixSocket));
  VT_TRY(installListenFds(listeners));

  const std::string pid = std::to_string(getpid());
  const std::string count = std::to_string(listeners.size());
  const std::string port = std::to_string(tcp.port);
  if (setenv("LISTEN_PID", pid.c_str(), 1) != 0 || setenv("LISTEN_FDS", count.c_str(), 1) != 0 ||
      setenv(kPortEnvironment, port.c_str(), 1) != 0) {
    return systemError("setenv", errno);
  }
  if (!options.timeZone.empty() && setenv("TZ", options.timeZone.c_str(), 1) != 0) {
    return systemError("setenv TZ", errno);
  }
  unsetenv("LISTEN_FDNAMES");
  // The server must not report to a service manager the runner may run under.
  unsetenv("NOTIFY_SOCKET");

  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  execv(argv[0], argv.data());
  return systemError("exec " + install.server, errno);
}

}  // namespace dovrix_mariadb
