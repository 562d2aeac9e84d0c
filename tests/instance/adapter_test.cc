// Integration tests of the MariaDB stand-in for dovrix: it is started the way
// the runner starts a dovrix server, and checked with the mariadb client.

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using ::testing::HasSubstr;
using Clock = std::chrono::steady_clock;

// Bounds the whole start-up wait in waitReady, separately from the 10 second limit given there to
// a single probe query.
constexpr auto kReadyLimit = std::chrono::seconds(60);

// Tests copy this list and append to it. The order matters to one of them, which replaces the
// entry at index 1, so cpu_count has to stay second.
const std::vector<std::string> kDefaultParameters = {"mysql_port_mode=random", "cpu_count=2",
                                                     "memory_budget=2G", "datafile_size=1G",
                                                     "log_disk_size=2G"};

// A scratch directory, removed with its content.
class ScratchDir {
 public:
  // The prefix must leave its parent directory existing, since mkdtemp creates just the last path
  // component.
  explicit ScratchDir(const std::string& prefix = "/tmp/adapter-test-") {
    // mkdtemp overwrites the six X characters in place, so it gets a writable local string, and
    // path_ is taken from that string afterwards.
    std::string pattern = prefix + "XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~ScratchDir() {
    // With an error_code argument remove_all reports failure through ec and does not throw for
    // file system errors, which matters because an exception leaving a destructor ends the
    // process.
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would hold the same path, and whichever object died first would delete the directory
  // under the other.
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The result of runProgram. The status is in waitpid's encoding, so it has to be read with
// WIFEXITED, WEXITSTATUS and the like: an exit code of 2 is not stored as the number 2.
struct Finished {
  int status = -1;  // wait status; -1 when the process was killed for running too long
  std::string out;
  std::string err;
};

// Builds the null-terminated pointer array the exec functions expect. The pointers refer to the
// strings inside args, so args must outlive the result and must not be changed or resized while it
// is in use. It is taken by non-const reference because exec wants char*, not const char*.
std::vector<char*> argvOf(std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  return argv;
}

// Runs a program to its end (killed after `limit`), capturing both outputs.
Finished runProgram(std::vector<std::string> args,
                    std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the started program. The copies dup2
  // makes at 1 and 2 do not inherit the flag, so the program still has its outputs.
  if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) std::abort();
  auto argv = argvOf(args);
  const pid_t pid = fork();
  if (pid < 0) std::abort();
  if (pid == 0) {
    const int devNull = open("/dev/null", O_RDONLY);
    dup2(devNull, 0);
    dup2(outPipe[1], 1);
    dup2(errPipe[1], 2);
    // Searches PATH for the name, which is how the plain "mariadb" given by query is found. The
    // call returns on failure alone.
    execvp(argv[0], argv.data());
    // _exit skips the exit handlers and stream flushing of the forked copy of the test process,
    // which could otherwise print buffered test output twice. The caller sees 127 as an ordinary
    // failed exit.
    _exit(127);
  }
  // The parent has to drop its own write ends. While any write end is open, read never reports end
  // of file and the loop below would run until the limit.
  close(outPipe[1]);
  close(errPipe[1]);
  Finished result;
  const auto deadline = Clock::now() + limit;
  // Both pipes are watched together, so a program that fills one of them is not left blocked while
  // the parent waits for data on the other.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  // Counts the pipes that have not reached end of file. The loop is driven by this count, not by
  // the exit of the process.
  int open = 2;
  bool killed = false;
  while (open > 0) {
    // The remaining time is worked out again on each pass, so the limit covers the whole run and
    // not each read. With a limit of 30 s and 12 s gone, poll waits at most 18 s more.
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      kill(pid, SIGKILL);
      killed = true;
      break;
    }
    // A timeout returns 0 with no events set, so the next pass finds no time left and kills the
    // process. An interrupted poll is not treated as an error.
    if (poll(fds, 2, static_cast<int>(left)) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      // Skips a pipe that is already closed or has nothing to report, because a read on a quiet
      // pipe would block past the deadline.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      const ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      } else {
        // Zero means end of file and a negative value a read error. Either way this pipe is
        // finished.
        close(fds[i].fd);
        // poll ignores entries with a negative descriptor, so the array keeps its two slots and
        // index 0 remains the standard output.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // Pipes are still open here when the loop was left early, by the kill or by a poll error.
  for (auto& f : fds) {
    if (f.fd >= 0) close(f.fd);
  }
  int status = 0;
  // The child is reaped on the killed path too, so it does not remain as a zombie. The call is
  // repeated when a signal interrupts it.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = killed ? -1 : status;
  return result;
}

// The check for a negative status comes first because -1 is the marker for a killed run and not a
// wait status the macros could decode. Death by a signal also counts as failure.
bool succeeded(const Finished& f) {
  return f.status >= 0 && WIFEXITED(f.status) && WEXITSTATUS(f.status) == 0;
}

// Strips line ends from the end only: "3306\n" becomes "3306", while line breaks between rows of a
// longer result stay.
std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The mariadb client in batch mode, no headers, no option files.
Finished query(const std::vector<std::string>& endpoint, const std::string& sql,
               std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  // The client accepts --no-defaults only as its first argument. The endpoint options follow the
  // fixed ones, so a caller can add more through them, such as "-D" and "test" to choose a
  // database.
  std::vector<std::string> args = {"mariadb", "--no-defaults", "-uroot", "-N", "-B"};
  args.insert(args.end(), endpoint.begin(), endpoint.end());
  args.insert(args.end(), {"-e", sql});
  return runProgram(std::move(args), limit);
}

// The adapter started as the runner starts dovrix: base directory with a
// fresh run/ directory, working directory there, output into console.log, a
// process group of its own. The destructor SIGKILLs and reaps it.
class Adapter {
 public:
  explicit Adapter(const std::string& base,
                   std::vector<std::string> parameters = kDefaultParameters,
                   const std::vector<std::pair<std::string, std::string>>& env = {})
      : base_(base) {
    // Creates run/ alone, so the base directory itself must already exist.
    mkdir((base + "/run").c_str(), 0700);
    std::vector<std::string> args = {VANTREL_DOVRIX, "--embedded", "--nodaemon", "--base-dir",
                                     base};
    // Each setting becomes two arguments, for example "--parameter" and "cpu_count=2". The
    // argument vector is complete before the fork.
    for (auto& p : parameters) args.insert(args.end(), {"--parameter", p});
    auto argv = argvOf(args);
    pid_ = fork();
    if (pid_ < 0) std::abort();
    if (pid_ == 0) {
      setpgid(0, 0);
      // Set in the child after the fork, so the test process and adapters started later do not see
      // these variables. An existing value is replaced.
      for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
      const int devNull = open("/dev/null", O_RDONLY);
      const int log = open((base + "/console.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      // 126 marks a failed set-up and 127, below, a failed exec, which tells the two apart in the
      // wait status.
      if (chdir(base.c_str()) != 0 || devNull < 0 || log < 0) _exit(126);
      dup2(devNull, 0);
      dup2(log, 1);
      dup2(log, 2);
      execv(argv[0], argv.data());
      _exit(127);
    }
  }
  ~Adapter() {
    // pid_ is -1 once the child has been reaped. The guard matters because kill with pid -1 would
    // signal every process the caller is permitted to signal.
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      reap();
    }
  }
  Adapter(const Adapter&) = delete;
  Adapter& operator=(const Adapter&) = delete;

  pid_t pid() const { return pid_; }
  std::string socket() const { return base_ + "/run/sql.sock"; }
  std::vector<std::string> viaSocket() const { return {"-S", socket()}; }
  // Reads the file afresh, so the text is what has been written up to this call. A file that
  // cannot be opened gives an empty string. The tests stream it into their assertions to show why
  // a start failed.
  std::string console() const {
    std::ifstream in(base_ + "/console.log");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

  // Waits until SQL over `endpoint` works; false if the adapter ended first
  // or the limit passed.
  bool waitReady(const std::vector<std::string>& endpoint) {
    const auto deadline = Clock::now() + kReadyLimit;
    while (Clock::now() < deadline) {
      // Readiness means a query that succeeds, not a socket that merely exists. The deadline is
      // checked between probes, so the last one may run past it by up to its own 10 seconds.
      if (succeeded(query(endpoint, "SELECT 1", std::chrono::seconds(10)))) return true;
      int status = 0;
      // WNOHANG returns 0 while the child runs, so this does not block. It detects an adapter that
      // refused its parameters without waiting out the full limit.
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        // This waitpid has reaped the child, so the pid may be reused by the system. Forgetting it
        // keeps the destructor from signalling an unrelated process.
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }
  bool waitReady() { return waitReady(viaSocket()); }

  // SIGKILL and reap; returns the wait status.
  int killAndReap() {
    kill(pid_, SIGKILL);
    return reap();
  }

 private:
  // Blocks until the child ends, so the callers send SIGKILL first. Clearing pid_ ensures that it
  // is waited for just once.
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

  std::string base_;
  pid_t pid_ = -1;
};

// The protocol is forced, so the client cannot choose the socket file instead and let a TCP check
// pass without TCP.
std::vector<std::string> viaTcp(const std::string& port) {
  return {"--protocol=TCP", "-h", "127.0.0.1", "-P", port};
}

// A failed query is recorded without stopping the test, and what was printed is returned, possibly
// an empty string. The caller's comparison then usually fails as well.
std::string singleValue(const std::vector<std::string>& endpoint, const std::string& sql) {
  const Finished f = query(endpoint, sql);
  EXPECT_TRUE(succeeded(f)) << sql << ": " << f.err;
  return trimmed(f.out);
}

// Pids of live processes whose command line mentions `text`.
std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Entries of /proc whose names are all digits are processes. Others, such as "self" or
    // "meminfo", are skipped, which also makes the stoi below valid.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process may end between the listing and the read; streaming the
    // buffer makes that an empty read rather than an exception.
    std::ifstream in(entry.path() / "cmdline");
    std::ostringstream cmdline;
    // Arguments in cmdline are separated by NUL bytes, which std::string holds like any other
    // character. The text searched for therefore has to lie within a single argument. A zombie has
    // an empty cmdline and does not match.
    cmdline << in.rdbuf();
    if (cmdline.str().find(text) != std::string::npos) found.push_back(std::stoi(name));
  }
  return found;
}

// Tells whether something listens on the loopback port. The connection is closed at once, with no
// MariaDB login attempted.
bool tcpAccepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // The structure holds port and address in network byte order, hence the htons and htonl above.
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

TEST(AdapterTest, RootLogsInOverSocketAndTcpAndFindsItsDatabasesAndPort) {
  // Declared before the adapter on purpose: locals are destroyed in reverse order, so the server
  // is killed before its directory is removed. The other tests keep the same order.
  ScratchDir dir;
  Adapter adapter(dir.path());
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();

  // CURRENT_USER() names the account the server matched, not the name the client sent, so this
  // shows which root entry was used. Over TCP the expected account below is a different one.
  EXPECT_EQ(singleValue(adapter.viaSocket(), "SELECT CURRENT_USER()"), "root@localhost");
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT GROUP_CONCAT(SCHEMA_NAME ORDER BY SCHEMA_NAME) FROM "
                        "information_schema.SCHEMATA WHERE SCHEMA_NAME IN ('test', 'tirnavale')"),
            "test,tirnavale");

  const std::string port = singleValue(adapter.viaSocket(), "SELECT mysql_port()");
  // MatchesRegex has to match the whole string, so an empty result or an error text fails here,
  // before the value is used as a port.
  ASSERT_THAT(port, ::testing::MatchesRegex("[0-9]+"));
  EXPECT_NE(port, "0");
  auto tcp = viaTcp(port);
  tcp.insert(tcp.end(), {"-D", "test"});
  // Comparing @@port with the value from mysql_port() shows that the function reports the port the
  // server really uses.
  EXPECT_EQ(singleValue(tcp, "SELECT CONCAT(CURRENT_USER(), ' ', DATABASE(), ' ', @@port)"),
            "root@127.0.0.1 test " + port);
  // Stock settings stay unless a parameter changes them.
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT CONCAT(@@character_set_server, ' ', @@default_storage_engine)"),
            "latin1 InnoDB");
}

