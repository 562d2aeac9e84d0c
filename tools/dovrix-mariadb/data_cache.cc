#include "data_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string_view>

#include "base/file_read.h"
#include "base/paths.h"
#include "base/unique_fd.h"
#include "tree_copy.h"

namespace dovrix_mariadb {

using vantrel::base::Error;
using vantrel::base::errorf;
using vantrel::base::joinPath;
using vantrel::base::Result;
using vantrel::base::Status;
using vantrel::base::systemError;
using vantrel::base::UniqueFd;

namespace {

// Bumped whenever what the bootstrap produces changes in a way the key cannot see.
constexpr std::string_view kCacheFormat = "dovrix-mariadb cache 3";

constexpr std::string_view kUdfName = "dovrix_mysql_port.so";

// The system-table scripts. The GIS procedures come before the help tables,
// whose script switches the session to utf8: a test instance has them
// created under the server's latin1, and its results show that.
constexpr std::array<std::string_view, 6> kSystemScripts = {
    "mysql_system_tables.sql",      "mysql_performance_tables.sql",
    "mysql_system_tables_data.sql", "maria_add_gis_sp_bootstrap.sql",
    "fill_help_tables.sql",         "mysql_sys_schema.sql",
};

// The time-zone tables of a test instance (a few named zones, leap seconds),
// loaded into the mysql schema when the server ships the file.
constexpr std::string_view kTimeZoneScript = "mysql_test_data_timezone.sql";

// Read by the system-table scripts: no unix_socket authentication for root, so
// root logs in with an empty password over the socket and over TCP.
constexpr std::string_view kPreamble =
    "CREATE DATABASE IF NOT EXISTS mysql;\n"
    "USE mysql;\n"
    "SET @auth_root_socket=NULL;\n";

// Runs after the system tables. "test" is made as a stock installation makes
// it (latin1, open to everyone through PUBLIC), but without the anonymous
// accounts a stock installation adds: they would shadow named users logging in
// from localhost. root@<host name> stays, as on a test instance (the host name
// is part of the cache key); other root accounts go.
constexpr std::string_view kSetupSql = R"sql(
CREATE DATABASE IF NOT EXISTS test CHARACTER SET latin1 COLLATE latin1_swedish_ci;
INSERT INTO mysql.global_priv VALUES ('', 'PUBLIC', '{"access":0,"is_role":true}');
INSERT INTO mysql.db VALUES ('','test','PUBLIC','Y','Y','Y','Y','Y','Y','N','Y','Y','Y','Y','Y','Y','Y','Y','N','N','Y','Y','Y');
INSERT INTO mysql.db VALUES ('','test\_%','PUBLIC','Y','Y','Y','Y','Y','Y','N','Y','Y','Y','Y','Y','Y','Y','Y','N','N','Y','Y','Y');
CREATE DATABASE IF NOT EXISTS tirnavale;
DELETE FROM mysql.global_priv WHERE User='root' AND Host NOT IN ('localhost','127.0.0.1','::1',IFNULL(@current_hostname,'localhost'));
DELETE FROM mysql.proxies_priv WHERE Host NOT IN ('localhost','127.0.0.1','::1',IFNULL(@current_hostname,'localhost'));
INSERT INTO mysql.func (name, ret, dl, type) VALUES ('mysql_port', 2, 'dovrix_mysql_port.so', 'function');
)sql";

// As the server's own installer runs the bootstrap, plus small extension steps
// that keep the system tablespace, which every instance copies, near its real
// content.
constexpr std::array<std::string_view, 5> kBootstrapOptions = {
    "--log-warnings=0",        "--enforce-storage-engine=",       "--max-allowed-packet=8M",
    "--net-buffer-length=16K", "--innodb-autoextend-increment=1",
};

// 64-bit FNV-1a: enough to tell cache entries apart, not a security boundary.
class KeyHash {
 public:
  void add(std::string_view bytes) {
    for (const char c : bytes) {
      h_ ^= static_cast<unsigned char>(c);
      h_ *= 0x100000001b3ULL;
    }
    h_ ^= 0xff;  // separates consecutive fields
    h_ *= 0x100000001b3ULL;
  }
  std::string hex() const { return fmt::format("{:016x}", h_); }

