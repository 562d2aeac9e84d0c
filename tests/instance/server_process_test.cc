/*
 * Runs ServerProcess against small shell scripts and checks what the child inherits, how its end
 * is reported and who is credited with killing it. A test starts a script, observes it through its
 * files, /proc or doneFd(), then calls kill() and wait(). kill() gives a result whose value tells
 * whether this call ended the server, while wait() gives an error only for an end other than exit
 * status 0. Scripts that run on use exec, so the sleep keeps the process id that start() reported.
 */
#include "instance/server_process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "base/unique_fd.h"
#include "instance_util.h"

namespace vantrel::instance {
namespace {

using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeScript;

base::UniqueFd openOutput(const std::string& path) {
  return base::UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
}

bool doneSignalled(const ServerProcess& p) {
  // A timeout of 0 only looks at the descriptor's present state and never blocks.
  struct pollfd fd = {p.doneFd(), POLLIN, 0};
  return ::poll(&fd, 1, 0) == 1;
}

// The line "<field>:\t<value>" of /proc/<pid>/status.
std::string procStatusField(pid_t pid, const std::string& field) {
  std::string status = readFile("/proc/" + std::to_string(pid) + "/status");
  auto at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "";
  // Skips the newline in front, the field name, the colon and the tab: for "SigBlk" that is 6 + 3
  // = 9 characters.
  at += field.size() + 3;
  return status.substr(at, status.find('\n', at) - at);
}

TEST(ServerProcessTest, ChildGetsOwnGroupDirectoryOutputAndCleanSignals) {
  TempDir dir;
  std::string script = dir.path() + "/server";
  // The ready file is written last, so once it has content the lines echoed before it are already
  // in the console log.
  writeScript(script,
              "echo \"args:$0|$*\"\n"
              "echo to-stderr >&2\n"
              "pwd\n"
              "if read line; then echo stdin-had-data; else echo stdin-empty; fi\n"
              "echo ready > ready\n"
              "exec sleep 30");
  base::UniqueFd out = openOutput(dir.path() + "/console.log");
  ASSERT_TRUE(out);

  // The runner blocks and ignores signals for its own reasons; the server
  // must start with neither.
  sigset_t block, old;
  // Blocked and ignored signals both survive fork and exec, so the child is free of them only if
  // start() resets them.
  sigemptyset(&block);
  sigaddset(&block, SIGINT);
  sigaddset(&block, SIGTERM);
  ASSERT_EQ(pthread_sigmask(SIG_BLOCK, &block, &old), 0);
  auto oldPipe = ::signal(SIGPIPE, SIG_IGN);
  auto proc = ServerProcess::start(base::Context::background(),
                                   {script, {"--a", "b c"}, dir.path(), out.get()});
  ::signal(SIGPIPE, oldPipe);
  // Restored before the next assertion, which could otherwise leave the test with the signals
  // still blocked.
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ASSERT_TRUE(proc) << proc.error().text();
  pid_t pid = (*proc)->pid();

  // Waits up to 1000 * 10 ms = 10 s for the script to get through its setup.
  for (int i = 0; i < 1000 && readFile(dir.path() + "/ready").empty(); ++i) ::usleep(10000);
  ASSERT_FALSE(readFile(dir.path() + "/ready").empty());
  // A group id equal to the process id makes the server the leader of its own group, apart from
  // the runner's.
  EXPECT_EQ(::getpgid(pid), pid);
  EXPECT_NE(::getpgid(pid), ::getpgrp());
  EXPECT_EQ(procStatusField(pid, "SigBlk"), "0000000000000000");
  // Only the classic signals matter here; real-time ones may be ignored by
  // whatever started the test.
  EXPECT_EQ(std::stoull(procStatusField(pid, "SigIgn"), nullptr, 16) & 0x7fffffffULL, 0U);
  EXPECT_FALSE((*proc)->finished());
  EXPECT_FALSE(doneSignalled(**proc));

  auto sent = (*proc)->kill();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  auto exitErr = (*proc)->wait();
  ASSERT_TRUE(exitErr);
  EXPECT_EQ(exitErr->text(), "signal: killed");
  EXPECT_TRUE(doneSignalled(**proc));
  // Standard output and standard error share one open file, so their lines keep the order in which
  // they were written. "stdin-empty" shows that read met the end of input at once.
  EXPECT_EQ(readFile(dir.path() + "/console.log"),
            "args:" + script + "|--a b c\nto-stderr\n" + dir.path() + "\nstdin-empty\n");
  // Signalling a reaped process is refused without touching the id.
  sent = (*proc)->kill();
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
}

TEST(ServerProcessTest, ReportsHowTheProcessEnded) {
  struct Case {
    std::string body;
    bool isExitError;
    std::string state;
  };
  // Only "exit 0" yields no error from wait(); stateText() describes the end in every case.
  const std::vector<Case> cases = {
      {"exit 0", false, "exit status 0"},
      {"exit 3", true, "exit status 3"},
      {"kill -SEGV $$", true, "signal: segmentation fault"},
      {"kill -TERM $$", true, "signal: terminated"},
      {"kill -ABRT $$", true, "signal: aborted"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string script = dir.path() + "/server";
    writeScript(script, c.body);
    base::UniqueFd out = openOutput(dir.path() + "/out");
    auto proc =
        ServerProcess::start(base::Context::background(), {script, {}, dir.path(), out.get()});
    ASSERT_TRUE(proc) << proc.error().text();
    // doneFd() becomes readable when the process has ended, so the kill() below is certain to come
    // too late and must report false.
    struct pollfd fd = {(*proc)->doneFd(), POLLIN, 0};
    ASSERT_EQ(::poll(&fd, 1, 10000), 1) << c.body;
    EXPECT_TRUE((*proc)->finished());
    auto sent = (*proc)->kill();
    ASSERT_TRUE(sent);
    EXPECT_FALSE(*sent) << c.body;
    auto exitErr = (*proc)->wait();
    EXPECT_EQ((*proc)->stateText(), c.state);
    ASSERT_EQ(exitErr.has_value(), c.isExitError) << c.body;
    if (exitErr) {
      EXPECT_EQ(exitErr->text(), c.state);
      // The typed detail lets a caller recognise an exit error without parsing its text.
      EXPECT_NE(exitErr->find<ExitErrorDetail>(), nullptr);
    }
  }
}

TEST(ServerProcessTest, StartFailuresNameTheProgram) {
  TempDir dir;
  base::UniqueFd out = openOutput(dir.path() + "/out");
  std::string script = dir.path() + "/server";
  writeScript(script, "exit 0");
  // The output file was created with mode 0644. Without an execute bit even root is refused.
  std::string notExecutable = dir.path() + "/out";

  struct Case {
    SpawnSpec spec;
    std::string want;
  };
  // A missing working directory is reported under the program's name too, so the second case names
  // the script and not the directory.
  const std::vector<Case> cases = {
      {{dir.path() + "/missing", {}, dir.path(), out.get()},
       "fork/exec " + dir.path() + "/missing: no such file or directory"},
      {{script, {}, dir.path() + "/no-such-dir", out.get()},
       "fork/exec " + script + ": no such file or directory"},
      {{notExecutable, {}, dir.path(), out.get()},
       "fork/exec " + notExecutable + ": permission denied"},
  };
  for (const Case& c : cases) {
    auto proc = ServerProcess::start(base::Context::background(), c.spec);
    ASSERT_FALSE(proc) << c.want;
    EXPECT_EQ(proc.error().text(), c.want);
  }
}

TEST(ServerProcessTest, DroppingTheHandleKillsAndReapsTheServer) {
  TempDir dir;
  std::string script = dir.path() + "/server";
  writeScript(script, "exec sleep 30");
  base::UniqueFd out = openOutput(dir.path() + "/out");
  pid_t pid;
  {
    auto proc =
        ServerProcess::start(base::Context::background(), {script, {}, dir.path(), out.get()});
    ASSERT_TRUE(proc) << proc.error().text();
    // Copied out because the handle is gone when the id is checked. That check does not wait, so
    // the destructor must have reaped the process before it returned.
    pid = (*proc)->pid();
    EXPECT_TRUE(testing::processExists(pid));
  }
  // Reaped, not a zombie: the id no longer exists at all.
  EXPECT_FALSE(testing::processExists(pid));
}

// A server executable may be a wrapper script with children of its own; they
// are in the server's process group and go with it, also when the wrapper
// itself has already ended by the time of the kill.
TEST(ServerProcessTest, KillSweepsTheWholeProcessGroup) {
  struct Case {
    std::string body;
    bool endsByItself;
    bool killedHere;
    std::string state;
  };
  // In the first case the wrapper is still waiting and our kill ends it. In the second it has
  // exited with 3, so kill() reports false and wait() keeps "exit status 3", yet the sleep left in
  // the group must die as well.
  const std::vector<Case> cases = {
      {"sleep 1000 &\necho $! > child\nwait", false, true, "signal: killed"},
      {"sleep 1000 &\necho $! > child\nexit 3", true, false, "exit status 3"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    std::string script = dir.path() + "/server";
    writeScript(script, c.body);
    // Without this the second round could read the child id of the first.
    std::filesystem::remove(dir.path() + "/child");
    base::UniqueFd out = openOutput(dir.path() + "/out");
    auto proc =
        ServerProcess::start(base::Context::background(), {script, {}, dir.path(), out.get()});
    ASSERT_TRUE(proc) << proc.error().text();
    pid_t child = testing::waitPidFile(dir.path() + "/child");
    ASSERT_GT(child, 0) << c.body;
    // A non-interactive shell has no job control, so its background child stays in the wrapper's
    // group.
    EXPECT_EQ(::getpgid(child), (*proc)->pid());
    if (c.endsByItself) {
      // Makes sure the wrapper has ended before the kill, so the case does not depend on timing.
      struct pollfd fd = {(*proc)->doneFd(), POLLIN, 0};
      ASSERT_EQ(::poll(&fd, 1, 10000), 1) << c.body;
    }
    EXPECT_TRUE(testing::processAlive(child)) << c.body;

    auto sent = (*proc)->kill();
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_EQ(*sent, c.killedHere) << c.body;
    auto exitErr = (*proc)->wait();
    ASSERT_TRUE(exitErr) << c.body;
    EXPECT_EQ(exitErr->text(), c.state);
    // Waits for death rather than disappearance, since the orphan is reaped by whichever process
    // inherits it.
    EXPECT_TRUE(testing::waitProcessDead(child)) << c.body;
  }
}

// A SIGKILL from somebody else is never taken for our own, however close it
// comes before ours: the server ended by itself as far as closing is
// concerned.
TEST(ServerProcessTest, ForeignSigkillIsNeverClaimed) {
  TempDir dir;
  std::string script = dir.path() + "/server";
  writeScript(script, "exec sleep 30");
  base::UniqueFd out = openOutput(dir.path() + "/out");
  // Repeated because the gap between the two signals varies, and the answer must be the same for
  // every timing.
  for (int i = 0; i < 50; ++i) {
    auto proc =
        ServerProcess::start(base::Context::background(), {script, {}, dir.path(), out.get()});
    ASSERT_TRUE(proc) << proc.error().text();
    ASSERT_EQ(::kill((*proc)->pid(), SIGKILL), 0);
    auto sent = (*proc)->kill();
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_FALSE(*sent) << "round " << i;
    auto exitErr = (*proc)->wait();
    ASSERT_TRUE(exitErr);
    // The text is the same as after a kill of our own, so only the value returned by kill() tells
    // the two apart.
    EXPECT_EQ(exitErr->text(), "signal: killed");
  }
}

// The parent-death signal follows the thread that forked the server, not the
// process: a server started from a thread that then ends must keep running.
TEST(ServerProcessTest, ServerOutlivesTheThreadThatStartedIt) {
  TempDir dir;
  std::string script = dir.path() + "/server";
  writeScript(script, "exec sleep 30");
  base::UniqueFd out = openOutput(dir.path() + "/out");
  std::unique_ptr<ServerProcess> proc;
  std::thread starter([&] {
    auto started =
        ServerProcess::start(base::Context::background(), {script, {}, dir.path(), out.get()});
    // Moved out of the thread, since a handle left in the lambda would kill the server when it
    // went out of scope.
    if (started) proc = std::move(*started);
  });
  // The join ensures that the starting thread has ended and that its write to proc is visible
  // here.
  starter.join();
  ASSERT_TRUE(proc);
  // Leaves time for a parent-death signal to arrive and take effect before the server is checked.
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(testing::processAlive(proc->pid()));
  EXPECT_FALSE(proc->finished());
  auto sent = proc->kill();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
}

}  // namespace
}  // namespace vantrel::instance