// What a stock test instance has and results depend on: the GIS procedures
// created under latin1, the test time zones, and root for the host name.
TEST(AdapterTest, BootstrapsLikeAStockTestInstance) {
  ScratchDir dir;
  Adapter adapter(dir.path());
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT CONCAT(CHARACTER_SET_CLIENT, ' ', COLLATION_CONNECTION) FROM "
                        "information_schema.ROUTINES WHERE ROUTINE_SCHEMA = 'mysql' AND "
                        "ROUTINE_NAME = 'AddGeometryColumn'"),
            "latin1 latin1_swedish_ci");
  // The sys schema stays as the installer makes it.
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT DISTINCT CHARACTER_SET_CLIENT FROM information_schema.ROUTINES "
                        "WHERE ROUTINE_SCHEMA = 'sys'"),
            "utf8mb3");
  EXPECT_EQ(
      singleValue(adapter.viaSocket(), "SELECT CONVERT_TZ('2020-01-01 00:00:00', 'UTC', 'Japan')"),
      "2020-01-01 09:00:00");
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT COUNT(*) FROM mysql.global_priv WHERE User = 'root' AND "
                        "Host = @@hostname"),
            "1");
}

TEST(AdapterTest, PassesServerParametersThroughAndAcceptsDovrixOnesInAnyCase) {
  ScratchDir dir;
  auto parameters = kDefaultParameters;
  // Replaces the default cpu_count entry instead of adding a second one, and spells the name in
  // capitals. If the adapter did not recognise it, the name would go to the server as an unknown
  // option.
  parameters[1] = "CPU_COUNT=4";
  parameters.push_back("character_set_server=utf8mb4");
  parameters.push_back("max-connections=77");
  Adapter adapter(dir.path(), parameters);
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT CONCAT(@@character_set_server, ' ', @@max_connections)"),
            "utf8mb4 77");
}

