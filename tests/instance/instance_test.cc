#include "instance/instance.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "instance_util.h"
#include "mysql/connection.h"

namespace vantrel::instance {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeScript;

bool exists(const std::string& path) {
  return std::filesystem::exists(std::filesystem::symlink_status(path));
}

mode_t permissions(const std::string& path) {
  struct stat st {};
  ::stat(path.c_str(), &st);
  return st.st_mode & 0777;
}

// Whether somebody holds a shared lock on the instance's client lock file.
bool clientLockHeld(const std::string& baseDir) {
  base::UniqueFd fd(::open((baseDir + "/run/dovrix.clients").c_str(), O_RDWR | O_CLOEXEC));
  if (!fd) return false;
  return ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

// The rows of `sql` over a fresh connection from a copy of the instance's settings.
std::vector<std::vector<std::optional<std::string>>> queryRows(const Instance& inst,
                                                               const std::string& sql) {
  base::Context ctx = base::Context::background().withTimeout(30s);
  mysql::ConnectionSettings settings = inst.options();
  auto conn = mysql::Connection::connect(ctx, settings);
  EXPECT_TRUE(conn) << conn.error().text();
  if (!conn) return {};
  auto rows = (*conn)->query(ctx, sql);
  EXPECT_TRUE(rows) << rows.error().text();
  std::vector<std::vector<std::optional<std::string>>> all;
  if (!rows) return all;
  std::vector<std::optional<std::string>> row;
  for (;;) {
    auto more = (*rows)->next(ctx, &row);
    EXPECT_TRUE(more) << more.error().text();
    if (!more || !*more) break;
    all.push_back(row);
  }
  EXPECT_TRUE((*rows)->close(ctx));
  EXPECT_TRUE((*conn)->close());
  return all;
}

class FakeServerTest : public ::testing::Test {
 protected:
  std::string server() const { return dir_.path() + "/fake-dovrix"; }
  std::string base() const { return dir_.path() + "/inst"; }
  // The fakes report through files beside their directory, which a
  // confined server may not write: they run unconfined.
  void SetUp() override {
    std::filesystem::create_directory(base());
    ::setenv("VANTREL_LANDLOCK", "off", 1);
  }
  void TearDown() override { ::unsetenv("VANTREL_LANDLOCK"); }

  TempDir dir_;
};

TEST_F(FakeServerTest, PassesCommandLineAndReportsServerThatEndsBeforeReadiness) {
  writeScript(server(),
              "printf '%s\\n' \"$0\" \"$@\" > ../args\n"
              "pwd >> ../args\n"
              "echo starting; echo failing >&2\n"
              "exit 0");
  auto inst = openWithParameters(base::Context::background(), server(), base(),
                                 {"CPU_COUNT=4", "foo=bar", "Foo=baz"});
  ASSERT_FALSE(inst);
  // Exit status 0 is no exit error, so closing adds nothing.
  EXPECT_EQ(inst.error().text(),
            "dovrix exited before SQL readiness (exit status 0), see " + base() + "/console.log");
  EXPECT_EQ(readFile(dir_.path() + "/args"),
            server() + "\n--embedded\n--nodaemon\n--base-dir\n" + base() +
                "\n--parameter\nmysql_port_mode=random\n--parameter\nCPU_COUNT=4"
                "\n--parameter\nmemory_budget=2G\n--parameter\ndatafile_size=1G"
                "\n--parameter\nlog_disk_size=2G\n--parameter\nFoo=baz\n" +
                base() + "\n");
  EXPECT_EQ(readFile(base() + "/console.log"), "starting\nfailing\n");
  EXPECT_EQ(permissions(base() + "/run"), 0700U);
  EXPECT_EQ(permissions(base() + "/run/dovrix.clients"), 0600U);
  EXPECT_FALSE(clientLockHeld(base()));

  // A directory serves one start only.
  auto again = openWithParameters(base::Context::background(), server(), base(), {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "mkdir " + base() + "/run: file exists");
}

TEST_F(FakeServerTest, FailureStatusIsReportedTwice) {
  writeScript(server(), "exit 3");
  auto inst = openWithParameters(base::Context::background(), server(), base(), {});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "dovrix exited before SQL readiness (exit status 3), see " +
                                     base() + "/console.log\nexit status 3");
}

TEST_F(FakeServerTest, RefusedParameterCreatesNothing) {
  writeScript(server(), "exit 0");
  auto inst = openWithParameters(base::Context::background(), server(), base(), {"a=b c"});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "invalid dovrix parameter \"a=b c\", expected name=value");
  EXPECT_FALSE(exists(base() + "/run"));
}

TEST_F(FakeServerTest, CancelledContextStopsBeforeTheLock) {
  writeScript(server(), "echo started > ../started");
  base::Context ctx = base::Context::background().withCancel();
  ctx.cancel();
  auto inst = openWithParameters(ctx, server(), base(), {});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "context canceled");
  EXPECT_TRUE(exists(base() + "/run"));
  EXPECT_FALSE(exists(base() + "/run/dovrix.clients"));
  EXPECT_FALSE(exists(dir_.path() + "/started"));
}