 private:
  uint64_t h_ = 0xcbf29ce484222325ULL;
};

Result<std::string> readFile(const std::string& path) {
  UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return systemError("open " + path, errno);
  return vantrel::base::readAll(fd.get(), path);
}

Status writeFile(const std::string& path, std::string_view text) {
  UniqueFd fd(open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd) return systemError("open " + path, errno);
  while (!text.empty()) {
    const ssize_t n = write(fd.get(), text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return systemError("write " + path, errno);
    text.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Identifies a file by size and modification time: the server binary and the
// scripts change only with a package upgrade, which changes both.
Status addFileStamp(KeyHash& key, const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return systemError("stat " + path, errno);
  key.add(path);
  key.add(fmt::format("{} {}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return {};
}

Result<std::string> cacheKey(const ServerInstall& install, const std::string& pageSize) {
  KeyHash key;
  key.add(kCacheFormat);
  key.add(kPreamble);
  key.add(kSetupSql);
  for (const auto option : kBootstrapOptions) key.add(option);
  for (const auto& option : layoutOptions(pageSize)) key.add(option);
  for (const auto& option : identityOptions()) key.add(option);
  key.add(install.pluginDir);
  VT_TRY(addFileStamp(key, install.server));
  for (const auto script : kSystemScripts) {
    VT_TRY(addFileStamp(key, joinPath(install.sqlDir, script)));
  }
  // Present or not, and which version.
  if (const std::string zones = joinPath(install.sqlDir, kTimeZoneScript);
      access(zones.c_str(), F_OK) == 0) {
    VT_TRY(addFileStamp(key, zones));
  }
  // root@<host name> is created for the host that bootstraps.
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) != 0) return systemError("gethostname", errno);
  key.add(host);
  // Our own library is hashed by content: it is rebuilt often, and a rebuild
  // that changes nothing should keep the entry.
  VT_ASSIGN(const std::string udf, readFile(install.portUdf));
  key.add(udf);
  return key.hex();
}

Status makeDirs(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return errorf("mkdir {}: {}", path, ec.message());
  return {};
}

// The plugin directory: our library beside links to every plugin of the
// server, so that INSTALL SONAME still finds the stock plugins.
Status buildPluginDir(const ServerInstall& install, const std::string& dir) {
  if (mkdir(dir.c_str(), 0755) != 0) return systemError("mkdir " + dir, errno);
  std::unique_ptr<DIR, int (*)(DIR*)> plugins(opendir(install.pluginDir.c_str()), closedir);
  if (!plugins) return systemError("open " + install.pluginDir, errno);
  while (const dirent* entry = readdir(plugins.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == kUdfName) continue;
    const std::string link = joinPath(dir, name);
    if (symlink(joinPath(install.pluginDir, name).c_str(), link.c_str()) != 0) {
      return systemError("symlink " + link, errno);
    }
  }
  VT_ASSIGN(const std::string udf, readFile(install.portUdf));
  const std::string copy = joinPath(dir, kUdfName);
  VT_TRY(writeFile(copy, udf));
  if (chmod(copy.c_str(), 0755) != 0) return systemError("chmod " + copy, errno);
  return {};
}

// The last part of the bootstrap output, for the error message.
std::string logTail(const std::string& path) {
  auto text = readFile(path);
  if (!text) return "";
  constexpr size_t kTail = 4000;
  std::string out = text->size() > kTail ? text->substr(text->size() - kTail) : *text;
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// Runs "mariadbd --bootstrap" with the system-table scripts on standard input.
Status bootstrap(const ServerInstall& install, const std::string& dir, const std::string& dataDir,
                 const std::string& pluginDir, const std::string& pageSize) {
  std::string sql(kPreamble);
  for (const auto script : kSystemScripts) {
    VT_ASSIGN(const std::string text, readFile(joinPath(install.sqlDir, script)));
    sql += text;
    sql += '\n';
  }
  if (const std::string zones = joinPath(install.sqlDir, kTimeZoneScript);
      access(zones.c_str(), F_OK) == 0) {
    VT_ASSIGN(const std::string text, readFile(zones));
    sql += "USE mysql;\n";
    sql += text;
    sql += '\n';
  }
  sql += kSetupSql;
  const std::string sqlPath = joinPath(dir, "bootstrap.sql");
  const std::string logPath = joinPath(dir, "bootstrap.log");
  VT_TRY(writeFile(sqlPath, sql));
  if (mkdir(dataDir.c_str(), 0700) != 0) return systemError("mkdir " + dataDir, errno);
  // Temporary tables of the bootstrap stay inside the build directory, away
  // from /tmp and from concurrent bootstraps.
  const std::string tmpDir = joinPath(dir, "tmp");
  if (mkdir(tmpDir.c_str(), 0700) != 0) return systemError("mkdir " + tmpDir, errno);

  std::vector<std::string> args = {install.server, "--no-defaults"};
  for (auto& option : identityOptions()) args.push_back(option);
  args.insert(args.end(), {"--bootstrap", "--datadir=" + dataDir, "--plugin-dir=" + pluginDir,
                           "--tmpdir=" + tmpDir});
  for (const auto option : kBootstrapOptions) args.emplace_back(option);
  for (const auto& option : layoutOptions(pageSize)) args.push_back(option);
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  UniqueFd in(open(sqlPath.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) return systemError("open " + sqlPath, errno);
  UniqueFd log(open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!log) return systemError("open " + logPath, errno);

  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) return systemError("fork", errno);
  if (pid == 0) {
    // Only async-signal-safe calls from here on. The bootstrap server must
    // not outlive an adapter that is killed while it waits.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);
    if (dup2(in.get(), 0) < 0 || dup2(log.get(), 1) < 0 || dup2(log.get(), 2) < 0) _exit(127);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return systemError("wait for bootstrap", errno);
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  const std::string state = WIFEXITED(status) ? fmt::format("exit status {}", WEXITSTATUS(status))
                                              : fmt::format("signal {}", WTERMSIG(status));
  return errorf("bootstrap of the MariaDB data directory with {} failed ({}):\n{}", install.server,
                state, logTail(logPath));
}

void removeTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// An entry unused for this long is removed when another entry is built. Two
// build trees (different libraries, hence keys) may share one cache; an entry
// in use is touched on every start and so never counts as stale.
constexpr auto kStaleAfter = std::chrono::hours(1);

// Removes the leftovers of builds that were killed and the entries nobody has
// used lately. Only called with the lock held, so no build is running.
void pruneCache(const std::string& root, const std::string& keep) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir(opendir(root.c_str()), closedir);
  if (!dir) return;
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> stale;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || name == "lock" || name == keep) continue;
    const std::string path = joinPath(root, name);
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) continue;
    const auto used = std::chrono::system_clock::from_time_t(st.st_mtim.tv_sec);
    if (name.starts_with("build.") || now - used > kStaleAfter) stale.push_back(path);
  }
  for (const auto& path : stale) removeTree(path);
}

// The large files of the data directory (the InnoDB system tablespace and
// log) are mostly zero bytes; as holes they cost nothing to copy.
Status sparsifyDataFiles(const std::string& dataDir) {
  constexpr std::uintmax_t kWorthIt = 1 << 20;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(dataDir, ec)) {
    if (!entry.is_regular_file(ec) || entry.file_size(ec) < kWorthIt || ec) continue;
    VT_TRY(punchZeroBlocks(entry.path().string()));
  }
  if (ec) return errorf("read directory {}: {}", dataDir, ec.message());
  return {};
}

Status buildEntry(const ServerInstall& install, const std::string& entry,
                  const std::string& pageSize) {
  std::string pattern = joinPath(install.cacheRoot, "build.XXXXXX");
  if (!mkdtemp(pattern.data())) return systemError("mkdtemp " + pattern, errno);
  const std::string dir = pattern;
  Status built = [&]() -> Status {
    const std::string pluginDir = joinPath(dir, "plugin");
    VT_TRY(buildPluginDir(install, pluginDir));
    VT_TRY(bootstrap(install, dir, joinPath(dir, "data"), pluginDir, pageSize));
    VT_TRY(sparsifyDataFiles(joinPath(dir, "data")));
    unlink(joinPath(dir, "bootstrap.sql").c_str());
    if (rename(dir.c_str(), entry.c_str()) != 0) return systemError("rename " + dir, errno);
    return {};
  }();
  if (!built) removeTree(dir);
  return built;
}

}  // namespace