// Switches without a value reach the server as --name; a loose- option the
// server does not know is ignored by it, and a path inside the instance is
// allowed.
TEST(AdapterTest, PassesSwitchesAndPathsInsideTheInstance) {
  ScratchDir dir;
  auto parameters = kDefaultParameters;
  parameters.push_back("skip-innodb-stats-persistent");
  parameters.push_back("loose-no-such-option-anywhere");
  parameters.push_back("sql_mode=NO_ENGINE_SUBSTITUTION,ANSI_QUOTES");
  // The path lies under the instance's own base directory, which is what makes it acceptable.
  // Paths outside it are refused in the test of bad command lines.
  parameters.push_back("general_log_file=" + dir.path() + "/tmp/general.log");
  Adapter adapter(dir.path(), parameters);
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  // The server returns the SQL modes in its own fixed order, not in the order given, so
  // ANSI_QUOTES comes first here. The path comparison yields 1 when it is equal.
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT CONCAT(@@innodb_stats_persistent, ' ', @@sql_mode, ' ', "
                        "@@general_log_file = '" +
                            dir.path() + "/tmp/general.log')"),
            "OFF ANSI_QUOTES,NO_ENGINE_SUBSTITUTION 1");
}

// The placing options a case may give take effect the adapter's way: its own
// temporary directory inside the instance, the time zone through TZ, a
// loopback bind address (the instance listens on 127.0.0.1 regardless), and
// character-set definitions read from a directory elsewhere (a suite's own).
TEST(AdapterTest, TakesTmpdirTimezoneCharsetsDirAndLoopbackBindAddress) {
  ScratchDir dir;
  ScratchDir suite;
  const std::string charsets = suite.path() + "/std_data/ldml";
  std::filesystem::create_directories(charsets);
  // The copy is complete before the adapter starts, because the server reads the definitions from
  // this directory.
  std::filesystem::copy("/usr/share/mysql/charsets", charsets,
                        std::filesystem::copy_options::recursive);
  auto parameters = kDefaultParameters;
  parameters.push_back("character-sets-dir=" + charsets + "/");
  // Neither MixedCase nor deeper exists yet, and the capitals show that the value keeps its case
  // even though option names are matched in any case.
  parameters.push_back("tmpdir=" + dir.path() + "/tmp/MixedCase/deeper");
  // In the POSIX TZ notation the sign counts westwards, so GMT-3 is a zone called "GMT" that lies
  // three hours east of UTC. That is why the name reads GMT below while NOW() is 3 hours ahead of
  // UTC_TIMESTAMP().
  parameters.push_back("timezone=GMT-3");
  parameters.push_back("bind-address=127.0.0.1");
  Adapter adapter(dir.path(), parameters);
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  EXPECT_EQ(
      singleValue(adapter.viaSocket(), "SELECT CONCAT(@@tmpdir = '" + dir.path() +
                                           "/tmp/MixedCase/deeper', ' ', @@system_time_zone)"),
      "1 GMT");
  EXPECT_EQ(singleValue(adapter.viaSocket(), "SELECT TIMESTAMPDIFF(HOUR, UTC_TIMESTAMP(), NOW())"),
            "3");
  EXPECT_EQ(singleValue(adapter.viaSocket(), "SELECT @@character_sets_dir"), charsets + "/");
  const std::string port = singleValue(adapter.viaSocket(), "SELECT mysql_port()");
  EXPECT_EQ(singleValue(viaTcp(port), "SELECT 1"), "1");
}