TEST_F(FakeServerTest, MissingExecutableIsAStartError) {
  auto inst = openWithParameters(base::Context::background(), dir_.path() + "/nope", base(), {});
  ASSERT_FALSE(inst);
  EXPECT_EQ(inst.error().text(), "fork/exec " + dir_.path() + "/nope: no such file or directory");
  EXPECT_FALSE(clientLockHeld(base()));
}

// A server that never opens its socket: the wait ends with the context, and
// the server is killed and reaped.
TEST_F(FakeServerTest, ReadinessWaitEndsWithTheContextAndLeavesNoProcess) {
  writeScript(server(), "echo $$ > ../pid\nexec sleep 60");
  struct Case {
    bool cancel;
    std::string contextText;
    base::ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {true, "context canceled", base::ErrorKind::kCanceled},
      {false, "context deadline exceeded", base::ErrorKind::kDeadlineExceeded},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base() + "/run");
    std::filesystem::remove(dir_.path() + "/pid");
    base::Context ctx = c.cancel ? base::Context::background().withCancel()
                                 : base::Context::background().withTimeout(700ms);
    std::thread canceller([&] {
      if (!c.cancel) return;
      std::this_thread::sleep_for(700ms);
      ctx.cancel();
    });
    auto inst = openWithParameters(ctx, server(), base(), {});
    canceller.join();
    ASSERT_FALSE(inst);
    EXPECT_TRUE(inst.error().has(c.kind));
    EXPECT_EQ(inst.error().text(), "SQL readiness: " + c.contextText + " (last error: dial unix " +
                                       base() +
                                       "/run/sql.sock: connect: no such file or directory)");
    pid_t pid = std::atoi(readFile(dir_.path() + "/pid").c_str());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testing::processExists(pid));
    EXPECT_FALSE(clientLockHeld(base()));
  }
}

// When the runner dies by SIGKILL (no chance to close anything), its servers
// die with it.
TEST_F(FakeServerTest, ServerDiesWithTheRunner) {
  writeScript(server(), "echo $$ > ../server.pid\nexec sleep 1000");
  pid_t runner = ::fork();
  ASSERT_GE(runner, 0);
  if (runner == 0) {
    // Stands in for vantrel: starting, then stuck in the readiness wait.
    (void)openWithParameters(base::Context::background(), server(), base(), {});
    ::_exit(0);
  }
  pid_t serverPid = testing::waitPidFile(dir_.path() + "/server.pid");
  ::kill(runner, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(runner, &status, 0), runner);
  ASSERT_GT(serverPid, 0);
  bool died = testing::waitProcessDead(serverPid);
  EXPECT_TRUE(died);
  if (!died) ::kill(-serverPid, SIGKILL);
}

