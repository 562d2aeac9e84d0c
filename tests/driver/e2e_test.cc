// Runs the built vantrel binary and checks what a user sees.
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver/options.h"

extern char** environ;

namespace vantrel::driver {
namespace {

struct Outcome {
  int status = -1;
  std::string out, err;
};

// Runs vantrel with `args` in the source directory and collects its output.
Outcome runVantrel(const std::vector<std::string>& args) {
  int outPipe[2], errPipe[2];
  EXPECT_EQ(::pipe2(outPipe, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(errPipe, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], 2);
  std::vector<std::string> all = {VANTREL_EXE};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, VANTREL_EXE, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  Outcome o;
  if (rc != 0) {
    ADD_FAILURE() << "posix_spawn: " << rc;
    ::close(outPipe[0]);
    ::close(errPipe[0]);
    return o;
  }
  // Read both pipes together so that neither can fill up and stall the child.
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  std::string* sinks[2] = {&o.out, &o.err};
  int open = 2;
  while (open > 0 && ::poll(fds, 2, 60000) > 0) {
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open;
      }
    }
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  o.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return o;
}

const std::string kExamples = std::string(VANTREL_SOURCE_DIR) + "/examples";

TEST(EndToEndTest, ListsTheExampleCasesInSelectionOrder) {
  // Whole suites by a trailing slash; the examples grow, these two stay.
  Outcome o = runVantrel({"--list-cases", "--test-root", kExamples, "strings/", "basics/"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(o.out,
            "strings.concat\nstrings.null_values\n"
            "basics.arithmetic\nbasics.table\nbasics.variables\n");

  o = runVantrel({"-list-cases", "-test-root=" + kExamples, "-case-list=smoke.list"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "hello\nbasics.arithmetic\nstrings.concat\nstrings.null_values\n");
}

TEST(EndToEndTest, HelpAndErrors) {
  Outcome o = runVantrel({"-h"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, usageText());

  o = runVantrel({"--list-cases", "-j"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err, "flag needs an argument: -j\n" + usageText());

  o = runVantrel({"--dovrix", "/nonexistent/dovrix", "--run-dir", "/tmp"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "exec: \"/nonexistent/dovrix\": no such file or directory\n");

  o = runVantrel({"--list-cases", "--test-root", kExamples, "basics/x"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "invalid case name \"basics/x\"\n");
}

}  // namespace
}  // namespace vantrel::driver