// A page size other than the usual one gets a data directory built with it:
// InnoDB refuses to start on files of another page size.
TEST(AdapterTest, AnotherInnoDbPageSizeStartsOnADataDirectoryOfItsOwn) {
  ScratchDir dir;
  auto parameters = kDefaultParameters;
  parameters.push_back("innodb_page_size=8k");
  Adapter adapter(dir.path(), parameters);
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  // The size was given as 8k and is reported in bytes: 8 * 1024 = 8192.
  EXPECT_EQ(singleValue(adapter.viaSocket(), "SELECT @@innodb_page_size"), "8192");
  // DEFAULT means that InnoDB is both running and the default engine. The page size variable alone
  // would not show that the engine is usable.
  EXPECT_EQ(singleValue(adapter.viaSocket(),
                        "SELECT SUPPORT FROM information_schema.ENGINES WHERE ENGINE = 'InnoDB'"),
            "DEFAULT");
}

// An abbreviated option name is not read as the option it abbreviates, so no
// parameter reaches a reserved option under a shorter spelling.
TEST(AdapterTest, AbbreviatedOptionNamesAreUnknownToTheServer) {
  ScratchDir dir;
  auto parameters = kDefaultParameters;
  parameters.push_back("datad=" + dir.path() + "/elsewhere");
  Adapter adapter(dir.path(), parameters);
  // Returns as soon as the process has ended. The message is then looked for in the console log,
  // since it comes from the server and not from the adapter's own checks.
  EXPECT_FALSE(adapter.waitReady());
  EXPECT_THAT(adapter.console(), HasSubstr("unknown variable 'datad="));
}