// Stands in for a server's socket once openWithParameters has made the run
// directory: it accepts connections and then either never greets (the
// kernel's backlog completes the connect) or hangs up at once.
class SocketSquatter {
 public:
  SocketSquatter(std::string path, bool hangUp)
      : path_(std::move(path)), hangUp_(hangUp), thread_([this] { serve(); }) {}
  ~SocketSquatter() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  SocketSquatter(const SocketSquatter&) = delete;
  SocketSquatter& operator=(const SocketSquatter&) = delete;

 private:
  bool listen() {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strncpy(sa.sun_path, path_.c_str(), sizeof sa.sun_path - 1);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 && ::listen(fd, 64) == 0) {
      fd_ = fd;
      return true;
    }
    ::close(fd);
    return false;
  }
  void serve() {
    while (!stop_) {
      if (fd_ < 0) {
        if (!listen()) std::this_thread::sleep_for(5ms);
        continue;
      }
      struct pollfd p = {fd_, POLLIN, 0};
      if (!hangUp_ || ::poll(&p, 1, 20) != 1) {
        std::this_thread::sleep_for(5ms);
        continue;
      }
      int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) ::close(conn);
    }
  }

  std::string path_;
  bool hangUp_;
  int fd_ = -1;  // written and read by the serving thread only until the join
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that accepts and then stalls or hangs up cannot hold the start
// beyond its context, and the failure says where it happened.
TEST_F(FakeServerTest, StallingOrHangingUpServerIsBoundedAndNamed) {
  writeScript(server(), "echo $$ > ../pid\nexec sleep 60");
  struct Case {
    bool hangUp;
    std::string lastError;
  };
  const std::vector<Case> cases = {
      {false, "handshake: context deadline exceeded"},
      {true, "handshake: EOF"},
  };
  for (const Case& c : cases) {
    std::filesystem::remove_all(base() + "/run");
    std::filesystem::remove(dir_.path() + "/pid");
    SocketSquatter squatter(base() + "/run/sql.sock", c.hangUp);
    auto inst =
        openWithParameters(base::Context::background().withTimeout(800ms), server(), base(), {});
    ASSERT_FALSE(inst);
    EXPECT_TRUE(inst.error().has(base::ErrorKind::kDeadlineExceeded));
    EXPECT_EQ(inst.error().text(),
              "SQL readiness: context deadline exceeded (last error: " + c.lastError + ")");
    pid_t pid = testing::waitPidFile(dir_.path() + "/pid");
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(testing::processExists(pid));
  }
}

class RealServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter_ = testing::dovrixAdapter();
    ASSERT_FALSE(adapter_.empty()) << "the dovrix adapter was not built: " << VANTREL_DOVRIX;
  }
  std::string adapter_;
  TempDir dir_;
};

TEST_F(RealServerTest, StartsAnswersAndCloses) {
  base::Context ctx = base::Context::background();
  auto opened = openWithParameters(ctx, adapter_, dir_.path(), {"character_set_server=latin1"});
  ASSERT_TRUE(opened) << opened.error().text();
  Instance& inst = **opened;

  const mysql::ConnectionSettings& s = inst.options();
  EXPECT_EQ(s.network, "unix");
  EXPECT_EQ(s.address, dir_.path() + "/run/sql.sock");
  EXPECT_EQ(s.user, "root");
  EXPECT_EQ(s.password, "");
  EXPECT_EQ(s.database, "");
  EXPECT_EQ(s.dialTimeout, 1s);
  EXPECT_EQ(inst.alias(), "");

  // A user parameter reaches the server.
  auto rows = queryRows(inst, "SELECT @@character_set_server, 1");
  ASSERT_EQ(rows.size(), 1U);
  EXPECT_EQ(rows[0][0].value_or("NULL"), "latin1");

  pid_t pid = inst.pid();
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_TRUE(clientLockHeld(dir_.path()));

  EXPECT_TRUE(inst.close());
  EXPECT_FALSE(testing::processExists(pid));
  EXPECT_FALSE(clientLockHeld(dir_.path()));
  EXPECT_TRUE(inst.close());
  EXPECT_TRUE(exists(dir_.path() + "/console.log"));
  EXPECT_TRUE(exists(dir_.path() + "/run/dovrix.clients"));
}

