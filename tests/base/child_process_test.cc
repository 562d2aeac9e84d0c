/*
 * Starts real /bin/sh children through runChild and checks the captured output, exit and signal
 * status, deadlines, output limits and start errors. The fixture makes a fresh directory before a
 * test and removes it afterwards; shell() builds a ChildSpec that runs there, which a test may
 * adjust before passing it on. Background jobs leave their pid in a file of that directory, so a
 * test can read it back and watch /proc until the process has ended.
 */
#include "base/child_process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "base/file_read.h"
#include "base/temp_dirs.h"

namespace vantrel::base {
namespace {

using namespace std::chrono_literals;

// Whether `pid` names a process that has not ended (a zombie has ended).
bool running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name stands in parentheses and may itself hold spaces or parentheses, so the last
  // ')' is the one that counts. In "12 (sh) S 1" it is at index 6 and the state letter at index 8.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Whether `pid` ends within a few seconds (a SIGKILL takes effect soon, not at once).
bool endsSoon(pid_t pid) {
  // Polls up to 200 times, 10 ms apart, about two seconds in all, and stops early once the process
  // is gone.
  for (int i = 0; i < 200 && running(pid); ++i) std::this_thread::sleep_for(10ms);
  return !running(pid);
}

class ChildProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = makeTempDir(std::filesystem::temp_directory_path().string(), "vantrel-child-");
    ASSERT_TRUE(made) << made.error().text();
    dir_ = *made;
  }
  void TearDown() override { (void)removeTree(dir_); }

  ChildSpec shell(const std::string& command) const {
    ChildSpec spec;
    spec.program = "/bin/sh";
    // The arguments are the whole argv, so the first one is the name the shell sees itself under,
    // not an option.
    spec.args = {"sh", "-c", command};
    spec.env = {"PATH=/usr/bin:/bin", "ONLY=this"};
    spec.workingDirectory = dir_;
    return spec;
  }

  std::string dir_;
};

TEST_F(ChildProcessTest, OutputStatusDirectoryAndEnvironment) {
  // `read` finds no input and fails, so no-input is printed, and the text sent to standard error
  // stays out of the output.
  auto got = runChild(Context::background(),
                      shell("pwd; echo \"$ONLY ${HOME-unset} ${USER-unset}\"; echo oops >&2; "
                            "read x || echo no-input; exit 3"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->output, dir_ + "\nthis unset unset\nno-input\n");
  EXPECT_FALSE(got->signaled);
  EXPECT_EQ(got->status(), 3);
}

TEST_F(ChildProcessTest, StandardErrorGoesToTheGivenDescriptor) {
  const std::string log = dir_ + "/err.log";
  FILE* f = std::fopen(log.c_str(), "w");
  ASSERT_NE(f, nullptr);
  ChildSpec spec = shell("echo out; echo err >&2");
  // The descriptor still belongs to `f`, which must stay open until runChild has returned.
  spec.errorFd = ::fileno(f);
  auto got = runChild(Context::background(), spec);
  std::fclose(f);
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->output, "out\n");
  EXPECT_EQ(readRegularFile(log).value(), "err\n");
}

TEST_F(ChildProcessTest, SignalStatusIsReportedAsTheShellDoes) {
  // `$$` is the shell's own pid, so the child kills itself: code is 9 and status() is 128 + 9 =
  // 137.
  auto got = runChild(Context::background(), shell("kill -9 $$"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_TRUE(got->signaled);
  EXPECT_EQ(got->code, SIGKILL);
  EXPECT_EQ(got->status(), 128 + SIGKILL);
}

// A process of the group that outlives its leader (a background job) ends
// with the step, and does not keep the step waiting for its output.
TEST_F(ChildProcessTest, BackgroundJobsEndWithTheStep) {
  auto got = runChild(Context::background(), shell("sleep 60 & echo $! > bg.pid; echo started"));
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(got->output, "started\n");
  const pid_t bg = std::stoi(readRegularFile(dir_ + "/bg.pid").value());
  EXPECT_TRUE(endsSoon(bg)) << "the background job still runs";
}

TEST_F(ChildProcessTest, DeadlineKillsTheWholeGroup) {
  const Context ctx = Context::background().withTimeout(300ms);
  // The shell waits for its second sleep, so neither process would end by itself before the
  // deadline.
  auto got = runChild(ctx, shell("sleep 60 & echo $! > bg.pid; sleep 60"));
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().has(ErrorKind::kDeadlineExceeded)) << got.error().text();
  const pid_t bg = std::stoi(readRegularFile(dir_ + "/bg.pid").value());
  EXPECT_TRUE(endsSoon(bg)) << "the background job still runs";
}

TEST_F(ChildProcessTest, OutputPastTheLimitEndsTheChild) {
  // `yes` never stops by itself, so only the limit can end this run.
  ChildSpec spec = shell("yes");
  spec.outputLimit = 100000;
  auto got = runChild(Context::background(), spec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "/bin/sh: output exceeds 100000 bytes");
}

TEST_F(ChildProcessTest, StartFailuresNameTheProgram) {
  ChildSpec spec = shell("true");
  spec.program = dir_ + "/missing";
  auto got = runChild(Context::background(), spec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "fork/exec " + dir_ + "/missing: no such file or directory");

  spec = shell("true");
  // The program exists here and the directory does not, yet the message still names the program.
  spec.workingDirectory = dir_ + "/gone";
  got = runChild(Context::background(), spec);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().text(), "fork/exec /bin/sh: no such file or directory");
}

TEST(FindProgram, LooksThroughThePath) {
  EXPECT_EQ(findProgram("sh", "/nonexistent:/bin"), "/bin/sh");
  EXPECT_EQ(findProgram("no-such-program-here", "/bin:/usr/bin"), "");
  // A name with a slash comes back unchanged instead of being looked up in the path.
  EXPECT_EQ(findProgram("./local", "/bin"), "./local");
}

}  // namespace
}  // namespace vantrel::base