TEST(AdapterTest, RefusesBadCommandLinesBeforeTouchingTheDirectory) {
  ScratchDir dir;
  const std::string base = dir.path();
  // One refused command line, without the program name, and a part of the message expected on
  // standard error.
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Each entry is meant to break one rule, so that its message can be tied to that rule. Keep the
  // arguments before the faulty one valid when adding a case, or an earlier check will answer
  // instead.
  const std::vector<Case> cases = {
      {{}, "missing argument --embedded"},
      {{"--nodaemon", "--embedded", "--base-dir", base}, "unexpected argument \"--nodaemon\""},
      {{"--embedded", "--nodaemon", "--base-dir"}, "missing directory after --base-dir"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--verbose"},
       "unexpected argument \"--verbose\", expected --parameter"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter"},
       "missing name=value after --parameter"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "cpu_count"},
       "parameter \"cpu_count\" needs a value"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "=1"},
       "invalid parameter \"=1\""},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "a b=1"},
       "invalid parameter \"a b=1\""},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "-x=1"},
       "invalid parameter \"-x=1\""},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "datadir=/etc"},
       "parameter \"datadir=/etc\" is set by the adapter"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "Plugin-Dir=/x"},
       "parameter \"Plugin-Dir=/x\" is set by the adapter"},
      // Placement hides behind no modifier prefix or spelling.
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "loose-skip-DataDir"},
       "parameter \"loose-skip-DataDir\" is set by the adapter"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "loose_tmpdir=/etc"},
       "parameter \"loose_tmpdir=/etc\" names a path outside the instance directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "tmpdir=../x"},
       "names a path outside the instance directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "bind-address=::"},
       "parameter \"bind-address=::\": only a loopback address may be given"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "bind_address=10.0.0.1"},
       "only a loopback address may be given"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "timezone=:/etc/x"},
       "parameter \"timezone=:/etc/x\" needs a time zone name"},
      // Character-set definitions come from a readable directory only.
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter",
        "character-sets-dir=/no/such/dir"},
       "parameter \"character-sets-dir=/no/such/dir\": \"/no/such/dir\" is not a directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter",
        "character_sets_dir=/etc/passwd"},
       "\"/etc/passwd\" is not a directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "character_sets_dir"},
       "parameter \"character_sets_dir\" needs a directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "getopt-prefix-matching"},
       "parameter \"getopt-prefix-matching\" is set by the adapter"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "enable-socket"},
       "parameter \"enable-socket\" is set by the adapter"},
      // No option may name a place outside the instance.
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "log-bin=/tmp/x"},
       "parameter \"log-bin=/tmp/x\" names a path outside the instance directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "log-bin=" + base + "/../x"},
       "names a path outside the instance directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "general_log_file=../../x"},
       "names a path outside the instance directory"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "mysql_port_mode=fixed"},
       "only mysql_port_mode=random is supported"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "mysql_port=0"},
       "mysql_port must be a port number from 1 to 65535"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "mysql_port=65536"},
       "mysql_port must be a port number from 1 to 65535"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "mysql_port=-1"},
       "mysql_port must be a port number from 1 to 65535"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "data_mode=reuse"},
       "data_mode must be copy or keep"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "cpu_count=0"},
       "cpu_count must be a positive integer"},
      {{"--embedded", "--nodaemon", "--base-dir", base, "--parameter", "memory_budget=lots"},
       "memory_budget must be a size"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {VANTREL_DOVRIX};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const Finished f = runProgram(args);
    // A negative status means the run was killed at the limit, which would be the case if the
    // adapter had accepted the arguments and gone on as a server.
    ASSERT_GE(f.status, 0);
    EXPECT_TRUE(WIFEXITED(f.status) && WEXITSTATUS(f.status) == 2)
        << ::testing::PrintToString(c.args) << " status " << f.status;
    EXPECT_THAT(f.err, HasSubstr(c.message)) << ::testing::PrintToString(c.args);
    EXPECT_THAT(f.err, HasSubstr("usage: dovrix-mariadb --embedded --nodaemon --base-dir DIR"));
  }
  // All cases share one base directory, so a single check at the end covers them: had any of them
  // created a file or directory there, it would still be present.
  EXPECT_TRUE(std::filesystem::is_empty(base));
}