// A server killed by somebody else is reported as its own death, also when
// the close steps run right after the kill, before the process is reaped.
TEST_F(RealServerTest, CrashedServerIsReportedOnlyByClose) {
  for (int round = 0; round < 3; ++round) {
    std::string base = dir_.path() + "/round-" + std::to_string(round);
    ASSERT_TRUE(std::filesystem::create_directory(base));
    auto opened = openWithParameters(base::Context::background(), adapter_, base, {});
    ASSERT_TRUE(opened) << opened.error().text();
    Instance& inst = **opened;
    pid_t pid = inst.pid();
    // kill() of -1 or 0 would reach every process we may signal.
    ASSERT_GT(pid, 1);
    ASSERT_EQ(::kill(pid, SIGKILL), 0);

    EXPECT_TRUE(inst.closeAfterFailure()) << "round " << round;
    for (int i = 0; i < 2; ++i) {
      base::Status st = inst.close();
      ASSERT_FALSE(st) << "round " << round;
      EXPECT_EQ(st.error().text(), "signal: killed");
    }
    EXPECT_TRUE(inst.closeAfterFailure());
    EXPECT_FALSE(testing::processExists(pid));
  }
}

// A clean shutdown ends the server as a normal end, and a start with
// data_mode=keep and mysql_port on the same directory finds the data and the
// port of the first run, with its own options. The tmpdir is named after the
// instance directory.
TEST_F(RealServerTest, ShutDownAndStartAgainOnTheSameData) {
  const std::string base = dir_.path() + "/mysqld.1";
  ASSERT_TRUE(std::filesystem::create_directory(base));
  base::Context ctx = base::Context::background().withTimeout(120s);
  auto first = openWithParameters(ctx, adapter_, base, {});
  ASSERT_TRUE(first) << first.error().text();
  queryRows(**first, "CREATE TABLE test.kept (a INT) ENGINE=InnoDB");
  queryRows(**first, "INSERT INTO test.kept VALUES (42)");
  auto before = queryRows(**first, "SELECT @@port, @@tmpdir");
  ASSERT_EQ(before.size(), 1U);
  const std::string port = before[0][0].value_or("");
  EXPECT_EQ(before[0][1].value_or(""), base + "/tmp/mysqld.1");

  EXPECT_FALSE((*first)->exited());
  ASSERT_TRUE((*first)->shutDown(ctx, 60s));
  EXPECT_TRUE((*first)->exited());
  EXPECT_TRUE((*first)->close()) << "a clean shutdown is no unexpected end";
  std::filesystem::remove_all(base + "/run");

  auto second = openWithParameters(
      ctx, adapter_, base, {"mysql_port=" + port, "data_mode=keep", "auto_increment_increment=5"});
  ASSERT_TRUE(second) << second.error().text();
  auto after = queryRows(**second, "SELECT a, @@port, @@auto_increment_increment FROM test.kept");
  ASSERT_EQ(after.size(), 1U);
  EXPECT_EQ(after[0][0].value_or(""), "42");
  EXPECT_EQ(after[0][1].value_or(""), port);
  EXPECT_EQ(after[0][2].value_or(""), "5");
  EXPECT_TRUE((*second)->close());

  // Nothing to keep in a directory that never held an instance.
  const std::string fresh = dir_.path() + "/fresh";
  ASSERT_TRUE(std::filesystem::create_directory(fresh));
  auto none = openWithParameters(ctx, adapter_, fresh, {"data_mode=keep"});
  ASSERT_FALSE(none);
  EXPECT_THAT(readFile(fresh + "/console.log"), ::testing::HasSubstr("data_mode=keep: stat"));
}