std::vector<std::string> layoutOptions(const std::string& pageSize) {
  return {
      "--innodb-data-file-path=ibdata1:1M:autoextend",
      "--innodb-log-file-size=8M",
      "--innodb-undo-tablespaces=0",
      "--innodb-page-size=" + pageSize,
  };
}

std::string innodbPageSize(const std::vector<std::string>& serverOptions) {
  std::string pageSize = kDefaultPageSize;
  for (const std::string& option : serverOptions) {
    std::string name = option.substr(0, option.find('='));
    std::replace(name.begin(), name.end(), '_', '-');
    if (name.starts_with("--loose-")) name = "--" + name.substr(8);
    if (name == "--innodb-page-size" && option.size() > name.size())
      pageSize = option.substr(option.find('=') + 1);
  }
  return pageSize;
}

std::vector<std::string> identityOptions() {
  if (geteuid() == 0) return {"--user=root"};
  return {};
}

Result<PreparedData> prepareData(const ServerInstall& install, const std::string& privateRoot,
                                 const std::string& pageSize) {
  VT_ASSIGN(const std::string key, cacheKey(install, pageSize));
  const std::string entry = joinPath(install.cacheRoot, key);
  const PreparedData prepared{joinPath(entry, "data"), joinPath(entry, "plugin")};
  // Touching the entry marks it as in use (see pruneCache). A cache that
  // cannot be touched (read-only) is still used; one this process may not
  // even read (a confined start) is not.
  UniqueFd entryDir(open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const bool unreadable = !entryDir && errno == EACCES;
  if (entryDir) {
    (void)utimensat(AT_FDCWD, entry.c_str(), nullptr, 0);
    return prepared;
  }

  const std::string lockPath = joinPath(install.cacheRoot, "lock");
  Status made = makeDirs(install.cacheRoot);
  UniqueFd lock;
  int lockErrno = 0;
  if (made && !unreadable) {
    lock.reset(open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    lockErrno = errno;
  }
  if (!lock && !privateRoot.empty()) {
    // A confined start may read the shared cache but not write it: the
    // entry is built for this instance alone, which costs the seconds of a
    // bootstrap on every such start.
    std::fprintf(stderr,
                 "dovrix-mariadb: cannot write the cache %s; building a private data directory "
                 "in %s\n",
                 install.cacheRoot.c_str(), privateRoot.c_str());
    ServerInstall own = install;
    own.cacheRoot = privateRoot;
    return prepareData(own, "", pageSize);
  }
  if (!made) return made.error();
  if (!lock) return systemError("open " + lockPath, unreadable ? EACCES : lockErrno);
  while (flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return systemError("lock " + lockPath, errno);
  }
  // Another adapter may have built the entry while this one waited.
  if (access(entry.c_str(), F_OK) == 0) return prepared;
  pruneCache(install.cacheRoot, key);
  VT_TRY(buildEntry(install, entry, pageSize));
  return prepared;
}

}  // namespace dovrix_mariadb