TEST(AdapterTest, SigkillOfTheStartedPidLeavesNoServerBehind) {
  ScratchDir dir;
  Adapter adapter(dir.path());
  ASSERT_TRUE(adapter.waitReady()) << adapter.console();
  const int port = std::stoi(singleValue(adapter.viaSocket(), "SELECT mysql_port()"));
  // The adapter replaced itself with the server: the pid the runner holds is the server's.
  const auto servers = processesMentioning(dir.path() + "/data");
  // Requires exactly one match and that it is the started pid, so a helper process or a parent
  // left running with this path would fail the test.
  ASSERT_EQ(servers, std::vector<pid_t>{adapter.pid()});

  // The child is reaped before the checks below, so its process entry is gone by the time /proc is
  // searched.
  const int status = adapter.killAndReap();
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  // The data directory path is unique to this test's scratch directory, so servers of other tests
  // do not match.
  EXPECT_TRUE(processesMentioning(dir.path() + "/data").empty());
  EXPECT_FALSE(tcpAccepts(port));
}

// A socket path over 107 bytes is more than MariaDB's --socket takes; the
// runner reaches such a socket through a short symbolic link.
TEST(AdapterTest, ServesASocketPathTooLongForSockaddr) {
  ScratchDir dir;
  // The scratch path has 24 characters, a slash and the 100 letters bring the base to 125, and
  // "/run/sql.sock" adds 13. That makes 138, well over the limit of 107.
  const std::string base = dir.path() + "/" + std::string(100, 'd');
  ASSERT_EQ(mkdir(base.c_str(), 0700), 0);
  ASSERT_GT((base + "/run/sql.sock").size(), 107u);
  Adapter adapter(base);
  ScratchDir alias("/tmp/adapter-alias-");
  const std::string link = alias.path() + "/sql.sock";
  // The link may be made before the server has created the socket. It dangles until then, and the
  // probes in waitReady simply fail and are repeated.
  ASSERT_EQ(symlink((base + "/run/sql.sock").c_str(), link.c_str()), 0);
  // Waits through the link, not through viaSocket(), whose path is too long for the client to
  // connect to.
  ASSERT_TRUE(adapter.waitReady({"-S", link})) << adapter.console();
  EXPECT_EQ(singleValue({"-S", link}, "SELECT CURRENT_USER()"), "root@localhost");
}