// A dovrix that is a wrapper script: what it started goes with the server.
TEST_F(RealServerTest, CloseStopsWhatAWrapperStarted) {
  std::string wrapper = dir_.path() + "/dovrix";
  writeScript(wrapper, "sleep 1000 &\necho $! > child.pid\nexec '" + adapter_ + "' \"$@\"");
  std::string base = dir_.path() + "/inst";
  ASSERT_TRUE(std::filesystem::create_directory(base));
  auto opened = openWithParameters(base::Context::background(), wrapper, base, {});
  ASSERT_TRUE(opened) << opened.error().text();
  pid_t child = testing::waitPidFile(base + "/child.pid");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(testing::processAlive(child));
  EXPECT_TRUE((*opened)->close());
  EXPECT_TRUE(testing::waitProcessDead(child));
}

TEST_F(RealServerTest, LongDirectoryUsesShortSocketAlias) {
  std::string deep = dir_.path() + "/" + std::string(100, 'x');
  ASSERT_TRUE(std::filesystem::create_directory(deep));
  auto opened = openWithParameters(base::Context::background(), adapter_, deep, {});
  ASSERT_TRUE(opened) << opened.error().text();
  Instance& inst = **opened;
  std::string alias = inst.alias();
  ASSERT_EQ(alias.rfind("/tmp/vantrel-", 0), 0U) << alias;
  EXPECT_EQ(inst.options().address, alias + "/sql.sock");
  auto rows = queryRows(inst, "SELECT 1");
  ASSERT_EQ(rows.size(), 1U);

  EXPECT_TRUE(inst.close());
  EXPECT_FALSE(exists(alias));
  EXPECT_TRUE(exists(deep + "/console.log"));
}

// The worker pool cancels starts that no case is left for: a real start
// cancelled at any moment leaves no server and no lock behind.
TEST_F(RealServerTest, AStartCancelledWhileTheServerComesUpLeavesNothingRunning) {
  const std::string wrapper = dir_.path() + "/dovrix";
  writeScript(wrapper, "echo $$ > pid\nexec '" + adapter_ + "' \"$@\"");
  int cancelled = 0;
  for (auto after : {0ms, 5ms, 20ms, 60ms, 100ms}) {
    SCOPED_TRACE(after.count());
    const std::string base = dir_.path() + "/after-" + std::to_string(after.count());
    ASSERT_TRUE(std::filesystem::create_directory(base));
    base::Context ctx = base::Context::background().withCancel();
    std::thread canceller([&] {
      std::this_thread::sleep_for(after);
      ctx.cancel();
    });
    auto opened = openWithParameters(ctx, wrapper, base, {});
    canceller.join();
    if (opened) {
      // Up before the cancellation came (a fast machine): closing stops it.
      EXPECT_TRUE((*opened)->close());
    } else {
      ++cancelled;
      EXPECT_TRUE(opened.error().has(base::ErrorKind::kCanceled)) << opened.error().text();
    }
    const pid_t pid = std::atoi(readFile(base + "/pid").c_str());
    if (pid > 0) {
      EXPECT_FALSE(testing::processExists(pid));
    }
    EXPECT_FALSE(clientLockHeld(base));
  }
  EXPECT_GT(cancelled, 0);
}

TEST_F(RealServerTest, ForgottenInstanceIsStoppedByItsDestructor) {
  pid_t pid;
  {
    auto opened = openWithParameters(base::Context::background(), adapter_, dir_.path(), {});
    ASSERT_TRUE(opened) << opened.error().text();
    pid = (*opened)->pid();
  }
  EXPECT_FALSE(testing::processExists(pid));
  EXPECT_FALSE(clientLockHeld(dir_.path()));
}

}  // namespace
}  // namespace vantrel::instance