// Instances started together on an empty cache share one freshly built data
// directory and get distinct ports.
TEST(AdapterTest, ConcurrentStartsOnAnEmptyCache) {
  ScratchDir cache;
  // All instances get the same cache location, which does not exist yet inside the new scratch
  // directory, so none of them finds a data directory ready to use.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"DOVRIX_MARIADB_CACHE", cache.path() + "/entries"}};
  constexpr int kInstances = 3;
  // Declared before the adapters, so that the servers are killed before their directories are
  // removed. The cache, declared earlier still, goes last.
  std::vector<std::unique_ptr<ScratchDir>> dirs;
  std::vector<std::unique_ptr<Adapter>> adapters;
  // The constructor returns right after the fork, so all three are started before the first is
  // waited for and their first starts can overlap.
  for (int i = 0; i < kInstances; ++i) {
    dirs.push_back(std::make_unique<ScratchDir>());
    adapters.push_back(std::make_unique<Adapter>(dirs.back()->path(), kDefaultParameters, env));
  }
  std::vector<std::string> ports;
  for (auto& adapter : adapters) {
    ASSERT_TRUE(adapter->waitReady()) << adapter->console();
    ports.push_back(singleValue(adapter->viaSocket(), "SELECT mysql_port()"));
    EXPECT_TRUE(succeeded(query(viaTcp(ports.back()), "SELECT 1")));
  }
  std::sort(ports.begin(), ports.end());
  // std::unique removes only neighbouring duplicates, hence the sort. It returns the end iterator
  // when nothing was removed, which means that all ports differ.
  EXPECT_EQ(std::unique(ports.begin(), ports.end()), ports.end());
  // One entry plus the lock file: no leftovers of a second build.
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(cache.path() + "/entries")) {
    entries.push_back(e.path().filename());
  }
  EXPECT_EQ(entries.size(), 2u) << ::testing::PrintToString(entries);
}

}  // namespace
